// The one-second running-time counter ("run_timer"), which the modem and network
// code use for their time-outs; it counts regardless of clock changes.
#pragma once

#include <cstdint>

class run_timer {
public:
    // Starts the counter thread; called once at start-up.
    static void start();
    // Seconds counted since the start; 0 before it.
    static uint64_t seconds();
};
