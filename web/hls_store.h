// The HLS playlist store of one stream: the finished MPEG-TS segments that the
// segment aggregator hands over (shared, never copied), the playlist text built
// from them, and the look-up of a segment by its sequence number.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "core/shared_buffer.h"
#include "outputs/hls_playlist_window.h"

// The limits one add_segment works with (settings and free memory, read by the caller).
struct hls_limits {
    uint32_t buffer_number = 3;   // segments kept per list (hls_buffer_number)
    uint32_t splitter_time = 3;   // segment length in seconds (hls_splitter_time)
    int free_mb = 1024;           // free memory in megabytes
};

class hls_playlist {
public:
    explicit hls_playlist(int index);

    // Adds one finished segment: its bytes are the segment, aux[0] its duration in
    // ms, aux[1] nonzero when it starts a new stream (a discontinuity), aux[2] the
    // target duration its maker keeps segments within (s; 0 none), pts its
    // sequence number. A segment that does not fit the playlist's target starts a
    // new playlist (hls_playlist_window); the segments that leave stay retired.
    void add_segment(const orla::shared_buffer& segment, const hls_limits& limits);
    // The current playlist text; empty before the first segment.
    std::string playlist() const;
    // The segment with that sequence number, live or retired; false when gone.
    bool find_segment(int64_t sequence, orla::shared_buffer& out) const;

private:
    void rebuild_playlist();
    void retire_oldest_live();
    void drop_oldest_live();

    mutable std::recursive_mutex mutex_;
    // The live segments, in the order and number of the window's listed ones.
    std::list<orla::shared_buffer> live_;
    std::list<orla::shared_buffer> retired_;
    const int index_;
    // What the playlist lists; its media sequence starts at 101.
    hls_playlist_window window_{101};
    std::string playlist_;
};
