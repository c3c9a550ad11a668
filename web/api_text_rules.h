// The kinds of text that the settings setters accept, each with the characters it may
// hold (anything else is refused before a setting changes, since these texts later
// reach configuration files, command lines, AT commands, SIP headers and the settings
// file) and its format (a well-formed text that does not fit is dropped silently).
#pragma once

#include <cstddef>
#include <string>

enum class text_kind {
    free_text,   // shown or muxed text (overlay, service names): no control characters
    ipv4,        // dotted IPv4 address
    netmask,     // dotted IPv4 mask, contiguous ones
    mac,         // six hex pairs, separators "/", white space, ":" or "-"
    host,        // host name or address: letters, digits, ".", "-", "_" (at most 127)
    host_port,   // as host, with an optional ":port"
    ssid,        // Wi-Fi network name: at most 32 bytes, no quote or backslash
    wpa_key,     // Wi-Fi passphrase: printable ASCII, no quote or backslash, at most 63
    at_text,     // modem APN, user, password: printable ASCII, no quote or backslash
    sip_token,   // GB28181 identities and domains: letters, digits, "-", ".", "_"
    sip_secret,  // GB28181 password: printable ASCII, no quote or backslash
    url,         // stream path or URL: visible ASCII without quotes, "<", ">", "\", "`"
    file_name,   // a file name without folders: letters, digits, ".", "-", "_"
    password,    // web password: printable, no control characters
};

// True when every character of value is allowed for the kind (an empty text passes);
// the kinds that take more than ASCII take only well-formed UTF-8.
bool text_chars_ok(text_kind kind, const std::string& value);
// The most bytes a text of the kind may hold: web password 64, shown text 256, file
// names 255, modem and GB28181 texts 128, URLs 1024; for the other kinds the form
// limits the length (see text_form_ok) and this is SIZE_MAX.
size_t text_max_length(text_kind kind);
// True when value (whose characters are allowed) has the kind's form.
bool text_form_ok(text_kind kind, const std::string& value);

// The IPv4 rule of the setters: the whole value matches the dotted pattern.
bool is_ipv4_text(const std::string& value);
// Six hex pairs with the setters' separators.
bool is_mac_text(const std::string& value);
// The MAC address in colon form ("00-11-22-33-44-55" -> "00:11:22:33:44:55").
std::string mac_colon_form(const std::string& value);
