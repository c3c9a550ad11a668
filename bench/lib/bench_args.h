// The arguments of the bench programs: each is a number within its range or the
// program stops at once, before it starts anything, with the reason and status 2.
// A bench given 0 rounds or "abc" seconds would otherwise measure nothing and could
// still end as if it had.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench_args {

// The text as a decimal number of digits with at most one point ("5", "007", "0.5",
// ".5"); false for anything else (a sign, an exponent, "inf", trailing text).
inline bool decimal(const char* text, double& out)
{
    if (!text || !*text)
        return false;
    int digits = 0, points = 0;
    for (const char* c = text; *c; ++c) {
        if (*c >= '0' && *c <= '9')
            ++digits;
        else if (*c == '.' && ++points == 1)
            continue;
        else
            return false;
    }
    if (digits == 0 || digits > 15)
        return false;
    errno = 0;
    char* end = nullptr;
    out = strtod(text, &end);
    return errno == 0 && end && *end == '\0';
}

[[noreturn]] inline void refuse(const char* usage, const char* name, const char* text, const char* rule)
{
    fprintf(stderr, "%s must be %s, not '%s'\nusage: %s\n", name, rule, text, usage);
    exit(2);
}

// argv[index] as a whole number from low to high, or fallback when it was not given.
inline long whole(int argc, char** argv, int index, const char* name, long fallback, long low, long high,
                  const char* usage)
{
    if (index >= argc)
        return fallback;
    double value = 0;
    char rule[96];
    snprintf(rule, sizeof rule, "a whole number from %ld to %ld", low, high);
    if (!decimal(argv[index], value) || strchr(argv[index], '.') || value < double(low) || value > double(high))
        refuse(usage, name, argv[index], rule);
    return long(value);
}

// argv[index] as a number of seconds above 0 and at most high, or fallback.
inline double seconds(int argc, char** argv, int index, const char* name, double fallback, double high,
                      const char* usage)
{
    if (index >= argc)
        return fallback;
    double value = 0;
    char rule[96];
    snprintf(rule, sizeof rule, "a number of seconds above 0 and at most %.0f", high);
    if (!decimal(argv[index], value) || value <= 0 || value > high)
        refuse(usage, name, argv[index], rule);
    return value;
}

// Stops when more than most arguments were given (a typing error would otherwise
// pass unseen).
inline void at_most(int argc, char** argv, int most, const char* usage)
{
    if (argc - 1 > most) {
        fprintf(stderr, "too many arguments (from '%s' on)\nusage: %s\n", argv[most + 1], usage);
        exit(2);
    }
}

}  // namespace bench_args
