/*
 * Judges a sequence from its lead byte, which fixes both the length and the range of the second
 * byte; later bytes need only be continuation bytes. is_utf8 steps through a text by these lengths
 * and stops at the first 0.
 */
#include "core/utf8_text.h"

namespace {
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
} // namespace

size_t utf8_sequence_length(const std::string& text, size_t pos)
{
    if (pos >= text.size()) return 0;
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        // E0 9F BF would give U+07FF, which two bytes already hold.
        if (c == 0xE0) low = 0xA0;  // overlong
        if (c == 0xED) high = 0x9F; // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;  // overlong
        if (c == 0xF4) high = 0x8F; // above U+10FFFF
    } else {
        return 0; // a continuation byte, C0, C1 or F5-FF
    }
    // pos is below size() here, so the subtraction cannot wrap, and the reads below stay inside
    // the text.
    if (text.size() - pos < length) return 0;
    const unsigned char second = static_cast<unsigned char>(text[pos + 1]);
    if (second < low || second > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (!continuation(static_cast<unsigned char>(text[pos + i]))) return 0;
    return length;
}

bool is_utf8(const std::string& text)
{
    for (size_t pos = 0; pos < text.size();) {
        const size_t length = utf8_sequence_length(text, pos);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}
