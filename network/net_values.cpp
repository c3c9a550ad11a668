/*
 * Pure string checks and two small text edits, with no state shared between calls. Both address
 * checks go through one parser that turns dotted text into a 32-bit number, so the netmask rule
 * can be tested on bits. The host and interface checks share one character whitelist and differ in
 * length limit and leading dot.
 */
#include "network/net_values.h"

#include <cstdint>

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_name_char(unsigned char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
}

// address is meaningful only when the result is true; a failed parse can leave it partly filled.
bool ipv4_value(const std::string& text, uint32_t& address)
{
    size_t pos = 0;
    address = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && (pos >= text.size() || text[pos++] != '.'))
            return false;
        size_t start = pos;
        uint32_t value = 0;
        // The three-digit limit keeps value from overflowing; in "1.2.3.1234" the last 4 stays
        // unread and the end test fails.
        while (pos < text.size() && is_digit(text[pos]) && pos - start < 3)
            value = value * 10 + static_cast<uint32_t>(text[pos++] - '0');
        if (pos == start || value > 255)
            return false;
        address = address << 8 | value;
    }
    return pos == text.size();
}

bool name_ok(const std::string& text, size_t max)
{
    if (text.empty() || text.size() > max || text[0] == '-')
        return false;
    for (unsigned char c : text)
        if (!is_name_char(c))
            return false;
    return true;
}

} // namespace

bool net_ipv4_ok(const std::string& text)
{
    uint32_t address;
    return ipv4_value(text, address);
}

bool net_netmask_ok(const std::string& text)
{
    uint32_t mask;
    if (!ipv4_value(text, mask))
        return false;
    uint32_t hosts = ~mask;
    return (hosts & (hosts + 1)) == 0;
}

bool net_mac_ok(const std::string& text)
{
    if (text.size() != 17)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Indexes 2, 5, 8, 11 and 14 must be colons, the other twelve hexadecimal digits.
        if (i % 3 == 2 ? text[i] != ':' : !is_hex(text[i]))
            return false;
    }
    return true;
}

bool net_host_ok(const std::string& text) { return name_ok(text, 127); }

// name_ok runs first and refuses empty text.
bool net_ifname_ok(const std::string& text) { return name_ok(text, 15) && text[0] != '.'; }

bool net_passphrase_ok(const std::string& text)
{
    if (text.size() < 8 || text.size() > 63)
        return false;
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

std::string without_newlines(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (c != '\r' && c != '\n')
            out += c;
    return out;
}

void replace_first_text(std::string& text, const std::string& from, const std::string& to)
{
    size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
}
