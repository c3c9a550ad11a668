#include "outputs/rtp_ts_join.h"

#include <cstring>

#include "outputs/rtp_key_picture.h"

namespace {

constexpr int ts_packet_size = 188;

bool is_pat(const uint8_t* ts) { return (ts[1] & 0x40) && (ts[1] & 0x1F) == 0 && ts[2] == 0; }

// A unit start that begins a video PES (stream id 0xE0-0xEF).
bool starts_video(const uint8_t* ts)
{
    if (!(ts[1] & 0x40) || !(ts[3] & 0x10))
        return false;
    const int at = ts[3] & 0x20 ? 5 + ts[4] : 4;
    return at + 4 <= ts_packet_size && ts[at] == 0 && ts[at + 1] == 0 && ts[at + 2] == 1 &&
           (ts[at + 3] & 0xF0) == 0xE0;
}

// Its adaptation field sets random_access_indicator: a key picture.
bool random_access(const uint8_t* ts) { return (ts[3] & 0x20) && ts[4] > 0 && (ts[5] & 0x40); }

void make_null(uint8_t* ts)
{
    ts[0] = 0x47;
    ts[1] = 0x1F;
    ts[2] = 0xFF;
    ts[3] = 0x10;
    memset(ts + 4, 0xFF, ts_packet_size - 4);
}

} // namespace

bool rtp_ts_join::feed(const uint8_t* packet, int length, bool video_less)
{
    if (joined_) {
        held_.clear();
        joined_ = false;
    }
    const int full_length = length;
    const int at = rtp_payload_offset(packet, &length);
    if (at < 0)
        return false;
    bool tables = !held_.empty();  // a PAT came in a held packet
    bool held_here = false;        // this packet is held already (from its PAT on)
    for (int ts = at; ts + ts_packet_size <= length; ts += ts_packet_size) {
        const uint8_t* p = packet + ts;
        if (p[0] != 0x47)
            break;
        if (is_pat(p)) {
            held_.clear();
            held_.emplace_back(packet, packet + full_length);
            for (int before = at; before < ts; before += ts_packet_size)
                make_null(held_.back().data() + before);
            held_here = tables = true;
            if (video_less)
                return joined_ = true;
        } else if (tables && starts_video(p)) {
            if (random_access(p)) {
                if (!held_here)
                    held_.emplace_back(packet, packet + full_length);
                return joined_ = true;
            }
            // A picture that needs earlier ones would reach the client first:
            // start again at the next PAT.
            held_.clear();
            held_here = tables = false;
        }
    }
    if (tables && !held_here) {
        if (held_.size() >= max_held)
            held_.clear();
        else
            held_.emplace_back(packet, packet + full_length);
    }
    return false;
}
