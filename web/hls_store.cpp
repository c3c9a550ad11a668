#include "web/hls_store.h"

#include <cstdio>

hls_playlist::hls_playlist(int index) : index_(index) {}

void hls_playlist::retire_oldest_live()
{
    retired_.push_back(live_.front());
    live_.pop_front();
    ++media_sequence_;
}

void hls_playlist::add_segment(const orla::shared_buffer& segment, const hls_limits& limits)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    live_.push_back(segment);
    if (live_.size() > limits.buffer_number)
        retire_oldest_live();
    if (retired_.size() > limits.buffer_number)
        retired_.pop_front();
    if (limits.free_mb < 80) {
        printf("memory free:%d\n", limits.free_mb);
        if (!retired_.empty()) {
            retired_.clear();
        } else if (limits.free_mb < 50 && !live_.empty()) {
            live_.pop_front();
            ++media_sequence_;
        }
    }
    rebuild_playlist(limits.splitter_time);
}

void hls_playlist::rebuild_playlist(uint32_t splitter_time)
{
    std::string text = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(media_sequence_) +
                       "\n#EXT-X-TARGETDURATION:" + std::to_string(uint64_t(splitter_time) + 1) + "\n";
    for (const auto& s : live_) {
        text += "#EXTINF:" + std::to_string(s.aux[0] / 1000) + ",\n" + std::to_string(index_) + "_" +
                std::to_string(s.pts) + ".ts\n";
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
