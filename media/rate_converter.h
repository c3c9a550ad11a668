// The sample-and-hold rate converter of the audio encoders, whose output rate can
// be nudged a little slower or faster to keep encoded audio on the capture clock.
#pragma once

#include <atomic>
#include <cstdint>

struct rate_converter {
    std::atomic<uint32_t> input_rate{48000};
    std::atomic<uint32_t> step{48000};        // output rate in use
    std::atomic<uint32_t> base_rate{48000};   // output rate asked for
    std::atomic<uint32_t> last_sample{0};
    std::atomic<uint32_t> phase{48000};
};

enum rate_nudge : int { nudge_base = 0, nudge_slower = 1, nudge_faster = 2 };

// 0 for either rate means 48000.
void rate_converter_init(rate_converter& c, uint32_t input_rate, uint32_t output_rate);
// Converts `count` samples into `out`, writing at most `room` samples; returns the
// number written. Input that finds no room left is not consumed and is lost.
int rate_converter_convert(rate_converter& c, const int16_t* in, int count, int16_t* out, int room);
void rate_converter_nudge(rate_converter& c, int kind);
uint32_t rate_converter_base_rate(const rate_converter& c);
uint32_t rate_converter_step(const rate_converter& c);
