/*
 * Copies a C string, terminator included, into new[] memory that the caller then owns.
 */
#include "netutil/str_dup.h"

#include <cstring>
#include <new>

char* strDup(const char* text)
{
    if (!text)
        return nullptr;
    size_t length = std::strlen(text) + 1;
    char* copy = new (std::nothrow) char[length];
    if (!copy)
        return nullptr;
    std::memcpy(copy, text, length);
    return copy;
}
