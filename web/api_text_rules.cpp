#include "web/api_text_rules.h"

#include "core/utf8_text.h"

#include <cstdint>
#include <cstring>

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_printable_ascii(unsigned char c) { return c >= 0x20 && c < 0x7f; }
// Control characters (CR, LF, NUL and the rest) break a line of every file and protocol.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool char_ok(text_kind kind, unsigned char c)
{
    switch (kind) {
    case text_kind::free_text:
    case text_kind::password: return !is_control(c);
    case text_kind::ipv4:
    case text_kind::netmask: return is_digit(c) || c == '.';
    case text_kind::mac: return is_hex(c) || (c != 0 && strchr("/:-. ", c) != nullptr);
    case text_kind::host:
    case text_kind::sip_token:
    case text_kind::file_name: return is_alpha(c) || is_digit(c) || c == '.' || c == '-' || c == '_';
    case text_kind::host_port: return is_alpha(c) || is_digit(c) || c == '.' || c == '-' || c == '_' || c == ':';
    case text_kind::ssid: return !is_control(c) && c != '"' && c != '\\';
    case text_kind::wpa_key:
    case text_kind::at_text:
    case text_kind::sip_secret: return is_printable_ascii(c) && c != '"' && c != '\\';
    case text_kind::url: return is_printable_ascii(c) && c != ' ' && !strchr("\"'<>\\`", c);
    }
    return false;
}

// One dotted component of 1-3 digits with a value of at most 255.
bool ipv4_part(const std::string& text, size_t& pos, uint32_t& value)
{
    size_t start = pos;
    value = 0;
    while (pos < text.size() && is_digit(text[pos]) && pos - start < 3) value = value * 10 + (text[pos++] - '0');
    return pos > start && value <= 255;
}

bool ipv4_value(const std::string& text, uint32_t& address)
{
    size_t pos = 0;
    address = 0;
    for (int i = 0; i < 4; ++i) {
        uint32_t part = 0;
        if (i > 0 && (pos >= text.size() || text[pos++] != '.')) return false;
        if (!ipv4_part(text, pos, part)) return false;
        address = address << 8 | part;
    }
    return pos == text.size();
}

} // namespace

bool is_ipv4_text(const std::string& value)
{
    uint32_t address;
    return ipv4_value(value, address);
}

bool is_mac_text(const std::string& value)
{
    if (value.size() != 17) return false;
    for (size_t i = 0; i < value.size(); ++i) {
        unsigned char c = value[i];
        if (i % 3 == 2) {
            if (!strchr("/:- \t\r\n\f\v", c) || c == 0) return false;
        } else if (!is_hex(c)) {
            return false;
        }
    }
    return true;
}

std::string mac_colon_form(const std::string& value)
{
    std::string colon = value;
    for (size_t i = 2; i < colon.size(); i += 3) colon[i] = ':';
    return colon;
}

bool text_chars_ok(text_kind kind, const std::string& value)
{
    for (unsigned char c : value)
        if (!char_ok(kind, c)) return false;
    // Bytes above 0x7f pass char_ok only for these kinds: they must form UTF-8, the
    // encoding of the views, the transport stream tables and the web pages.
    return is_utf8(value);
}

size_t text_max_length(text_kind kind)
{
    switch (kind) {
    case text_kind::password: return 64;
    case text_kind::free_text: return 256;
    case text_kind::file_name: return 255;
    case text_kind::at_text:
    case text_kind::sip_token:
    case text_kind::sip_secret: return 128;
    case text_kind::url: return 1024;
    default: return SIZE_MAX; // the form decides (and drops a text that does not fit)
    }
}

bool text_form_ok(text_kind kind, const std::string& value)
{
    switch (kind) {
    case text_kind::ipv4: return is_ipv4_text(value);
    case text_kind::netmask: {
        uint32_t mask;
        if (!ipv4_value(value, mask)) return false;
        // Ones then zeros: the inverted mask plus one is a power of two.
        uint32_t hosts = ~mask;
        return (hosts & (hosts + 1)) == 0;
    }
    case text_kind::mac: return is_mac_text(value);
    case text_kind::host:
    case text_kind::host_port: return !value.empty() && value.size() <= 127 && value[0] != '-'; // never an option
    case text_kind::ssid: return !value.empty() && value.size() <= 32;
    case text_kind::wpa_key: return value.size() <= 63;
    case text_kind::file_name: return value.find("..") == std::string::npos;
    default: return true;
    }
}
