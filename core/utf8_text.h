// UTF-8 checks for texts that reach XML views, transport stream tables and the
// settings file.
#pragma once

#include <cstddef>
#include <string>

// The length of the well-formed UTF-8 sequence at text[pos] (1-4), or 0 when the bytes
// there are no such sequence: a stray continuation byte, a truncated or overlong
// sequence, a UTF-16 surrogate or a value above U+10FFFF.
size_t utf8_sequence_length(const std::string& text, size_t pos);

// True when the whole text is well-formed UTF-8.
bool is_utf8(const std::string& text);
