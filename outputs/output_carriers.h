// The plain functions that join the output muxers' byte sinks and the splitters
// to their receivers: the web server's live streams, the output manager's TS and
// RTP fan-out, the RTSP clients, the HLS store and the TS recorder.
#pragma once

#include <cstdint>
#include <vector>

#include "core/shared_buffer.h"
#include "outputs/fmp4_unit_kind.h"

// MPEG-TS bytes of an HTTP-TS output: to the live streams, the TS fan-out and the
// TS recorder (on_ts_live, then on_ts_chunk).
void on_ts_data(int stream, const uint8_t* data, int length);
// The two ways of those bytes, for a muxer that feeds them apart: the live streams
// take whole TS packets as soon as they are made, so that a picture reaches a client
// without waiting for later bytes; the TS fan-out (UDP datagrams, SRT, TS over RTP)
// and the TS recorder take the output's chunks of whole packets.
void on_ts_live(int stream, const uint8_t* data, int length);
void on_ts_chunk(int stream, const uint8_t* data, int length);
// RTP packets of a TS-over-RTP output.
void forward_muxer_data(int stream, const uint8_t* packet, int length);
// One FLV header block or tag (flag 3 header block, 1 key video, 0 video, 2 other).
void forward_web_data(int stream, const uint8_t* data, int length, int flag);
// One finished HLS segment.
void forward_stream_event(int stream, const orla::shared_buffer& segment);
// RTP and RTCP packets of an RTSP video (video 1) or audio (video 0) output.
void forward_rtsp_packet(int stream, int video, const uint8_t* packet, int length);
// One UDP fragment of a private packet.
void forward_private_packet(int stream, const uint8_t* data, int length);
// One fMP4 unit of the fMP4 splitter (kind 3 init segment, 1 fragment); no output
// of the unit produces fMP4, so nothing reaches it.
void on_fmp4_data(int stream, const uint8_t* data, int length, fmp4_unit_kind kind);

// What the carriers and the RTP sinks hand on, shown to a test or benchmark that
// watches the outputs (the live receivers are called as well).
enum class carrier_unit { ts_chunk, rtp_ts_packet, flv_unit, hls_segment, rtsp_video, rtsp_audio, ts_live };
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

// While one exists on a thread, what the carriers above would hand on from that
// thread is kept in order (its bytes copied) and handed on when it ends. A muxer
// slot makes one before it takes its lock, so that the bytes its muxer makes reach
// the live streams, UDP, SRT, the TS-over-RTP output and the RTSP clients only
// after the lock is released: no socket is written, and no other slot's lock taken,
// while a slot's lock is held. The TS recorder's queue still takes its bytes at
// once, in order with the recording cuts that the slot makes under its lock. Holds
// nest: what an inner one keeps goes on to the outer one when it ends.
class carrier_hold {
public:
    carrier_hold();
    ~carrier_hold();
    carrier_hold(const carrier_hold&) = delete;
    carrier_hold& operator=(const carrier_hold&) = delete;

    // Keeps a unit for the innermost hold of this thread; false when there is none.
    static bool keep(carrier_unit unit, int stream, const uint8_t* data, int length, int flag = 0);
    static bool keep_segment(int stream, const orla::shared_buffer& segment);

private:
    struct kept {
        carrier_unit unit;
        int stream;
        size_t offset;  // in bytes_
        int length;
        int flag;       // FLV unit flag; HLS segment: its index in segments_
    };
    carrier_hold* outer_;
    std::vector<uint8_t> bytes_;
    std::vector<kept> units_;
    std::vector<orla::shared_buffer> segments_;
};
