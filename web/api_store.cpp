#include "web/api_store.h"

#include "core/settings.h"
#include "core/settings_keys.h"

#include <cstdio>
#include <mutex>
#include <type_traits>

namespace {

template <typename Field, typename Value> bool assign(Field& field, Value value)
{
    if (field == value) return false;
    field = value;
    return true;
}

template <typename Value> bool assign(std::atomic<uint32_t>& field, Value value)
{
    return field.exchange(static_cast<uint32_t>(value)) != static_cast<uint32_t>(value);
}

template <typename T> T load_value(const T& field) { return field; }
template <typename T> T load_value(const std::atomic<T>& field) { return field.load(); }

template <typename Field> bool store_unsigned_flag(const api_params& params, const char* name, Field& field)
{
    uint32_t value;
    if (!api_uint(params, name, value)) return false;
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
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    if (field == value) return false;
    return set_settings_text(field, value);
}

bool store_text(const api_params& params, const char* name, std::string& field, text_kind kind)
{
    const std::string* value = api_find(params, name);
    if (!value || !text_chars_ok(kind, *value) || !text_form_ok(kind, *value)) return false;
    return assign_text(field, kind == text_kind::mac ? mac_colon_form(*value) : *value);
}

bool refuse_bad_texts(const api_params& params, std::initializer_list<text_param> texts, api_reply& reply)
{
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
        if (value->size() > limit) {
            printf("refused %s: longer than %zu bytes\n", text.name, limit);
            api_reply_text(reply, std::string("failed: ") + text.name + " is longer than " + std::to_string(limit) +
                                      " bytes");
            return true;
        }
    }
    return false;
}
