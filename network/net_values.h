// Checks for the values that reach the network commands and configuration files:
// settings, lease files and wpa_cli replies are outside input, so each value is
// checked where it is used and a value that fails is not passed on.
#pragma once

#include <string>

// Dotted decimal IPv4 address: four numbers of 1-3 digits, each at most 255.
bool net_ipv4_ok(const std::string& text);
// An IPv4 netmask: dotted form, ones then zeros.
bool net_netmask_ok(const std::string& text);
// Six two-digit hexadecimal bytes joined by ":".
bool net_mac_ok(const std::string& text);
// Host name or address: 1-127 letters, digits, ".", "-", "_", not starting with "-"
// (so it can never read as a program option).
bool net_host_ok(const std::string& text);
// Interface name: 1-15 letters, digits, ".", "-", "_", not starting with "-" or ".".
bool net_ifname_ok(const std::string& text);
// A WPA passphrase: 8-63 printable ASCII characters.
bool net_passphrase_ok(const std::string& text);
// The text with every "\r" and "\n" removed, wherever they stand.
std::string without_newlines(const std::string& text);
// Replaces the first occurrence of from (a template's placeholder) by to.
void replace_first_text(std::string& text, const std::string& from, const std::string& to);
