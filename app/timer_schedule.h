// The one-second timer's schedule and its two clock rules, kept apart from the
// thread so a stepped clock can drive them.
#pragma once

#include <ctime>

// What pass n (1, 2, ...) runs besides the every-second work.
struct timer_due {
    bool fifth = false;   // n mod 5 = 3: CPU load, network results, scheduled reboot, clock check
    bool tenth = false;   // n mod 10 = 8: serial-over-IP and reverse-tunnel checks
    bool probe = false;   // n mod 120 = 28: resolver reload and connectivity probe
    bool ntp = false;     // n mod 1200 = 128: NTP restart
};
timer_due timer_due_at(unsigned n);

// Watches the wall clock between fifth-second passes: true (once) when it moved
// by more than 1200 s either way since the last sample.
class clock_jump_check {
public:
    // first: the start time recorded at start-up, used as the first sample.
    bool jumped(time_t now, time_t first);

private:
    time_t last_ = 0;
};

// The scheduled reboot fires at most once per minute window, however many passes
// fall within the minute.
class scheduled_reboot {
public:
    // minutes: local minutes of the day (-1 while the clock is unset); now: time(NULL).
    bool due(bool enabled, unsigned restart_minute, int minutes, time_t now);

private:
    time_t fired_minute_ = -1;
};
