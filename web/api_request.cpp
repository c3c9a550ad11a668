#include "web/api_request.h"

#include <cstdint>
#include <cstdlib>

const std::string* api_find(const api_params& params, const char* name)
{
    for (const auto& pair : params)
        if (pair.first == name) return &pair.second;
    return nullptr;
}

int32_t api_to_int(const std::string& text)
{
    // As atoi on the unit's 32-bit C library: a value beyond the int range saturates,
    // so a huge number can never wrap into an accepted range.
    long long value = strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

uint32_t api_to_uint(const std::string& text)
{
    // As strtoul with a 32-bit unsigned long: a minus sign negates modulo 2^32 and a
    // magnitude beyond 32 bits gives the largest value.
    const char* start = text.c_str();
    while (*start == ' ' || (*start >= '\t' && *start <= '\r')) ++start;
    bool negative = *start == '-';
    unsigned long long magnitude = strtoull(negative ? start + 1 : start, nullptr, 10);
    if (negative && (start[1] == '+' || start[1] == '-')) magnitude = 0; // "-+5", "--5": no number
    if (magnitude > UINT32_MAX) return UINT32_MAX;
    uint32_t value = static_cast<uint32_t>(magnitude);
    return negative ? static_cast<uint32_t>(0u - value) : value;
}

bool api_has_digits(const std::string& text)
{
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    return at < text.size() && text[at] >= '0' && text[at] <= '9';
}

bool api_int(const api_params& params, const char* name, int32_t& value)
{
    const std::string* text = api_find(params, name);
    if (!text || !api_has_digits(*text)) return false;
    value = api_to_int(*text);
    return true;
}

bool api_uint(const api_params& params, const char* name, uint32_t& value)
{
    const std::string* text = api_find(params, name);
    if (!text || !api_has_digits(*text)) return false;
    value = api_to_uint(*text);
    return true;
}

int api_index(const api_params& params, const char* name)
{
    int32_t value = 0;
    if (!api_int(params, name, value)) return 0;
    if (value < 0) return 0;
    if (value > 3) return 3;
    return value;
}

void api_reply_text(api_reply& reply, const std::string& body)
{
    reply.first = "text/html";
    reply.second = body;
}

void api_reply_xml(api_reply& reply, const char* root, const std::string& body)
{
    reply.first = "text/xml";
    reply.second = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    reply.second += std::string("<") + root + ">\r\n" + body + "</" + root + ">\r\n";
}
