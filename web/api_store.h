// The setters' building blocks: read one parameter, apply its rule and write its
// setting; and the refusal of texts whose characters could break out of the place
// where the setting is used later.
#pragma once

#include "web/api_keys.h"
#include "web/api_request.h"
#include "web/api_text_rules.h"

#include <atomic>
#include <cstdint>
#include <functional>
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

// Stores the parameter of one setter key into the field that the key table names for
// it, in the records of index: a number within the setting's limits, read as the type
// of its field (with the atoi rule for an api_signed key); a switch as 0 or 1; a text
// of its kind (a MAC address in colon form, "0" as empty for an api_zero_empty key); a
// choice text only when it is one of the key's choices. True when the field changed.
bool store_key(const api_key& key, const api_params& params, const key_index& index);
// store_key for each key of the route that take accepts, in table order (record
// indexes and keys without a stored field are skipped); true when one changed.
bool store_keys(const char* route, const api_params& params, const key_index& index,
                const std::function<bool(const api_key&)>& take);
// The route's text parameters with the kind that decides their characters (a choice
// stored as text counts as free text), in table order.
std::vector<text_param> route_texts(const char* route);

// Checks the characters and length of every listed parameter that is present; on the
// first one refused sets the reply "failed: <name> holds characters that are not
// allowed" (or "failed: <name> is longer than <n> bytes") and returns true, and the
// setter then stores nothing.
bool refuse_bad_texts(const api_params& params, std::initializer_list<text_param> texts, api_reply& reply);
bool refuse_bad_texts(const api_params& params, const std::vector<text_param>& texts, api_reply& reply);
