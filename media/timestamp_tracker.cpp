/*
 * Derives each stamp from a base time plus the length of the audio produced since, then compares
 * it with the capture time and steers the converters. A stamp that lags makes them produce more
 * samples, so frames fill sooner and the stamps catch up; a leading one does the reverse. All
 * state sits in the tracker, so each audio stream needs its own.
 */
#include "media/timestamp_tracker.h"

#include <cinttypes>
#include <cstdio>

void timestamp_tracker_reset(timestamp_tracker& t) { t = timestamp_tracker(); }

namespace {

void nudge_pair(rate_converter& left, rate_converter* right, int kind)
{
    rate_converter_nudge(left, kind);
    if (right)
        rate_converter_nudge(*right, kind);
}

} // namespace

int64_t timestamp_tracker_next(timestamp_tracker& t, int group, int64_t input_pts, uint32_t samples_per_frame,
                               uint32_t rate, int not_first, rate_converter& left, rate_converter* right)
{
    int64_t offset = 0;
    // A step backwards or a gap of 200 ms or more restarts the count at the capture time.
    if (input_pts >= t.last_input && input_pts - t.last_input < 200000) {
        t.last_input = input_pts;
        // Duration of the frames produced so far. Dividing by the whole rate gives
        // the same value as n x 10000 / (rate / 100) for rates that are multiples
        // of 100, and no drift for 11025 or 22050 Hz, where rate / 100 truncates.
        offset = rate ? int64_t(t.frames * samples_per_frame * 1000000 / rate) : 0;
        if (!t.started) {
            t.base = input_pts;
            t.started = 1;
        }
    } else {
        t.last_input = input_pts;
        t.base = input_pts;
        t.started = 1;
        t.frames = 0;
    }
    // Counted after the offset is taken, so the first frame gets the base itself. With 1024
    // samples at 48000, the fourth frame gets base + 64000.
    t.frames += 1;
    const int64_t T = t.base + offset;

    if (not_first == 0) {
        const bool nudged = left.step != left.base_rate;
        const bool lagging = T < input_pts;
        const int64_t d = lagging ? input_pts - T : T - input_pts;
        uint32_t& counter = lagging ? t.behind : t.ahead;
        // Two limits keep the rate from flapping: a nudge starts above 35 ms of drift and ends
        // only at 5 ms or less. In between, the current rate stays.
        if (d >= 35001) {
            nudge_pair(left, right, lagging ? nudge_faster : nudge_slower);
            if (!right)
                return T;
        } else if (d >= 5001) {
            if (nudged)
                counter += 1;
        } else if (nudged) {
            if (!right) {
                counter = 0;
                rate_converter_nudge(left, nudge_base);
                return T;
            }
            printf(lagging ? "#%dms\n" : "=%dms\n", int(counter / 2));
            counter = 0;
            nudge_pair(left, right, nudge_base);
        }
    }
    if (right && t.frames % 500 == 1)
        printf("%d=%" PRId64 "ms\n", group, (input_pts - T) / 1000);
    return T;
}
