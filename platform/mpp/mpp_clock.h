// The software media platform's time base, shared by its video and audio sides.
// The running unit follows the monotonic clock; tests switch to a manual clock
// and step it, so that capture and encoding are deterministic.
#pragma once

#include <cstdint>

// Microseconds on the platform's clock.
int64_t mpp_clock_now_us();
// Switches between the real monotonic clock (false) and a manual clock (true)
// that starts at the current reading and moves only by mpp_clock_advance_us.
void mpp_clock_set_manual(bool manual);
bool mpp_clock_is_manual();
void mpp_clock_advance_us(int64_t us);
