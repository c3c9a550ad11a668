// A small MPEG-2 program stream reader for the tests: splits a stream into its
// pack headers, system headers, stream maps and PES packets, and reads the PES
// packets' PTS; anything it cannot place counts as an error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ps_pes {
    uint8_t stream_id = 0;
    int64_t pts = -1;
    std::vector<uint8_t> payload;
};

struct ps_contents {
    int packs = 0;
    int system_headers = 0;
    int maps = 0;
    std::vector<ps_pes> pes;
    int errors = 0;
    std::vector<int64_t> scr;  // SCR base of each pack header
    // What the stream maps announce: stream_type by elementary_stream_id.
    std::map<uint8_t, uint8_t> stream_types;
    // One letter per element in stream order: P pack header, S system header,
    // M stream map, V video PES, A audio PES.
    std::string layout;
};

ps_contents read_program_stream(const std::vector<uint8_t>& stream);

// RTP packets (12-byte headers) to their payloads joined in order.
struct rtp_stream {
    std::vector<uint8_t> payload;
    std::vector<uint16_t> sequence;
    std::vector<uint32_t> timestamps;
    std::vector<bool> markers;
    std::vector<uint32_t> ssrc;
    int bad_headers = 0;
    void add(const uint8_t* packet, size_t length);
};
