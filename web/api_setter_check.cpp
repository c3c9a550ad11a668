#include "web/api_setter_check.h"

#include "core/settings.h"

#include <cstdio>
#include <cstdlib>
#include <set>

namespace {

int64_t parse_number(const std::string& value) { return strtoll(value.c_str(), nullptr, 10); }

std::string range_text(int64_t lo, int64_t hi) { return std::to_string(lo) + "-" + std::to_string(hi); }

std::string form_refusal(text_kind kind, const std::string& value)
{
    if (value.empty()) return "empty";
    switch (kind) {
    case text_kind::ipv4: return "not an IPv4 address";
    case text_kind::netmask: return "not a netmask";
    case text_kind::mac: return "not a MAC address";
    case text_kind::host: return "not a host name";
    case text_kind::host_port: return "not a host name or host:port";
    case text_kind::file_name: return "not a file name";
    default: return "not accepted";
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

std::string number_refusal(const api_key& key, const std::string& value)
{
    if (!api_has_digits(value)) return "not a number";
    if (key.flags & api_adjusts) return "";
    int64_t lo, hi;
    bool zero_too;
    if (!api_key_range(key, lo, hi, zero_too)) return "";
    const int64_t number = parse_number(value);
    if (zero_too && number == 0) return "";
    if (zero_too) {
        // The page's range is 0-hi; the values between 0 and the key's lower bound are not taken.
        const settings_key* stored = find_settings_key(key.scope, key.field);
        const int64_t low = stored ? stored->limits.lo : lo;
        if (number < low || number > hi) return "out of range " + range_text(low, hi) + " (or 0)";
        return "";
    }
    if (number < lo || number > hi) return "out of range " + range_text(lo, hi);
    return "";
}

std::string choice_refusal(const api_key& key, const std::string& value)
{
    if (!key.choices) {
        // The video codec: a payload type the unit can encode.
        if (!api_has_digits(value)) return "not a number";
        const int64_t number = parse_number(value);
        if (number < 0 || number > UINT32_MAX || !video_codec_encoded(uint32_t(number)))
            return std::string("codec not supported (") + video_codecs_encoded_names() + ")";
        return "";
    }
    const std::vector<std::string> values = choice_values(key);
    const bool numeric = !values.empty() && api_has_digits(values[0]);
    if (numeric && !api_has_digits(value)) return "not a number";
    if (key.flags & api_adjusts) return "";
    for (const std::string& v : values)
        if (numeric ? parse_number(v) == parse_number(value) : v == value) return "";
    return "not one of " + joined(values);
}

// The key's stored field under the request's record indexes; nullptr when it has none.
const settings_key* stored_key(const api_key& key)
{
    if (!key.field || (key.flags & api_unchecked)) return nullptr;
    return find_settings_key(key.scope, key.field);
}

key_index record_index(const api_key& key, const api_params& params)
{
    key_index index;
    const std::string route = key.route;
    index.g = api_index(params, "input");
    if (key.scope == key_scope::ap) {
        int32_t wifi = 0;
        index.g = api_int(params, "wifi_index", wifi) && wifi >= 0 && wifi <= 2 ? wifi : 0;
    }
    if (route == "/set_output") index.s = api_index(params, "output");
    if (route == "/set_osd") {
        index.s = api_index(params, "enc_chn");
        index.o = api_index(params, "osd_chn");
    }
    return index;
}

bool number_field(key_type type)
{
    return type == key_type::u32 || type == key_type::i32 || type == key_type::atomic_u32 ||
           type == key_type::atomic_i32;
}

// The stored number as the unsigned word it is kept in, and as text.
uint32_t stored_word(key_type type, const void* field)
{
    switch (type) {
    case key_type::u32: return *static_cast<const uint32_t*>(field);
    case key_type::i32: return uint32_t(*static_cast<const int32_t*>(field));
    case key_type::atomic_u32: return static_cast<const std::atomic<uint32_t>*>(field)->load();
    case key_type::atomic_i32: return uint32_t(static_cast<const std::atomic<int32_t>*>(field)->load());
    default: return 0;
    }
}

std::string stored_number_text(const settings_key& key, uint32_t word)
{
    const bool is_signed = key.type == key_type::i32 || key.type == key_type::atomic_i32 || key.limits.lo < 0;
    return is_signed ? std::to_string(int32_t(word)) : std::to_string(word);
}

// The word a setter stores for the given number text.
uint32_t given_word(const api_key& key, const std::string& value)
{
    const bool negative = value.find('-') != std::string::npos;
    const uint32_t word = negative ? uint32_t(api_to_int(value)) : api_to_uint(value);
    if (key.kind == api_kind::flag) return word != 0 ? 1 : 0;
    return word;
}

// After the setter: "" when the field holds what was given, else the reply line's tail.
std::string compare_stored(const api_key& key, const std::string& value, const api_params& params)
{
    const settings_key* stored = stored_key(key);
    if (!stored) return "";
    const void* field = stored->locate(record_index(key, params));
    std::string shown;
    if (number_field(stored->type)) {
        const uint32_t word = stored_word(stored->type, field);
        if (word == given_word(key, value)) return "";
        shown = stored_number_text(*stored, word);
    } else if (stored->type == key_type::text) {
        std::string want = value;
        if ((key.flags & api_zero_empty) && value == "0") want.clear();
        if (key.text == text_kind::mac) want = mac_colon_form(value);
        // A masked secret sent back keeps the stored value.
        if (is_secret_mask(value) || value.find("***") != std::string::npos) return "";
        shown = settings_text(*static_cast<const std::string*>(field));
        if (shown == want) return "";
    } else {
        return "";
    }
    if (key.flags & api_adjusts) return "stored " + shown;
    return std::string("refused: ") + (key.rule ? key.rule : "not accepted");
}

struct checked_param {
    const api_key* key;
    std::string value;
};

std::string first_line(const std::string& body) { return body.substr(0, body.find('\n')); }

} // namespace

std::string api_value_refusal(const api_key& key, const std::string& value, bool& whole)
{
    whole = false;
    if (key.is_index()) {
        if (!api_has_digits(value)) {
            whole = true;
            return "not a number";
        }
        const int64_t number = parse_number(value);
        if (number < key.min || number > key.max) {
            whole = true;
            return "bad index " + value + " (" + range_text(key.min, key.max) + ")";
        }
        return "";
    }
    switch (key.kind) {
    case api_kind::integer:
    case api_kind::flag: return number_refusal(key, value);
    case api_kind::choice: return choice_refusal(key, value);
    case api_kind::text:
    case api_kind::ip: break;
    }
    if (!text_chars_ok(key.text, value) || !settings_text_acceptable(value)) {
        whole = true;
        return "holds characters that are not allowed";
    }
    const size_t limit = text_max_length(key.text);
    if (value.size() > limit) {
        whole = true;
        return "longer than " + std::to_string(limit) + " bytes";
    }
    if ((key.flags & api_zero_empty) && value == "0") return "";
    if ((key.flags & api_unchecked) && (is_secret_mask(value) || !key.field)) return "";
    // A length range (passphrases): the reason names the range, never the value or its length.
    if (!api_text_length_ok(key, value))
        return std::string("not ") + (key.flags & api_empty_too ? "empty or " : "") + range_text(key.min, key.max) +
               " characters";
    if (!text_form_ok(key.text, value)) return form_refusal(key.text, value);
    return "";
}

bool api_run_setter(api_handler setter, const api_request& request, api_reply& reply)
{
    if (!is_setter_route(request.path)) return setter(request, reply);
    std::string lines;
    std::set<std::string> seen, refused;
    std::vector<checked_param> taken;
    bool whole = false;
    for (const auto& param : request.params) {
        if (!seen.insert(param.first).second) continue; // the first of equal names counts
        const api_key* key = find_api_key(request.path, param.first);
        std::string reason = key ? api_value_refusal(*key, param.second, whole) : "unknown key";
        if (reason.empty()) {
            taken.push_back({key, param.second});
            continue;
        }
        lines += param.first + ": refused: " + reason + "\n";
        refused.insert(param.first);
        if (whole) break;
    }
    reply.first = "text/plain";
    if (whole) {
        printf("refused request %s: %s", request.path.c_str(), lines.c_str());
        reply.second = "failed\n" + lines;
        reply.second.pop_back();
        return true;
    }
    api_request kept = request;
    kept.params.clear();
    for (const auto& param : request.params)
        if (!refused.count(param.first)) kept.params.push_back(param);
    api_reply answer;
    const bool handled = setter(kept, answer);
    const std::string said = first_line(answer.second);
    for (const checked_param& param : taken) {
        std::string tail = compare_stored(*param.key, param.value, kept.params);
        // A setter that answers "failed" names no key: the keys with a rule of their own
        // and no field to compare with are the ones it refused.
        if (tail.empty() && said == "failed" && (param.key->flags & api_unchecked) && param.key->rule)
            tail = std::string("refused: ") + param.key->rule;
        if (!tail.empty()) lines += std::string(param.key->name) + ": " + tail + "\n";
    }
    if (lines.empty()) {
        reply = answer;
        if (said == "succeed" || said == "failed") reply.first = "text/plain";
        return handled;
    }
    // Lines the setter itself wrote below its first one (a key it refused while
    // applying it) stay in the reply.
    const size_t own = answer.second.find('\n');
    if (own != std::string::npos && (said == "succeed" || said == "failed"))
        lines = answer.second.substr(own + 1) + "\n" + lines;
    const bool any_refused = lines.find(": refused: ") != std::string::npos;
    reply.second = (any_refused || said != "succeed" ? "failed\n" : "succeed\n") + lines;
    reply.second.pop_back();
    return handled;
}
