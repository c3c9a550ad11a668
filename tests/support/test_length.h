// How long the long tests run. The suite's default is the CI length, sized so that
// ./test.sh stays within its time on a two-core machine; ENCODERD_TEST_LENGTH=full
// runs every generated sequence, soak and storm at its full length (steps, rounds,
// seeds), for a run before a release or after a change in the code they cover.
// A test's own count variable (HTTP_FRAMING_COUNT, ...) still wins over both.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace test_length {

inline bool full()
{
    const char* given = std::getenv("ENCODERD_TEST_LENGTH");
    return given && std::strcmp(given, "full") == 0;
}

// The CI count or the full count, unless the variable `own` (may be null) names a
// positive number, which is taken as it is.
inline long count(long ci, long full_count, const char* own = nullptr)
{
    if (own) {
        const char* given = std::getenv(own);
        if (given && *given) {
            char* end = nullptr;
            long n = std::strtol(given, &end, 10);
            if (end && *end == '\0' && n > 0)
                return n;
        }
    }
    return full() ? full_count : ci;
}

// The command of a CPU load beside a test: stress-ng with `workers` busy workers for
// at most `seconds`. At the CI length it runs in the idle scheduling class and takes
// only the processor time that nothing else wants, so that on a machine running the
// rest of the suite it holds back no other test; at the full length it competes for
// the processors as any program does.
inline std::vector<std::string> cpu_load_argv(int workers, int seconds)
{
    std::vector<std::string> argv = {"stress-ng", "--cpu", std::to_string(workers), "--timeout",
                                     std::to_string(seconds), "--quiet"};
    if (!full())
        argv.insert(argv.begin(), {"chrt", "--idle", "0"});
    return argv;
}

}  // namespace test_length
