/*
 * Turns the text parameters of a setter request into typed writes to the settings. A setter first
 * passes route_texts to refuse_bad_texts, and stores only if that returns false. store_keys then
 * picks the route's keys, and store_key finds each field and hands it to the helper for its type.
 * The boolean result travels back up from the assign functions and means "changed", so false
 * covers absent, refused and equal values alike. Text writes lock the recursive settings mutex,
 * which a setter may already hold.
 */
#include "web/api_store.h"

#include "core/settings.h"
#include "core/settings_keys.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace {

template <typename Field, typename Value> bool assign(Field& field, Value value)
{
    if (field == value) return false;
    field = value;
    return true;
}

// The exchange writes and fetches the old value in one step, so no other thread's write can fall
// between comparing and storing.
template <typename Value> bool assign(std::atomic<uint32_t>& field, Value value)
{
    return field.exchange(static_cast<uint32_t>(value)) != static_cast<uint32_t>(value);
}

// Used only inside decltype, to get the plain value type of a field: uint32_t for a
// std::atomic<uint32_t>.
template <typename T> T load_value(const T& field) { return field; }
template <typename T> T load_value(const std::atomic<T>& field) { return field.load(); }

template <typename Field> bool store_unsigned_flag(const api_params& params, const char* name, Field& field)
{
    uint32_t value;
    if (!api_uint(params, name, value)) return false;
    // Reduced to 0 or 1 before the comparison: 5 sent to a field that holds 1 is no change.
    return assign(field, value != 0 ? 1u : 0u);
}

} // namespace

bool store_flag(const api_params& params, const char* name, uint32_t& field)
{
    return store_unsigned_flag(params, name, field);
}

bool store_flag(const api_params& params, const char* name, std::atomic<uint32_t>& field)
{
    return store_unsigned_flag(params, name, field);
}

bool store_int_flag(const api_params& params, const char* name, int32_t& field)
{
    int32_t value;
    if (!api_int(params, name, value)) return false;
    return assign(field, value != 0 ? 1 : 0);
}

bool setting_accepts(const void* field, int64_t value)
{
    // The limits are found by the field's address, so callers must pass the stored setting itself,
    // not a copy of it.
    const key_limits* limits = key_limits_of(field);
    return !limits || limits->accepts(value);
}

namespace {

template <typename Field> bool store_unsigned(const api_params& params, const char* name, Field& field)
{
    uint32_t value;
    if (!api_uint(params, name, value) || !setting_accepts(&field, value)) return false;
    return assign(field, value);
}

template <typename Field> bool store_signed(const api_params& params, const char* name, Field& field)
{
    int32_t value;
    if (!api_int(params, name, value) || !setting_accepts(&field, value)) return false;
    // The limits above saw the signed number; only now is it converted to the field's type. For an
    // unsigned field, -1 is checked as -1 and stored as 4294967295.
    return assign(field, static_cast<std::remove_reference_t<decltype(load_value(field))>>(value));
}

} // namespace

bool store_uint(const api_params& params, const char* name, uint32_t& field) { return store_unsigned(params, name, field); }

bool store_uint(const api_params& params, const char* name, std::atomic<uint32_t>& field)
{
    return store_unsigned(params, name, field);
}

bool store_int(const api_params& params, const char* name, int32_t& field) { return store_signed(params, name, field); }

bool store_int(const api_params& params, const char* name, uint32_t& field) { return store_signed(params, name, field); }

bool store_int(const api_params& params, const char* name, std::atomic<uint32_t>& field)
{
    return store_signed(params, name, field);
}

bool assign_text(std::string& field, const std::string& value)
{
    // Held over both comparison and write, so that no other holder of the mutex changes the text
    // in between.
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    if (field == value) return false;
    return set_settings_text(field, value);
}

bool store_text(const api_params& params, const char* name, std::string& field, text_kind kind)
{
    const std::string* value = api_find(params, name);
    if (!value || !text_chars_ok(kind, *value) || !text_form_ok(kind, *value)) return false;
    // The colon form is also what gets compared, so the same MAC address written another way does
    // not count as a change.
    return assign_text(field, kind == text_kind::mac ? mac_colon_form(*value) : *value);
}

bool refuse_bad_texts(const api_params& params, std::initializer_list<text_param> texts, api_reply& reply)
{
    // The explicit vector selects the other overload; passing the list on as it is would call this
    // function again.
    return refuse_bad_texts(params, std::vector<text_param>(texts), reply);
}

