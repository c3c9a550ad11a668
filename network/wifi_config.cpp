/*
 * Builds the text of two configuration files in memory; storing it is left to the caller.
 * hostapd's text comes from filling placeholders in a template, wpa_supplicant's from appending
 * one network block per usable station record. Both read the settings under the settings mutex and
 * test an SSID with plain_text before it goes between quotes, with hex_of as the other form. A bad
 * access point value fails the whole hostapd text, while a bad station record is left out and the
 * others stay.
 */
#include "network/wifi_config.h"

#include "core/settings.h"
#include "network/net_values.h"

#include <cstdio>

namespace {

// True when a value may stand as it is on a configuration line: no control
// character (a newline would start a line of its own) and no quote.
bool plain_text(const std::string& text)
{
    // The unsigned type matters: bytes from 0x80 up would be negative as signed char and count as
    // control characters. As it is, a UTF-8 SSID stays plain.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f || c == '"')
            return false;
    return true;
}

std::string hex_of(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Two digits per byte, high half first: the bytes 41 0a become "410a". An unsigned byte keeps
    // both table indexes within 0-15.
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}


// wpa_supplicant's ssid line: quoted when plain, else as hex digits.
std::string ssid_line(const std::string& ssid)
{
    if (plain_text(ssid))
        return "ssid=\"" + ssid + "\"\n";
    return "ssid=" + hex_of(ssid) + "\n";
}

} // namespace

int is_utf8(const unsigned char* bytes, size_t length)
{
    // Counts the continuation bytes (80-bf) still owed to the current character. Empty input owes
    // none and gives 1.
    int expected = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = bytes[i];
        if (expected > 0) {
            if (c < 0x80 || c > 0xbf)
                return 0;
            --expected;
            continue;
        }
        if (c < 0x80)
            continue;
        int ones = 0;
        // Counts the leading one bits of the first byte, which give the length of the sequence: c3
        // is 11000011, so two ones and one byte to follow. The test on bit ends the loop for ff,
        // once the mask has been shifted out.
        for (unsigned char bit = 0x80; bit && (c & bit); bit >>= 1)
            ++ones;
        expected = ones - 1;
        // A stray continuation byte such as 80 has a single leading one and gives 0; fe and ff
        // give 6 and 7. None of them can start a character.
        if (expected < 1 || expected > 5)
            return 0;
    }
    // Text cut off in the middle of a character still owes bytes and is refused.
    return expected == 0 ? 1 : 0;
}

bool hostapd_config_text(const std::string& template_text, const system_config& sys, std::string& out,
                         std::string& why)
{
    std::string ssid, psk, hw_mode;
    {
        std::lock_guard<std::recursive_mutex> lock(settings_mutex());
        ssid = sys.wifi_hostap_essid;
        psk = sys.wifi_hostap_psk;
        hw_mode = sys.wifi_hostap_hw_mode;
    }
    // The limit counts bytes, not characters: eleven characters of three bytes each are already
    // too long.
    if (ssid.empty() || ssid.size() > 32) {
        why = "the access point's SSID must have 1-32 bytes";
        return false;
    }
    if (!net_passphrase_ok(psk)) {
        why = "the access point's passphrase must have 8-63 printable characters";
        return false;
    }
    // An unknown mode does not fail the call as a bad SSID or passphrase does; it falls back to
    // "g".
    if (hw_mode != "a" && hw_mode != "b" && hw_mode != "g" && hw_mode != "ad") {
        printf("wifi: hw_mode \"%s\" unknown, \"g\" used\n", hw_mode.c_str());
        hw_mode = "g";
    }
    // out is first written here, so the refusals above leave it untouched. The SSID refusal below
    // leaves the unfilled template in it, so callers must go by the return value.
    out = template_text;
    // An SSID that could break its line goes in hex on hostapd's ssid2 line.
    if (!plain_text(ssid) && out.find("ssid=%%ssid%%") != std::string::npos)
        replace_first_text(out, "ssid=%%ssid%%", "ssid2=" + hex_of(ssid));
    else if (plain_text(ssid))
        replace_first_text(out, "%%ssid%%", ssid);
    else {
        why = "the access point's SSID has characters the template cannot hold";
        return false;
    }
    replace_first_text(out, "%%password%%", psk);
    replace_first_text(out, "%%channel%%", std::to_string(sys.wifi_hostap_channel));
    replace_first_text(out, "%%hw_mode%%", hw_mode);
    return true;
}

std::string wpa_supplicant_config_text(const system_config& sys)
{
    // Held for the whole build, because ap refers straight into the settings and its strings are
    // read until the block is complete.
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    std::string text = "ctrl_interface=/var/run/wpa_supplicant\n";
    bool placeholder_written = false;
    for (int i = 0; i < 3; ++i) {
        const wifi_ap_config& ap = sys.ap[i];
        if (ap.essid.empty()) {
            // Several empty records share a single placeholder block.
            if (!placeholder_written)
                text += "network={\nssid=\"88888888\"\nkey_mgmt=NONE\n}\n";
            placeholder_written = true;
            continue;
        }
        if (ap.essid.size() > 32) {
            printf("wifi: ap%d essid longer than 32 bytes, left out\n", i);
            continue;
        }
        // An empty psk goes to the else branch and makes an open network. A psk of 64 bytes comes
        // in here and is left out by the check.
        if (ap.psk.size() > 7) {
            if (!net_passphrase_ok(ap.psk)) {
                printf("wifi: ap%d psk must have 8-63 printable characters, left out\n", i);
                continue;
            }
            text += "network={\n";
            const auto* bytes = reinterpret_cast<const unsigned char*>(ap.essid.data());
            // The BSSID names the network just when the SSID is not UTF-8 and a valid BSSID is
            // known; otherwise the block goes by SSID.
            if (is_utf8(bytes, ap.essid.size()) || ap.bssid.empty() || !net_mac_ok(ap.bssid)) {
                std::string ssid = ap.essid;
                replace_first_text(ssid, "\\x", "");
                text += ssid_line(ssid);
            } else {
                text += "bssid=" + ap.bssid + "\n";
            }
            text += "key_mgmt=WPA-PSK\nproto=WPA RSN\npairwise=CCMP TKIP\ngroup=CCMP TKIP WEP104 WEP40\n";
            text += "psk=\"" + ap.psk + "\"\n}\n";
        } else {
            text += "network={\n" + ssid_line(ap.essid) + "key_mgmt=NONE\n}\n";
        }
    }
    return text;
}
