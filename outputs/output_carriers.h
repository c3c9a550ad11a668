// The plain functions that join the output muxers' byte sinks and the splitters
// to their receivers: the web server's live streams, the output manager's TS and
// RTP fan-out, the HLS store and the TS recorder.
#pragma once

#include <cstdint>

namespace orla { class shared_buffer; }

// MPEG-TS bytes of an HTTP-TS output.
void on_ts_data(int stream, const uint8_t* data, int length);
// RTP packets of a TS-over-RTP output.
void forward_muxer_data(int stream, const uint8_t* packet, int length);
// One FLV header block or tag (flag 3 header block, 1 key video, 0 video, 2 other).
void forward_web_data(int stream, const uint8_t* data, int length, int flag);
// One finished HLS segment.
void forward_stream_event(int stream, const orla::shared_buffer& segment);
// One UDP fragment of a private packet.
void forward_private_packet(int stream, const uint8_t* data, int length);
// One fMP4 unit of the fMP4 splitter (kind 3 init segment, 1 fragment); no output
// of the unit produces fMP4, so nothing reaches it.
void on_fmp4_data(int stream, const uint8_t* data, int length, int kind);

// What the carriers and the RTP sinks hand on, shown to a test or benchmark that
// watches the outputs (the live receivers are called as well).
enum class carrier_unit { ts_chunk, rtp_ts_packet, flv_unit, hls_segment, rtsp_video, rtsp_audio };
struct carrier_event {
    carrier_unit unit;
    int stream;
    const uint8_t* data;
    int length;
    int flag;              // FLV unit flag; HLS segment: 1 when it starts a new muxer's stream
    uint32_t duration_ms;  // HLS segment
    uint64_t sequence;     // HLS segment
};
using carrier_tap = void (*)(const carrier_event& event);
// Installs the watcher (null removes it). Install it while no output writes.
void set_carrier_tap(carrier_tap tap);
// Shows an event to the watcher, if one is installed.
void tap_carrier(carrier_unit unit, int stream, const uint8_t* data, int length, int flag = 0,
                 uint32_t duration_ms = 0, uint64_t sequence = 0);
