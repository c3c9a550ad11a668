// The one-second housekeeping thread ("timer").
// Stand-in until the timer's checks are built: it only kicks the watchdog once a second.
#pragma once

class timer_monitor {
public:
    // Starts the "timer" thread; called once at start-up.
    static void start();
};