bool refuse_bad_texts(const api_params& params, const std::vector<text_param>& texts, api_reply& reply)
{
    for (const text_param& text : texts) {
        const std::string* value = api_find(params, text.name);
        if (!value) continue;
        if (!text_chars_ok(text.kind, *value) || !settings_text_acceptable(*value)) {
            printf("refused %s: characters not allowed\n", text.name);
            api_reply_text(reply, std::string("failed: ") + text.name + " holds characters that are not allowed");
            return true;
        }
        const size_t limit = text_max_length(text.kind);
        // Counts bytes, not characters, so a UTF-8 letter of two bytes counts twice. A text of
        // exactly the limit passes.
        if (value->size() > limit) {
            printf("refused %s: longer than %zu bytes\n", text.name, limit);
            api_reply_text(reply, std::string("failed: ") + text.name + " is longer than " + std::to_string(limit) +
                                      " bytes");
            return true;
        }
    }
    return false;
}

namespace {

// Whether value is one of the listed values of a choice key ("english,chinese";
// an item's "=label" is not part of its value).
bool is_choice(const api_key& key, const std::string& value)
{
    if (!key.choices) return false;
    const std::string list = key.choices;
    size_t start = 0;
    // "english,chinese" has 15 characters: the items start at 0 and 8, then start becomes 16 and
    // the loop ends. The "<=" also lets an empty last item be compared, so an empty list matches
    // an empty value.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(start, end - start);
        // Without "=" find gives npos and substr keeps the whole item; "1=on" is compared as "1".
        if (item.substr(0, item.find('=')) == value) return true;
        start = end + 1;
    }
    return false;
}

template <typename Field> bool store_number(const api_key& key, const api_params& params, Field& field)
{
    // Tested before the sign, so a flag key is stored as 0 or 1 even when it is also marked
    // api_signed.
    if (key.kind == api_kind::flag) return store_flag(params, key.name, field);
    if (key.flags & api_signed) return store_int(params, key.name, field);
    return store_uint(params, key.name, field);
}

} // namespace

bool store_key(const api_key& key, const api_params& params, const key_index& index)
{
    if (!key.field || key.is_index()) return false;
    const settings_key* stored = find_settings_key(key.scope, key.field);
    if (!stored) return false;
    // The index is not checked here, so the caller must bring it into range first, as /set_sys
    // does by falling back to record 0. The casts below rely on the table's type matching the real
    // field.
    void* field = stored->locate(index);
    switch (stored->type) {
    case key_type::text: {
        std::string& text = *static_cast<std::string*>(field);
        const std::string* value = api_find(params, key.name);
        if (!value) return false;
        // Comes before the choice and text rules, so "0" empties the field whatever those would
        // say about it.
        if ((key.flags & api_zero_empty) && *value == "0") return assign_text(text, std::string());
        if (key.kind == api_kind::choice) return is_choice(key, *value) && assign_text(text, *value);
        return store_text(params, key.name, text, key.text);
    }
    case key_type::u32: return store_number(key, params, *static_cast<uint32_t*>(field));
    case key_type::atomic_u32: return store_number(key, params, *static_cast<std::atomic<uint32_t>*>(field));
    // Handled apart from store_number because store_flag and store_uint have no overload for
    // int32_t.
    case key_type::i32: {
        int32_t& number = *static_cast<int32_t*>(field);
        return key.kind == api_kind::flag ? store_int_flag(params, key.name, number)
                                          : store_int(params, key.name, number);
    }
    case key_type::atomic_i32:
    case key_type::bytes: break; // no setter parameter is stored in these (checked by the setter tests)
    }
    return false;
}

bool store_keys(const char* route, const api_params& params, const key_index& index,
                const std::function<bool(const api_key&)>& take)
{
    bool changed = false;
    for (const api_key& key : api_keys())
        if (strcmp(key.route, route) == 0 && take(key)) changed |= store_key(key, params, index);
    return changed;
}

std::vector<text_param> route_texts(const char* route)
{
    std::vector<text_param> texts;
    for (const api_key& key : api_keys()) {
        if (strcmp(key.route, route) != 0) continue;
        const settings_key* stored = key.field ? find_settings_key(key.scope, key.field) : nullptr;
        const bool text_choice = key.kind == api_kind::choice && stored && stored->type == key_type::text;
        // Text and ip keys are listed even without a stored field, so parameters that a setter
        // handles itself are checked too. A choice stored as a number is left out.
        if (key.kind == api_kind::text || key.kind == api_kind::ip || text_choice) texts.push_back({key.name, key.text});
    }
    return texts;
}
