// The configuration files of the Wi-Fi programs: hostapd's (access point), filled
// from a pristine copy of the image's template each time, and wpa_supplicant's
// (station), built from the three known networks. Every value is checked first:
// an SSID that could break its line is written in hex, a passphrase must have
// 8-63 printable characters, the hardware mode comes from a fixed set.
#pragma once

#include <string>

struct system_config;

// 1 when the bytes are well-formed UTF-8 (overlong forms accepted).
int is_utf8(const unsigned char* bytes, size_t length);

// The hostapd configuration: the template with "%%ssid%%", "%%password%%",
// "%%channel%%" and "%%hw_mode%%" replaced (first occurrence each). False, with
// the reason in why, when the access point's values cannot be used.
bool hostapd_config_text(const std::string& template_text, const system_config& sys, std::string& out,
                         std::string& why);
// The wpa_supplicant configuration for the three station records.
std::string wpa_supplicant_config_text(const system_config& sys);
