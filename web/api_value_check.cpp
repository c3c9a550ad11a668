#include "web/api_value_check.h"

#include "core/secret_params.h"
#include "core/settings.h"

#include <limits>
#include <vector>

// No white space, "+", hex prefix, fraction or exponent. More than 18 digits gives a
// value beyond every range, so that such a text is refused as out of range.
bool api_parse_decimal(const std::string& value, int64_t& number)
{
    size_t at = value.size() > 1 && value[0] == '-' ? 1 : 0;
    if (at == value.size()) return false;
    const bool negative = at == 1;
    int64_t magnitude = 0;
    for (size_t i = at; i < value.size(); ++i) {
        const char c = value[i];
        if (c < '0' || c > '9') return false;
        if (i - at >= 18) magnitude = std::numeric_limits<int64_t>::max() / 2;
        else magnitude = magnitude * 10 + (c - '0');
    }
    number = negative ? -magnitude : magnitude;
    return true;
}

std::string api_range_text(int64_t lo, int64_t hi) { return std::to_string(lo) + "-" + std::to_string(hi); }

namespace {

std::string form_refusal(text_kind kind)
{
    switch (kind) {
    case text_kind::ipv4: return "not an IPv4 address";
    case text_kind::netmask: return "not a netmask";
    case text_kind::mac: return "not a MAC address";
    case text_kind::host: return "not a host name";
    case text_kind::host_port: return "not a host name or host:port";
    case text_kind::ssid: return "not a network name of 1 to 32 bytes";
    case text_kind::wpa_key: return "longer than 63 characters";
    case text_kind::file_name: return "not a file name";
    default: return "not in the form this key takes";
    }
}

// The choices of a choice key as (value, label) pairs.
std::vector<std::string> choice_values(const api_key& key)
{
    std::vector<std::string> values;
    if (!key.choices) return values;
    std::string list = key.choices;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(start, end - start);
        values.push_back(item.substr(0, item.find('=')));
        start = end + 1;
    }
    return values;
}

std::string joined(const std::vector<std::string>& values)
{
    std::string text;
    for (const std::string& v : values) text += (text.empty() ? "" : ",") + v;
    return text;
}

// A '-' is part of a number only where the key's numbers go below 0: "-0" (or "-00")
// names no number that such a key could tell from "0", and is refused as such.
bool negative_zero(const std::string& value)
{
    return value.size() > 1 && value[0] == '-' && value.find_first_not_of('0', 1) == std::string::npos;
}

const char* const sign_refusal = "not a number (a '-' only where the range goes below 0)";

std::string number_refusal(const api_key& key, const std::string& value)
{
    int64_t number;
    if (!api_parse_decimal(value, number)) return "not a number";
    const api_number_range range = api_accepted_numbers(key);
    if (range.lo >= 0 && negative_zero(value)) return sign_refusal;
    if (range.zero_too && number == 0) return "";
    if (number >= range.lo && number <= range.hi) return "";
    if (key.kind == api_kind::flag && !(key.flags & api_any_on)) return "a switch takes 0 or 1";
    return "out of range " + api_range_text(range.lo, range.hi) + (range.zero_too ? " (or 0)" : "");
}

std::string choice_refusal(const api_key& key, const std::string& value)
{
    int64_t number;
    if (!key.choices) {
        // The video codec: a payload type the unit can encode.
        if (!api_parse_decimal(value, number) || negative_zero(value)) return "not a number";
        if (number < 0 || number > UINT32_MAX || !video_codec_encoded(uint32_t(number)))
            return std::string("codec not supported (") + video_codecs_encoded_names() + ")";
        return "";
    }
    const std::vector<std::string> values = choice_values(key);
    int64_t choice;
    const bool numeric = !values.empty() && api_parse_decimal(values[0], choice);
    if (numeric && !api_parse_decimal(value, number)) return "not a number";
    // No choice list goes below 0.
    if (numeric && negative_zero(value)) return sign_refusal;
    if (key.flags & api_adjusts) {
        const api_number_range range = api_accepted_numbers(key);
        return number >= range.lo && number <= range.hi ? "" : "out of range " + api_range_text(range.lo, range.hi);
    }
    for (const std::string& v : values)
        if (numeric ? api_parse_decimal(v, choice) && choice == number : v == value) return "";
    return "not one of " + joined(values);
}

} // namespace

std::string api_value_refusal(const api_key& key, const std::string& value, bool& whole)
{
    whole = false;
    if (key.is_index()) {
        int64_t number;
        whole = true;
        if (value.empty()) return "empty";
        if (!api_parse_decimal(value, number)) return "not a number";
        if (key.min >= 0 && negative_zero(value)) return sign_refusal;
        if (number < key.min || number > key.max) return "bad index " + value + " (" + api_range_text(key.min, key.max) + ")";
        whole = false;
        return "";
    }
    const bool is_text = key.kind == api_kind::text || key.kind == api_kind::ip;
    // A text that could break out of where it is used refuses the whole request first.
    if (is_text && (!text_chars_ok(key.text, value) || !settings_text_acceptable(value))) {
        whole = true;
        return "holds characters that are not allowed";
    }
    if (const char* missing = api_key_unavailable(key)) return missing;
    if (value.empty() && !(is_text && (key.flags & api_empty_clears))) return "empty";
    switch (key.kind) {
    case api_kind::integer:
    case api_kind::flag: return number_refusal(key, value);
    case api_kind::choice: return choice_refusal(key, value);
    case api_kind::text:
    case api_kind::ip: break;
    }
    // A text too long for its key is refused alone: the request's other keys are taken.
    const size_t limit = text_max_length(key.text);
    if (value.size() > limit) return "longer than " + std::to_string(limit) + " bytes";
    if (value.empty()) return ""; // clears the setting
    if ((key.flags & api_zero_empty) && value == "0") return "";
    const settings_key* stored = key.field ? find_settings_key(key.scope, key.field) : nullptr;
    // The mask sent back for a stored secret keeps it.
    if (stored && stored->secret() && is_secret_mask(value)) return "";
    if (!key.field) return "";
    // A length range (passphrases): the reason names the range, never the value or its length.
    if (!api_text_length_ok(key, value))
        return std::string("not ") + (key.flags & api_empty_clears ? "empty or " : "") + api_range_text(key.min, key.max) +
               " characters";
    if (!text_form_ok(key.text, value)) return form_refusal(key.text);
    return "";
}
