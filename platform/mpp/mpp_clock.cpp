/*
 * Serves time from the monotonic clock or from a stored counter, chosen by one atomic flag.
 */
#include "platform/mpp/mpp_clock.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<bool> manual_mode{false};
std::atomic<int64_t> manual_now{0};

int64_t monotonic_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
}

int64_t mpp_clock_now_us()
{
    return manual_mode.load() ? manual_now.load() : monotonic_us();
}

void mpp_clock_set_manual(bool manual)
{
    // Only the switch from real time seeds the counter, so setting manual mode again keeps the
    // stepped time.
    if (manual && !manual_mode.load())
        manual_now.store(monotonic_us());
    manual_mode.store(manual);
}

bool mpp_clock_is_manual() { return manual_mode.load(); }

void mpp_clock_advance_us(int64_t us)
{
    manual_now.fetch_add(us);
}
