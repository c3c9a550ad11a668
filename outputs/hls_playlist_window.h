// The sliding window of a live HLS media playlist (RFC 8216), shared by the playlist
// that the unit serves and the one it uploads: which segments are listed, their
// media sequence and discontinuity numbering, the target duration, and the text.
// One rule keeps every listed segment's rounded duration within the target: the
// target never changes inside a playlist, so a segment that would not fit (a longer
// GOP or a lower frame rate after a restart) starts a new playlist instead.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

// One segment listed in a playlist: its media sequence number, real duration and
// whether a discontinuity comes before it.
struct hls_listed_segment {
    int64_t number = 0;
    uint32_t duration_ms = 0;
    bool discontinuity = false;
};

// A segment's duration rounded to the nearest second, as RFC 8216 4.3.3.1 compares
// it with the target duration.
uint32_t hls_rounded_s(uint32_t duration_ms);

class hls_playlist_window {
public:
    // A window whose first segment will carry media sequence number first_number.
    explicit hls_playlist_window(int64_t first_number = 0) : next_number_(first_number), media_sequence_(first_number)
    {
    }

    // Appends the next segment (it takes next_number()). maker_target_s is the target
    // its maker keeps segments within (0: none). The playlist's target is set by its
    // first segment, as the larger of that target and the segment's rounded length.
    // A segment that does not fit the target, or starts a new stream whose maker
    // needs a longer one, starts a new playlist: every listed segment leaves at once
    // (the numbers go on), the target is chosen again and a discontinuity comes
    // before the segment. Returns how many listed segments left.
    size_t add(uint32_t duration_ms, bool discontinuity, uint32_t maker_target_s);
    // Removes the oldest listed segment (none: nothing).
    void drop_oldest();
    // Removes the oldest segments until at most count are listed.
    void keep_newest(size_t count);

    const std::deque<hls_listed_segment>& segments() const { return segments_; }
    int64_t next_number() const { return next_number_; }
    int64_t discontinuity_sequence() const { return discontinuity_sequence_; }
    // The discontinuity sequence number of the newest listed segment (the timeline
    // it belongs to): the playlist's sequence plus the discontinuities listed. With
    // nothing listed, the playlist's sequence.
    int64_t newest_timeline() const;
    uint32_t target_s() const { return target_s_; }
    // Goes on from number and discontinuity sequence (the numbering of an earlier
    // run); only while nothing is listed.
    void resume_at(int64_t number, int64_t discontinuity_sequence);

    // The playlist: version 3 (decimal durations), the media sequence of its first
    // segment, the target and the discontinuities that have left it; uri(n) names
    // segment n. Empty while nothing is listed.
    std::string text(const std::function<std::string(int64_t)>& uri) const;

private:
    std::deque<hls_listed_segment> segments_;
    int64_t next_number_ = 0;
    int64_t media_sequence_ = 0;
    int64_t discontinuity_sequence_ = 0;
    uint32_t target_s_ = 0;
};
