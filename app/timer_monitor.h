// The one-second housekeeping thread ("timer"): the inputs' signal check with the
// no-signal picture, restarts of stalled inputs, input LEDs and watchdog, and the
// slower checks of its schedule (app/timer_schedule.h).
#pragma once

#include <ctime>

class timer_monitor {
public:
    // Starts the "timer" thread; called once at start-up.
    static void start();
    // The thread body: one pass a second for the life of the process.
    static void run();
    // Pass n of the thread at wall-clock time now.
    static void pass(unsigned n, time_t now);
};
