// Where a client that joins a stream of MPEG-TS over RTP starts: a TS demuxer
// takes its programs from the tables (PAT, then PMT), a decoder needs a key
// picture first, and a demuxer that meets a picture before the tables may guess
// its stream and hand on a picture that needs earlier ones. The TS writer puts the
// tables right in front of each key picture, but the RTP packets (seven TS packets
// each) may part them from it, and at a constant mux rate padding may lie between.
// So while a client waits, the RTP packets from the last PAT on are held; the
// packet that begins a video key picture after them is the join point. The client
// is sent the held packets and that one, the TS packets ahead of the PAT in the
// first of them made null packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class rtp_ts_join {
public:
    // RTP packets held at most: beyond that the hold starts again at the next PAT.
    static constexpr size_t max_held = 256;

    // Feeds the stream's next RTP packet (not RTCP). True when a waiting client
    // starts here: start() then holds what to send it. Without video (video_less)
    // the packet holding a PAT is the join point.
    bool feed(const uint8_t* packet, int length, bool video_less);
    // The packets a client that joins at the last feed is sent, oldest first, the
    // fed packet last; valid until the next feed.
    const std::vector<std::vector<uint8_t>>& start() const { return held_; }
    // Forgets what is held (no client waits).
    void reset() { held_.clear(); }

private:
    std::vector<std::vector<uint8_t>> held_;  // from the packet with the last PAT on
    bool joined_ = false;                     // the last feed was a join point
};

// A stream's join point with the lock that keeps two sending threads from ever
// sharing it.
struct rtp_ts_joiner {
    std::mutex mutex;
    rtp_ts_join join;
};
