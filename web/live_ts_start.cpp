#include "web/live_ts_start.h"

#include "web/live_resume_points.h"

namespace {

constexpr size_t ts_size = 188;

bool is_pat(const uint8_t* p) { return p[0] == 0x47 && (p[1] & 0x40) && (p[1] & 0x1F) == 0 && p[2] == 0; }

// Another table of the service information PIDs (SDT, TDT, ...), not the PAT.
bool is_other_table(const uint8_t* p) { return p[0] == 0x47 && (p[1] & 0x1F) == 0 && p[2] > 0 && p[2] < 0x20; }

// Tables that the writer sends in one run in front of the PAT, kept at most.
constexpr size_t max_run = 8 * ts_size;

// A unit start that begins a video PES (stream ids 0xE0-0xEF): 1 at a key
// picture (random_access_indicator), -1 at any other picture, 0 when none starts.
int video_start(const uint8_t* p)
{
    if (!ts_packet_starts(p, false, false))
        return 0;
    return ts_packet_starts(p, true, false) ? 1 : -1;
}

} // namespace

void live_ts_start::append(std::vector<uint8_t>& to, bool& open, const uint8_t* packet, size_t length)
{
    if (!open)
        return;
    if (to.size() + length > max_held) {
        open = false;
        std::vector<uint8_t>().swap(to);
        return;
    }
    to.insert(to.end(), packet, packet + length);
}

void live_ts_start::feed(const uint8_t* data, size_t length, bool audio_only)
{
    size_t at = 0;
    for (; at + ts_size <= length; at += ts_size) {
        const uint8_t* p = data + at;
        if (is_pat(p)) {
            // The tables sent right before it (the SDT) start with it.
            candidate_.swap(run_);
            run_.clear();
            candidate_open_ = true;
            append(candidate_, candidate_open_, p, ts_size);
            if (audio_only) {
                held_.swap(candidate_);
                held_open_ = true;
                candidate_open_ = false;
            } else {
                append(held_, held_open_, p, ts_size);
            }
            continue;
        }
        if (!is_other_table(p))
            run_.clear();
        else if (run_.size() < max_run)
            run_.insert(run_.end(), p, p + ts_size);
        const int picture = audio_only ? 0 : video_start(p);
        if (picture != 0 && candidate_open_) {
            // The tables stand in front of this picture: a key picture starts a new
            // group, any other leaves the held group as it is.
            if (picture > 0) {
                held_.swap(candidate_);
                held_open_ = true;
            }
            candidate_open_ = false;
            candidate_.clear();
        } else {
            append(candidate_, candidate_open_, p, ts_size);
        }
        append(held_, held_open_, p, ts_size);
    }
    if (at < length) // not whole packets: kept so that the held bytes stay the stream's
        append(held_, held_open_, data + at, length - at);
}

void live_ts_start::reset()
{
    held_.clear();
    candidate_.clear();
    run_.clear();
    held_open_ = candidate_open_ = false;
}
