/*
 * Queues PCM blocks by group and side until a left and a right block share a time stamp, then
 * passes the two on together. Each arriving block triggers at most one hand-over, so the queues
 * advance only as blocks come in. A side whose partner queue is empty is eventually sent as both
 * channels.
 */
#include "media/audio_pairing.h"

#include "core/shared_buffer.h"
#include "media/audio_encoder.h"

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

// Empty blocks still queue and match by time stamp; they are only kept from being handed on.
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
    // Channel 5 gives group 2, side 1, the right list.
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
        // The sixth unmatched block pushes out the oldest of its own side; the other list stays as
        // it is.
        if (own.size() > 5)
            own.pop_front();
        return;
    }
    // With left 10, 20, 30 and right 20, the match is 20: left 10 is discarded and 30 keeps
    // waiting.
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
