/*
 * Converts between bytes and Base64 text by packing three bytes, or four 6-bit values, into one
 * 24-bit number. Neither direction reports an error.
 */
#include "netutil/base64.h"

#include <cstdint>

namespace {

// The position of each character is its 6-bit value, so base64_value must follow the same order.
const char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return 0;
}

}  // namespace

std::string base64_decode(const std::string& text)
{
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t at = 0; at + 4 <= text.size(); at += 4) {
        // "TWFu" gives 19, 22, 5 and 46, which pack to 0x4D616E, the bytes of "Man".
        unsigned group = 0;
        for (size_t i = 0; i < 4; ++i)
            group = group << 6 | static_cast<unsigned>(base64_value(static_cast<unsigned char>(text[at + i])));
        out.push_back(static_cast<char>(group >> 16 & 0xff));
        out.push_back(static_cast<char>(group >> 8 & 0xff));
        out.push_back(static_cast<char>(group & 0xff));
    }
    // Padding decodes to zero bytes: "TQ==" gives 4D 00 00 and is cut to "M". Zero bytes that were
    // really encoded at the end go too.
    while (!out.empty() && out.back() == '\0')
        out.pop_back();
    return out;
}

std::string base64_encode(const std::string& bytes)
{
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The uint8_t casts keep bytes above 0x7F from sign-extending over their neighbours.
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        out += k_alphabet[v >> 18];
        out += k_alphabet[(v >> 12) & 63];
        out += k_alphabet[(v >> 6) & 63];
        out += k_alphabet[v & 63];
    }
    // One or two bytes are left over. A single "M" gives 0x4D0000, hence "TQ=="; two bytes fill
    // three characters and need one '='.
    if (i < bytes.size()) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += k_alphabet[v >> 18];
        out += k_alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? k_alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}
