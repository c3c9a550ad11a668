// Between PCM capture and the audio encoders: pairing of a group's left and right
// blocks by time stamp, the sample-and-hold rate converter whose rate can be
// nudged, and the tracker that gives encoded frames evenly spaced time stamps
// kept near the capture clock.
#pragma once

#include <atomic>
#include <cstdint>

namespace orla { class shared_buffer; }

// Hands completed pairs of PCM blocks of channels 0-7 to push_audio_pair.
void pair_audio_channels(const orla::shared_buffer& block);

// For tests: sees each pair just before push_audio_pair; and empties the lists.
typedef void (*audio_pair_observer)(int group, const orla::shared_buffer& left, const orla::shared_buffer& right);
void set_audio_pair_observer(audio_pair_observer observer);
void reset_audio_pairing();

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
