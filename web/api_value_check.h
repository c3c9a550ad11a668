// The checks of one setter value against its key's row, before any setter runs: its
// form, range, choices and characters. Both the setter reply and the rules that join
// settings use them, so that a value is judged the same way wherever it is read.
#pragma once

#include "web/api_keys.h"

#include <cstdint>
#include <string>

// A whole decimal number: an optional "-" and digits, nothing else.
bool api_parse_decimal(const std::string& value, int64_t& number);

// "LO-HI", as refusals name a range.
std::string api_range_text(int64_t lo, int64_t hi);

// Why the key's value is refused before the setter runs; empty when it is taken.
// whole: the refusal stops the whole request.
std::string api_value_refusal(const api_key& key, const std::string& value, bool& whole);
