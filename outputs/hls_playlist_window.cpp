/*
 * Keeps the numbered list of a live playlist's segments and renders it as text. Segments enter
 * through add and leave through drop_oldest alone, which moves both sequence numbers along, so the
 * rendered numbering always matches the list. A segment that fits is appended without removing
 * any, so the caller bounds the list with keep_newest.
 */
#include "outputs/hls_playlist_window.h"

#include <algorithm>
#include <cstdio>

// Widened to 64 bits so that adding 500 cannot wrap; 1499 ms gives 1, 1500 ms gives 2.
uint32_t hls_rounded_s(uint32_t duration_ms) { return uint32_t((uint64_t(duration_ms) + 500) / 1000); }

size_t hls_playlist_window::add(uint32_t duration_ms, bool discontinuity, uint32_t maker_target_s)
{
    // At least 1, because a target of 0 means not chosen yet.
    const uint32_t needed = std::max<uint32_t>({maker_target_s, hls_rounded_s(duration_ms), 1});
    size_t left = 0;
    // RFC 8216 forbids changing the target of a playlist, and a segment longer than
    // it: a new playlist begins, its first segment after a discontinuity.
    const bool too_long = target_s_ != 0 && hls_rounded_s(duration_ms) > target_s_;
    // A larger maker target counts only where a new stream begins; within a stream the playlist
    // keeps its target.
    const bool maker_needs_more = target_s_ != 0 && discontinuity && maker_target_s > target_s_;
    if (too_long || maker_needs_more) {
        left = segments_.size();
        // With 7 to 9 listed, this leaves the media sequence at 10, the number the new segment
        // takes below.
        while (!segments_.empty())
            drop_oldest();
        target_s_ = 0;
        discontinuity = true;
    }
    if (target_s_ == 0)
        target_s_ = needed;
    segments_.push_back({next_number_++, duration_ms, discontinuity});
    return left;
}

void hls_playlist_window::drop_oldest()
{
    if (segments_.empty())
        return;
    // The count takes over the departing tag, so the segments still listed keep their timeline.
    if (segments_.front().discontinuity)
        ++discontinuity_sequence_;
    segments_.pop_front();
    ++media_sequence_;
}

void hls_playlist_window::keep_newest(size_t count)
{
    while (segments_.size() > count)
        drop_oldest();
}

int64_t hls_playlist_window::newest_timeline() const
{
    int64_t timeline = discontinuity_sequence_;
    for (const hls_listed_segment& listed : segments_)
        timeline += listed.discontinuity ? 1 : 0;
    return timeline;
}

void hls_playlist_window::resume_at(int64_t number, int64_t discontinuity_sequence)
{
    if (!segments_.empty())
        return;
    // Equal because the next segment added will also be the first one listed.
    next_number_ = media_sequence_ = number;
    discontinuity_sequence_ = discontinuity_sequence;
}

std::string hls_playlist_window::text(const std::function<std::string(int64_t)>& uri) const
{
    if (segments_.empty())
        return std::string();
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(media_sequence_) +
                       "\n#EXT-X-TARGETDURATION:" + std::to_string(target_s_) + "\n";
    if (discontinuity_sequence_ > 0)
        text += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(discontinuity_sequence_) + "\n";
    char duration[32];
    for (const hls_listed_segment& s : segments_) {
        if (s.discontinuity)
            text += "#EXT-X-DISCONTINUITY\n";
        // Integer arithmetic keeps the decimal point whatever the locale: 6040 ms gives 6.040.
        snprintf(duration, sizeof duration, "%u.%03u", s.duration_ms / 1000, s.duration_ms % 1000);
        text += std::string("#EXTINF:") + duration + ",\n" + uri(s.number) + "\n";
    }
    return text;
}
