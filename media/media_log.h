// The diagnostic prefix of the media wrappers: "[function]-line: " before the
// message, as every platform failure of the pipeline is reported.
#pragma once

#include <cstdio>

// The prefix and the message are one line of the log: standard output stays locked
// from one to the other, so that no other thread's line comes between them.
#define MEDIA_PRT(...)                                    \
    do {                                                  \
        flockfile(stdout);                                \
        printf("[%s]-%d: ", __FUNCTION__, __LINE__);      \
        printf(__VA_ARGS__);                              \
        funlockfile(stdout);                              \
    } while (0)

// The same with a caller-chosen function name.
#define MEDIA_PRT_AS(name, ...)                           \
    do {                                                  \
        flockfile(stdout);                                \
        printf("[%s]-%d: ", name, __LINE__);              \
        printf(__VA_ARGS__);                              \
        funlockfile(stdout);                              \
    } while (0)
