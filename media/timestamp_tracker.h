// The tracker that gives encoded audio frames evenly spaced time stamps kept near
// the capture clock, nudging the rate converters when they drift.
#pragma once

#include "media/rate_converter.h"

#include <cstdint>

struct timestamp_tracker {
    uint8_t started = 0;
    int64_t last_input = 0;
    int64_t base = 0;
    uint64_t frames = 0;
    uint32_t behind = 0;
    uint32_t ahead = 0;
};

void timestamp_tracker_reset(timestamp_tracker& t);
// The time stamp (µs) of the next frame of `samples_per_frame` samples at `rate`,
// from the capture time stamp `input_pts`. Drift control runs for the first frame
// of a write (not_first 0) and may nudge `left` and, when given, `right`.
int64_t timestamp_tracker_next(timestamp_tracker& t, int group, int64_t input_pts, uint32_t samples_per_frame,
                               uint32_t rate, int not_first, rate_converter& left, rate_converter* right);
