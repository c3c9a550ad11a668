// Where a new reader of a live MPEG-TS stream starts. A demuxer takes its programs
// from the tables (PAT, then PMT) and a decoder needs a key picture with its
// parameter sets first; a reader started anywhere else gets pictures it cannot
// decode until the next key picture comes. The TS writer puts the tables right in
// front of each key picture, so the stream is held from the tables in front of the
// last key picture on (with the SDT or other tables sent right before the PAT): a
// new reader is sent that group of pictures at once (the audio of that time with
// it) and then the stream as it comes, continuous per PID.
// The whole group lets a player that reads a span of the stream before it shows
// anything find its streams sooner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class live_ts_start {
public:
    // Bytes held at most (a connection's queue bound: tcp_service.h): a longer
    // group of pictures is let go, and a reader that joins then waits for the
    // tables in front of the next key picture.
    static constexpr size_t max_held = 4u << 20;

    // Feeds the stream's next chunk (whole 188-byte packets). Without video
    // (audio_only) a reader starts at the last tables.
    void feed(const uint8_t* data, size_t length, bool audio_only);
    // What a reader that joins after the last feed is sent first: the stream from
    // the tables in front of the last key picture to the end of the last chunk;
    // empty when there is no such point yet.
    const std::vector<uint8_t>& start() const { return held_; }
    // Forgets what is held (the stream starts again).
    void reset();

private:
    void append(std::vector<uint8_t>& to, bool& open, const uint8_t* packet, size_t length);

    std::vector<uint8_t> held_;       // from the tables in front of the last key picture on
    std::vector<uint8_t> candidate_;  // from the last PAT on, while no picture followed it
    std::vector<uint8_t> run_;        // the other tables since the last packet of another PID
    bool held_open_ = false;
    bool candidate_open_ = false;
};
