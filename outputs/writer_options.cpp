// Parsing of the container writers' private options.
#include "outputs/writer_options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace {

// Accepts the text only if strtod consumes all of it, so "5x", "nan" and overflowing numbers fail;
// out is written only on success.
bool parse_number(const char* text, double& out)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    double v = strtod(text, &end);
    if (errno || *end || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

bool named_value(const option_def& d, const char* text, size_t len, double& out)
{
    for (int i = 0; i < d.const_count; ++i) {
        // text may run on after len, as in "latm+system_b", so the lengths are compared first;
        // that also keeps a mere prefix from matching.
        if (strlen(d.consts[i].name) == len && strncmp(d.consts[i].name, text, len) == 0) {
            out = double(d.consts[i].value);
            return true;
        }
    }
    return false;
}

// "8", "system_b", "+latm+system_b", "resend_headers-latm": numbers or names,
// each added (or, after '-', removed) on top of the default.
bool parse_flags(const option_def& d, const char* text, double& out)
{
    double num;
    // Text that is one number as a whole replaces the default instead of being combined with it.
    if (parse_number(text, num))
        return num >= 0 && num == std::floor(num) ? (out = num, true) : false;
    long long value = (long long)d.default_value;
    const char* p = text;
    if (!*p)
        return false;
    while (*p) {
        char sign = 0;
        if (*p == '+' || *p == '-')
            sign = *p++;
        size_t len = strcspn(p, "+-");
        // Refuses an empty token, as in "8+" or "+-8".
        if (len == 0)
            return false;
        double v;
        if (!named_value(d, p, len, v)) {
            std::string token(p, len);
            if (!parse_number(token.c_str(), v) || v < 0)
                return false;
        }
        // With default 4, "+8-4" first gives 12 and then 8.
        if (sign == '-')
            value &= ~(long long)v;
        else
            value |= (long long)v;
        p += len;
    }
    out = double(value);
    return true;
}

bool parse_bool(const char* text, double& out)
{
    static const option_const words[] = {{"auto", -1}, {"true", 1}, {"yes", 1}, {"on", 1},
                                         {"false", 0}, {"no", 0},  {"off", 0}};
    // "auto" becomes -1, which passes the later range check only if the option's minimum allows
    // it; that check also limits plain numbers.
    for (const auto& w : words)
        if (strcmp(w.name, text) == 0)
            return out = double(w.value), true;
    return parse_number(text, out) && out == std::floor(out);
}

bool parse_value(const option_def& d, const char* text, double& out)
{
    switch (d.type) {
    case option_type::flags:
        return parse_flags(d, text, out);
    case option_type::boolean:
        if (!parse_bool(text, out))
            return false;
        break;
    case option_type::integer:
        // Names are tried before numbers, and a fraction such as "1.5" is refused.
        if (!named_value(d, text, strlen(text), out) &&
            !(parse_number(text, out) && out == std::floor(out)))
            return false;
        break;
    case option_type::real:
        if (!parse_number(text, out))
            return false;
        break;
    }
    return out >= d.min && out <= d.max;
}

}  // namespace

double option_values::get(const std::string& name) const
{
    // An unknown name reads as 0, the same as a stored 0.
    auto it = values_.find(name);
    return it == values_.end() ? 0 : it->second;
}

int parse_writer_options(const option_def* table, int count, AVDictionary** options,
                         option_values& out)
{
    // Defaults go in before options is tested, so a null options still leaves a full set.
    for (int i = 0; i < count; ++i)
        out.set(table[i].name, table[i].default_value);
    if (!options)
        return 0;
    for (int i = 0; i < count; ++i) {
        AVDictionaryEntry* e = av_dict_get(*options, table[i].name, nullptr, 0);
        if (!e)
            continue;
        double v = 0;
        // On failure the entries handled earlier are already stored and removed, while the bad one
        // stays in the dictionary.
        if (!parse_value(table[i], e->value, v)) {
            printf("Invalid value '%s' for option '%s'\n", e->value, table[i].name);
            return AVERROR(EINVAL);
        }
        out.set(table[i].name, v);
        // A null value deletes the entry and frees e's strings, so v must be parsed before this.
        av_dict_set(options, table[i].name, nullptr, 0);
    }
    return 0;
}
