// What the outputs layer takes from the layers around it, registered by the
// composition root at start-up: the live-stream receivers above it that take the
// muxed bytes (the web server's HTTP-TS, HTTP-FLV, HLS and fMP4 clients) and the
// Opus header that the group's audio encoder knows.
#pragma once

#include <cstdint>
#include <functional>

#include "outputs/fmp4_unit_kind.h"

namespace orla { class shared_buffer; }

struct live_stream_sinks {
    std::function<void(int stream, const uint8_t* data, int length)> ts;
    // flag: 3 header block, 1 key video tag, 0 video tag, 2 other
    std::function<void(int stream, const uint8_t* data, int length, int flag)> flv;
    std::function<void(int stream, const orla::shared_buffer& segment)> hls_segment;
    std::function<void(int stream, const uint8_t* data, int length, fmp4_unit_kind kind)> fmp4;
};
void set_live_stream_sinks(live_stream_sinks sinks);

// Writes group g's Opus identification header into buffer (length: its room, then
// the bytes written); returns the length, or -1 when there is none.
using opus_header_source = std::function<int(int group, uint8_t* buffer, int* length)>;
void set_opus_header_source(opus_header_source source);
int group_opus_header(int group, uint8_t* buffer, int* length);
