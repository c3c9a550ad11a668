/*
 * Moves segments from the live list to the retired list and then out, rebuilding the playlist text
 * after each addition. A retired segment is no longer listed but can still be fetched by a client
 * holding an older playlist. The live list and the window must change together, since the text
 * pairs them by position. One mutex covers both lists, the window and the text.
 */
#include "web/hls_store.h"

#include <algorithm>
#include <cstdio>
#include <vector>

hls_playlist::hls_playlist(int index) : index_(index) {}

void hls_playlist::drop_oldest_live()
{
    window_.drop_oldest();
    live_.pop_front();
}

void hls_playlist::retire_oldest_live()
{
    retired_.push_back(live_.front());
    drop_oldest_live();
}

void hls_playlist::add_segment(const orla::shared_buffer& segment, const hls_limits& limits)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The maker's target, else the split time and a second.
    const uint32_t maker_target = segment.aux[2] ? segment.aux[2] : limits.splitter_time + 1;
    // The window has already let these segments go, so only the list is popped here;
    // retire_oldest_live would drop from the window a second time.
    for (size_t left = window_.add(segment.aux[0], segment.aux[1] != 0, maker_target); left > 0; --left) {
        retired_.push_back(live_.front());
        live_.pop_front();
    }
    live_.push_back(segment);
    while (live_.size() > limits.buffer_number)
        retire_oldest_live();
    while (retired_.size() > limits.buffer_number)
        retired_.pop_front();
    if (limits.free_mb < 80) {
        printf("memory free:%d\n", limits.free_mb);
        // Retired segments go first; a live one is given up only when none are retired and free
        // memory is under 50 MB.
        if (!retired_.empty()) {
            retired_.clear();
        } else if (limits.free_mb < 50 && !live_.empty()) {
            drop_oldest_live();
        }
    }
    rebuild_playlist();
}

// Each listed segment is named by its segment sequence number (its pts).
void hls_playlist::rebuild_playlist()
{
    std::vector<int64_t> sequences;
    for (const auto& s : live_)
        sequences.push_back(s.pts);
    // Window numbers become list positions by subtracting the first: with first 104, number 105
    // names the second live segment.
    const int64_t first = window_.segments().empty() ? 0 : window_.segments().front().number;
    playlist_ = window_.text([&](int64_t number) {
        return std::to_string(index_) + "_" + std::to_string(sequences[size_t(number - first)]) + ".ts";
    });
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
