#include "media/audio_pairing.h"

#include "core/shared_buffer.h"
#include "media/audio_encoder.h"

#include <cinttypes>
#include <cstdio>
#include <deque>

namespace {

struct pairing_entry {
    int group = 0;
    std::deque<orla::shared_buffer> lists[2];
};

pairing_entry* pairing_table()
{
    static pairing_entry table[4];
    return table;
}

bool holds_data(const orla::shared_buffer& b) { return b.buf->size != 0; }

audio_pair_observer pair_observer = nullptr;

void hand_pair(int group, const orla::shared_buffer& left, const orla::shared_buffer& right)
{
    if (pair_observer)
        pair_observer(group, left, right);
    push_audio_pair(group, left, right);
}

// Removes blocks from the front of `list` up to and including the first with
// time stamp `pts`; returns that block.
orla::shared_buffer take_through(std::deque<orla::shared_buffer>& list, int64_t pts)
{
    while (!list.empty()) {
        orla::shared_buffer b = list.front();
        list.pop_front();
        if (b.pts == pts)
            return b;
    }
    return orla::shared_buffer();
}

} // namespace

void pair_audio_channels(const orla::shared_buffer& block)
{
    if (block.channel < 0 || block.channel > 7)
        return;
    const int g = block.channel / 2;
    const int side = block.channel % 2;
    pairing_entry& e = pairing_table()[g];
    e.group = g;
    auto& own = e.lists[side];
    auto& other = e.lists[1 - side];
    own.push_back(block);

    if (other.empty()) {
        // One side alone: after three waiting blocks the oldest goes out as both sides.
        if (own.size() > 3) {
            orla::shared_buffer oldest = own.front();
            own.pop_front();
            if (holds_data(oldest))
                hand_pair(g, oldest, oldest);
        }
        return;
    }

    bool found = false;
    int64_t match = 0;
    for (const auto& o : other) {
        for (const auto& b : own) {
            if (b.pts == o.pts) {
                found = true;
                match = o.pts;
                break;
            }
        }
        if (found)
            break;
    }
    if (!found) {
        if (own.size() > 5)
            own.pop_front();
        return;
    }
    orla::shared_buffer left = take_through(e.lists[0], match);
    orla::shared_buffer right = take_through(e.lists[1], match);
    if (holds_data(left) && holds_data(right))
        hand_pair(g, left, right);
}

void set_audio_pair_observer(audio_pair_observer observer) { pair_observer = observer; }

void reset_audio_pairing()
{
    for (int g = 0; g < 4; ++g) {
        pairing_table()[g].lists[0].clear();
        pairing_table()[g].lists[1].clear();
    }
}

void rate_converter_init(rate_converter& c, uint32_t input_rate, uint32_t output_rate)
{
    if (input_rate == 0)
        input_rate = 48000;
    if (output_rate == 0)
        output_rate = 48000;
    c.input_rate = input_rate;
    c.step = output_rate;
    c.base_rate = output_rate;
    c.phase = output_rate;
    c.last_sample = 0;
}

int rate_converter_convert(rate_converter& c, const int16_t* in, int count, int16_t* out, int room)
{
    const uint32_t s = c.step;
    const uint32_t i = c.input_rate;
    uint32_t p = c.phase;
    int16_t last = int16_t(uint16_t(c.last_sample.load()));
    int used = 0;
    int written = 0;
    while (true) {
        if (p >= s && used < count) {
            last = in[used++];
            p -= s;
        } else if (used >= count || written >= room) {
            break;
        } else {
            out[written++] = last;
            p += i;
        }
    }
    c.phase = p;
    c.last_sample = uint32_t(uint16_t(last));
    return written;
}

void rate_converter_nudge(rate_converter& c, int kind)
{
    const uint32_t base = c.base_rate;
    const uint32_t amount = base == 8000 ? 2 : 100;
    if (kind == nudge_base)
        c.step = base;
    else if (kind == nudge_slower)
        c.step = base - amount;
    else if (kind == nudge_faster)
        c.step = base + amount;
}

uint32_t rate_converter_base_rate(const rate_converter& c) { return c.base_rate; }
uint32_t rate_converter_step(const rate_converter& c) { return c.step; }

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
    t.frames += 1;
    const int64_t T = t.base + offset;

    if (not_first == 0) {
        const bool nudged = left.step != left.base_rate;
        const bool lagging = T < input_pts;
        const int64_t d = lagging ? input_pts - T : T - input_pts;
        uint32_t& counter = lagging ? t.behind : t.ahead;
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
