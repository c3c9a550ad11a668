// The setters' building blocks: read one parameter, apply its rule and write its
// setting; and the refusal of texts whose characters could break out of the place
// where the setting is used later.
#pragma once

#include "web/api_request.h"
#include "web/api_text_rules.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// Each store_ function returns true when the parameter was present, accepted, and
// changed the setting; absent or rejected values leave the setting as it was.

// unsigned; any non-zero value stored as 1
bool store_flag(const api_params& params, const char* name, uint32_t& field);
bool store_flag(const api_params& params, const char* name, std::atomic<uint32_t>& field);
// integer; any non-zero value stored as 1
bool store_int_flag(const api_params& params, const char* name, int32_t& field);
// A number within the setting's limits in the settings key table (any value of
// its type when the key has none); signed parameters into settings kept unsigned
// are stored as their two's complement.
bool store_uint(const api_params& params, const char* name, uint32_t& field);
bool store_uint(const api_params& params, const char* name, std::atomic<uint32_t>& field);
bool store_int(const api_params& params, const char* name, int32_t& field);
bool store_int(const api_params& params, const char* name, uint32_t& field);
bool store_int(const api_params& params, const char* name, std::atomic<uint32_t>& field);
// Whether the setting stored at field takes value (see key_limits_of).
bool setting_accepts(const void* field, int64_t value);
// text of the kind, stored when its form fits (MAC addresses in colon form)
bool store_text(const api_params& params, const char* name, std::string& field, text_kind kind);
// Stores value into a text setting; true when it changed.
bool assign_text(std::string& field, const std::string& value);

struct text_param {
    const char* name;
    text_kind kind;
};

// Checks the characters and length of every listed parameter that is present; on the
// first one refused sets the reply "failed: <name> holds characters that are not
// allowed" (or "failed: <name> is longer than <n> bytes") and returns true, and the
// setter then stores nothing.
bool refuse_bad_texts(const api_params& params, std::initializer_list<text_param> texts, api_reply& reply);
bool refuse_bad_texts(const api_params& params, const std::vector<text_param>& texts, api_reply& reply);
