// The one-second housekeeping thread ("timer") and the four per-input frame
// counters that the audio path advances and every pipeline build zeroes.
// For now the thread only kicks the watchdog once a second.
#pragma once

#include <cstdint>

class timer_monitor {
public:
    // Starts the "timer" thread; called once at start-up.
    static void start();
};

void count_input_frame(int group);
void reset_input_frame_counts();
uint32_t input_frame_count(int group);
