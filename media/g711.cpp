/*
 * Turns captured 16-bit PCM into G.711 frames. Each call resamples its input, appends it to the
 * group's ring and then drains the ring in whole blocks, which are stamped, coded and emitted; a
 * remainder shorter than a block waits for the next call. The init sets the converter's rates, so
 * it has to come before the first encode.
 */
#include "media/g711.h"

#include "core/byte_ring.h"
#include "core/settings.h"
#include "media/audio_emit.h"
#include "media/rate_converter.h"
#include "media/timestamp_tracker.h"

#include <vector>

namespace {

struct g711_channel {
    rate_converter converter;
    circular_buffer ring;
    timestamp_tracker tracker;
};

// The mask keeps the index in bounds but would turn group 4 into group 0, so callers check
// valid_group first.
g711_channel& channel_of(int group)
{
    static g711_channel channels[4];
    return channels[group & 3];
}

bool valid_group(int group) { return group >= 0 && group < 4; }

constexpr int converted_room = 16384;

} // namespace

void g711_channel_init(int group, unsigned capture_rate, unsigned encoder_rate)
{
    if (!valid_group(group))
        return;
    g711_channel& c = channel_of(group);
    const unsigned out_rate = uint32_t(g_group_config[group].rtsp_g711_8k) ? 8000 : encoder_rate;
    rate_converter_init(c.converter, capture_rate, out_rate);
    // Samples left over at the old rate must not be coded as if they had the new one.
    c.ring.reset();
}

void encode_g711_audio(int group, const int16_t* samples, int byte_length, int64_t capture_pts)
{
    if (!valid_group(group) || byte_length <= 0)
        return;
    g711_channel& c = channel_of(group);
    // One buffer serves all groups, so two calls must not overlap.
    static int16_t converted[converted_room];
    const int n = rate_converter_convert(c.converter, samples, byte_length / 2, converted, converted_room);
    c.ring.write(converted, size_t(n) * 2);

    const uint32_t rate = rate_converter_base_rate(c.converter);
    // A block is 20 ms: rate / 50 whole samples. For a rate that is not a multiple
    // of 50 the byte count stays even, so blocks never split a sample.
    const uint32_t block_samples = rate / 50;
    // At 8000 Hz a block is 160 samples: 320 bytes leave the ring and 160 coded bytes go out.
    const uint32_t block_bytes = block_samples * 2;
    // With a rate below 50 the block would be empty and the loop below would never find the ring
    // too short to go on.
    if (block_samples == 0)
        return;
    std::vector<int16_t> pcm(block_samples);
    std::vector<uint8_t> coded(block_samples);
    // not_first is 0 for the first block of a call only; later blocks share its capture_pts.
    for (int not_first = 0;; not_first = 1) {
        if (c.ring.size() < block_bytes)
            return;
        const int64_t pts = timestamp_tracker_next(c.tracker, group, capture_pts, block_samples, rate, not_first,
                                                   c.converter, nullptr);
        if (c.ring.read(pcm.data(), block_bytes) != 0)
            return;
        if (uint32_t(g_group_config[group].rtsp_g711_mu))
            pcm_to_ulaw(pcm.data(), int(block_bytes), coded.data());
        else
            pcm_to_alaw(pcm.data(), int(block_bytes), coded.data());
        emit_g711_frame(group, coded.data(), int(block_samples), pts, int(rate));
    }
}
