/*
 * Gathers each stream's muxed bytes in a ring of its own and, at a cut, sends all of them as one
 * segment through forward_stream_event. Writes with data only fill the ring. A new muxer's stream
 * has to be announced with ts_chunker_mark_discontinuity before its first write, because that call
 * empties the ring as well as setting the flag for the next segment.
 */
#include "outputs/ts_chunker.h"

#include "core/byte_ring.h"
#include "core/shared_buffer.h"
#include "outputs/output_carriers.h"

namespace {

constexpr int stream_count = 16;

struct ts_chunk_state {
    circular_buffer ring{circular_buffer::default_capacity};
    uint64_t sequence = 0;  // never reset
    bool discontinuity = false;  // the next segment starts a new muxer's stream
    bool had_muxer = false;      // a muxer has written this stream before
};

ts_chunk_state* states()
{
    static ts_chunk_state* all = [] {
        auto* s = new ts_chunk_state[stream_count];
        for (int i = 0; i < stream_count; ++i)
            s[i].ring.reset();
        return s;
    }();
    return all;
}

void cut(int stream, uint32_t duration_ms, uint32_t target_s)
{
    ts_chunk_state& s = states()[stream];
    unsigned size = s.ring.size();
    orla::shared_buffer segment;
    // On failure the sequence number and the discontinuity flag stay as they are, so the next
    // segment that goes out carries them.
    if (!segment.buf->reserve(size)) {
        // reserve printed its message; the segment's bytes are dropped with it
        s.ring.skip(size);
        return;
    }
    if (size)
        s.ring.read(segment.buf->data, size);
    segment.aux[0] = duration_ms;
    segment.aux[1] = s.discontinuity ? 1 : 0;
    segment.aux[2] = target_s;
    s.discontinuity = false;
    segment.pts = int64_t(s.sequence++);
    forward_stream_event(stream, segment);
}

} // namespace

int ts_chunker_write(int stream, const uint8_t* data, int length)
{
    if (stream < 0 || stream >= stream_count)
        return 0;
    // Null data asks for a cut, and length is then the segment's duration in milliseconds.
    if (!data) {
        cut(stream, uint32_t(length), 0);
        return 0;
    }
    if (length <= 0)
        return 0;
    circular_buffer& ring = states()[stream].ring;
    if (ring.write(data, size_t(length)) != 0) {
        ring.double_buffer();
        ring.write(data, size_t(length));
    }
    return 0;
}

void ts_chunker_cut(int stream, uint32_t duration_ms, uint32_t target_s)
{
    if (stream >= 0 && stream < stream_count)
        cut(stream, duration_ms, target_s);
}

uint32_t hls_target_duration_s(uint32_t split_s, uint32_t gop_frames, uint32_t fps)
{
    const uint64_t split_us = uint64_t(split_s ? split_s : 1) * 1000000;
    uint64_t segment_us = split_us;
    // Rounds the split time up to whole GOPs: split 3 s with 50 frames at 25 fps gives 2 s GOPs, a
    // 4 s segment and a result of 5.
    if (gop_frames > 0 && fps > 0) {
        const uint64_t gop_us = uint64_t(gop_frames) * 1000000 / fps;
        if (gop_us > 0)
            segment_us = (split_us + gop_us - 1) / gop_us * gop_us;
    }
    return uint32_t((segment_us + 999999) / 1000000) + 1;
}

void ts_chunker_mark_discontinuity(int stream)
{
    if (stream < 0 || stream >= stream_count)
        return;
    ts_chunk_state& s = states()[stream];
    // What an earlier muxer left uncut (after a failed write) is no whole segment.
    s.ring.reset();
    // A stream's first muxer continues nothing, so only later ones are flagged.
    s.discontinuity = s.had_muxer;
    s.had_muxer = true;
}

void ts_chunker_reset_all()
{
    for (int i = 0; i < stream_count; ++i)
        states()[i].ring.reset();
}

void ts_chunker_reset_group(int group)
{
    if (group < 0 || group > 3)
        return;
    for (int i = 0; i < 4; ++i)
        states()[4 * group + i].ring.reset();
}
