// The table of values that the setter key tests send to every parameter of the setter
// key table (valid, one below and one above the range, trailing letters, fractions,
// hex, signs, white space, 20 digits, a negative, empty, 2 for switches, hostile
// text), with what each case must give beyond the checks every reply passes, and the
// records these tests address. Shared by the test that calls the setters directly and
// the one that sends the same cases to the running unit over HTTP.
#pragma once

#include "web/api_keys.h"
#include "web/api_request.h"

#include <functional>
#include <string>
#include <vector>

// The records a key's route addresses in these tests: record 1 everywhere, so that an
// index taken as 0 shows. index_params gives the index parameters that choose it.
api_params index_params(const api_key& key);
key_index record_of(const api_key& key);

// A key that takes numbers (a number, a switch or a choice of numbers).
bool is_number_key(const api_key& key);
// A key that takes a text (an address included).
bool is_text_key(const api_key& key);

// A value the key takes on a unit with modem and Wi-Fi.
std::string valid_value(const api_key& key);

// What a case asserts beyond the invariants that hold for every case.
enum class expect {
    any,                   // only the invariants
    refused,               // refused for every key
    refused_numbers,       // refused for every key that takes numbers
    refused_not_cleared,   // an empty value: clears a key that may be empty, refused ("empty") for the others
    stored_one_or_refused, // 2 for a switch: stored as 1 where other numbers are on, else refused
};

struct value_case {
    const char* label;
    std::function<std::string(const api_key&)> value;
    expect outcome;
};

// The table, "valid" first.
const std::vector<value_case>& value_cases();

// The marker that the hostile shell case carries: the word a command would show in
// the stand-in programs' journal, or the file it would create, had the value reached a shell.
extern const char* const hostile_marker;
extern const char* const hostile_marker_file;

// The reply's line about name, without "name: "; empty when there is none.
std::string line_about(const std::string& reply, const std::string& name);
