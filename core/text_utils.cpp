/*
 * Helpers that turn request and file bytes into usable strings and numbers, and back. The
 * parameter look-ups share one linear search and differ only in how they convert the text found;
 * URL decoding runs in two passes, blanks first and then the percent escapes. No state is kept
 * between calls. split_lines and to_utf16 append their results, so a caller that reuses its
 * container must clear it first.
 */
#include "core/text_utils.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iconv.h>

namespace {

void append_line(const char* begin, const char* end, std::vector<std::string>& lines)
{
    if (end > begin && end[-1] == '\r')
        --end;
    lines.emplace_back(begin, end);
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

const std::string* find_value(const request_params& params, const std::string& name)
{
    for (const auto& pair : params)
        if (pair.first == name)
            return &pair.second;
    return nullptr;
}

} // namespace

// The part after the last newline counts as a line only if it has bytes: "a\r\n\nb" gives "a", ""
// and "b", while "a\n" gives just "a".
void split_lines(const char* text, size_t n, std::vector<std::string>& lines)
{
    const char* start = text;
    const char* end = text + n;
    for (const char* p = text; p < end; ++p) {
        if (*p == '\n') {
            append_line(start, p, lines);
            start = p + 1;
        }
    }
    if (start < end)
        append_line(start, end, lines);
}

int find_param(const request_params& params, const std::string& name, std::string& value)
{
    const std::string* found = find_value(params, name);
    if (!found)
        return 0;
    value = *found;
    return 1;
}

int find_param_int(const request_params& params, const std::string& name, int& number)
{
    const std::string* found = find_value(params, name);
    if (!found)
        return 0;
    // atoi stops at the first non-digit, so "12abc" gives 12; text with no number gives 0 and the
    // call still returns 1.
    number = atoi(found->c_str());
    return 1;
}

int find_param_uint(const request_params& params, const std::string& name, unsigned& number)
{
    const std::string* found = find_value(params, name);
    if (!found)
        return 0;
    number = static_cast<unsigned>(strtoul(found->c_str(), nullptr, 10));
    return 1;
}

std::string percent_decode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // An escape needs two hex digits after the sign, so "%4" at the end or "%zz" is copied as
        // it stands. Decoded bytes are not looked at again: "%2541" becomes "%41".
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

size_t url_decode(std::string& text)
{
    // A "+" is a blank; one sent as "%2B" is decoded after, and stays.
    for (char& c : text)
        c = c == '+' ? ' ' : c;
    text = percent_decode(text);
    return text.size();
}

std::string url_encode(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a byte such as 0xC3 held in a signed char would make c >> 4 a negative
    // index; here it gives digits 12 and 3, "%C3".
    for (unsigned char c : text) {
        if (c == ' ') {
            out += '+';
        } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                   c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

int to_utf16(const std::string& text, std::u16string& wide, const char* charset)
{
    iconv_t cd = iconv_open("utf-16", charset);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return -1;
    // iconv does not grow its output, and running out of room counts as a failed conversion, hence
    // the ample size.
    std::vector<char> out((text.size() + 7) * 4, 0);
    std::string input = text;
    char* in_ptr = &input[0];
    size_t in_left = input.size();
    char* out_ptr = out.data();
    size_t out_left = out.size();
    size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1))
        return -1;
    size_t produced = out.size() - out_left;
    auto unit_at = [&out](size_t i, bool big_endian) {
        auto hi = static_cast<unsigned char>(out[i + (big_endian ? 0 : 1)]);
        auto lo = static_cast<unsigned char>(out[i + (big_endian ? 1 : 0)]);
        return static_cast<char16_t>(hi << 8 | lo);
    };
    // The converter starts with a byte-order mark; the units follow in the
    // order it announces (the C library picks the machine's own order).
    if (produced < 2)
        return 0;
    // FF FE read high byte first is 0xFFFE, not the mark, so the units are then taken low byte
    // first.
    bool big_endian = unit_at(0, true) == 0xFEFF;
    for (size_t i = 2; i + 1 < produced; i += 2) {
        char16_t unit = unit_at(i, big_endian);
        if (unit == 0)
            break;
        wide += unit;
    }
    return 0;
}

int file_checksum(const std::string& path, std::string& text)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return 0;
    // The remainder carries over from block to block, so the block size does not affect the
    // result; an empty file gives "0".
    uint16_t crc = 0;
    std::vector<unsigned char> block(204800);
    size_t n;
    while ((n = fread(block.data(), 1, block.size(), f)) > 0) {
        for (size_t i = 0; i < n; ++i) {
            crc ^= block[i];
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        }
    }
    fclose(f);
    text = std::to_string(crc);
    return 1;
}
