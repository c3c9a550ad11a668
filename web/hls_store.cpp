#include "web/hls_store.h"

#include <algorithm>
#include <cstdio>

hls_playlist::hls_playlist(int index) : index_(index) {}

void hls_playlist::drop_oldest_live()
{
    if (live_.front().aux[1])
        ++discontinuity_sequence_;
    live_.pop_front();
    ++media_sequence_;
}

void hls_playlist::retire_oldest_live()
{
    retired_.push_back(live_.front());
    drop_oldest_live();
}

void hls_playlist::add_segment(const orla::shared_buffer& segment, const hls_limits& limits)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    live_.push_back(segment);
    // The maker's target, else the split time and a second, or the first segment
    // rounded to the nearest second when that is longer.
    if (target_s_ == 0)
        target_s_ = segment.aux[2] ? segment.aux[2]
                                   : std::max<uint32_t>(limits.splitter_time + 1, (segment.aux[0] + 500) / 1000);
    if (live_.size() > limits.buffer_number)
        retire_oldest_live();
    if (retired_.size() > limits.buffer_number)
        retired_.pop_front();
    if (limits.free_mb < 80) {
        printf("memory free:%d\n", limits.free_mb);
        if (!retired_.empty()) {
            retired_.clear();
        } else if (limits.free_mb < 50 && !live_.empty()) {
            drop_oldest_live();
        }
    }
    rebuild_playlist();
}

// RFC 8216: version 3 for decimal durations; one target duration for the life of
// the playlist, which the segments' maker keeps every segment within.
void hls_playlist::rebuild_playlist()
{
    const uint64_t target = target_s_;
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(media_sequence_) +
                       "\n#EXT-X-TARGETDURATION:" + std::to_string(target) + "\n";
    if (discontinuity_sequence_ > 0)
        text += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(discontinuity_sequence_) + "\n";
    char duration[32];
    for (const auto& s : live_) {
        if (s.aux[1])
            text += "#EXT-X-DISCONTINUITY\n";
        snprintf(duration, sizeof duration, "%u.%03u", s.aux[0] / 1000, s.aux[0] % 1000);
        text += std::string("#EXTINF:") + duration + ",\n" + std::to_string(index_) + "_" + std::to_string(s.pts) +
                ".ts\n";
    }
    playlist_ = std::move(text);
}

std::string hls_playlist::playlist() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return playlist_;
}

bool hls_playlist::find_segment(int64_t sequence, orla::shared_buffer& out) const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto* list : {&live_, &retired_}) {
        for (const auto& s : *list) {
            if (s.pts == sequence) {
                out = s;
                return true;
            }
        }
    }
    return false;
}
