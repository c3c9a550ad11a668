// The diagnostic prefix of the media wrappers: "[function]-line: " before the
// message, as every platform failure of the pipeline is reported.
#pragma once

#include <cstdio>

#define MEDIA_PRT(...)                                    \
    do {                                                  \
        printf("[%s]-%d: ", __FUNCTION__, __LINE__);      \
        printf(__VA_ARGS__);                              \
    } while (0)

// The same with a caller-chosen function name.
#define MEDIA_PRT_AS(name, ...)                           \
    do {                                                  \
        printf("[%s]-%d: ", name, __LINE__);              \
        printf(__VA_ARGS__);                              \
    } while (0)
