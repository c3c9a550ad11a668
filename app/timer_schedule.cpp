/*
 * Holds the timer's arithmetic: which pass runs what, and two rules that remember their last
 * sample or firing between calls.
 */
#include "app/timer_schedule.h"

#include <cstdlib>

timer_due timer_due_at(unsigned n)
{
    // The flags can coincide: pass 28 sets fifth, tenth and probe; pass 128 sets fifth, tenth and
    // ntp.
    timer_due d;
    d.fifth = n % 5 == 3;
    d.tenth = n % 10 == 8;
    d.probe = n % 120 == 28;
    d.ntp = n % 1200 == 128;
    return d;
}

bool clock_jump_check::jumped(time_t now, time_t first)
{
    if (last_ == 0) {
        // The first sample: the clock was read at start-up, after the RTC set it.
        last_ = first != 0 ? first : now;
        if (first == 0)
            return false;
    }
    const bool jump = std::llabs(static_cast<long long>(now - last_)) > 1200;
    // Stored after a jump too, so the same jump is not reported again.
    last_ = now;
    return jump;
}

bool scheduled_reboot::due(bool enabled, unsigned restart_minute, int minutes, time_t now)
{
    if (!enabled || minutes < 0 || minutes > 1440 || unsigned(minutes) != restart_minute)
        return false;
    // Whole minutes since 1970, so the same time tomorrow is a new window.
    const time_t window = now / 60;
    if (window == fired_minute_)
        return false;
    fired_minute_ = window;
    return true;
}
