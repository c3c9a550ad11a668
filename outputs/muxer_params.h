// The parameters of one output of one stream: which container and byte sink it
// uses (its output kind), the stream's video and audio settings and the TS identifiers,
// built from the settings when the stream's outputs start.
#pragma once

#include "core/media_words.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class output_continuity;

struct muxer_params {
    int32_t enable = 0;
    int32_t id = 0;  // stream id, 4 x group + stream
    output_kind output = output_http_ts;
    payload_type video_codec = payload_type(0); // the stream's stored venc_codec
    // 0 AAC-LC, 1 HE-AAC, 2 HE-AAC v2, 4 MP3, 6 MP2, 7 AC-3, 8 A-law, 9 mu-law, 10 Opus
    int32_t audio_codec = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t frame_rate = 0;
    int32_t bit_rate = 0;  // bit/s
    int32_t audio_enable = 0;
    int32_t sample_rate = 0;
    int32_t channels = 0;
    int32_t audio_bit_rate = 0;
    int32_t audio_only = 0;
    int32_t ts_mux_rate = 0;     // kbit/s, 0 for variable rate
    int32_t ts_chunk_bytes = 0;  // whole 188-byte packets per HTTP-TS write
    int32_t ts_video_pid = 0;
    int32_t ts_audio_pid = 0;
    std::vector<uint8_t> video_extradata;
    std::vector<uint8_t> audio_extradata;
    std::string url;
    uint32_t ts_transport_stream_id = 0;
    uint32_t ts_original_network_id = 0;
    uint32_t ts_pmt_start_pid = 0;
    uint32_t ts_start_pid = 0;
    uint32_t ts_tables_version = 0;
    uint32_t ts_rc_mode = 0;
    uint32_t ts_tdt_enable = 0;
    uint32_t ts_service_id = 0;
    uint32_t ts_system_b = 0;
    std::string service_name;
    std::string service_provider;
    int32_t srt_latency = 0;
    int32_t srt_max_bandwidth = 0;
    // The push kinds' network I/O gives up once this flag is clear (the push
    // worker's run has stopped); null: never.
    std::shared_ptr<const std::atomic<bool>> running;
    // The capture time (microseconds) of the unit that opens the muxer; the RTP
    // muxers count their time stamps from a second before it. 0: unknown.
    int64_t start_pts_us = 0;
    // What the output's muxers carry over to their successors (kept by the output's
    // slot, which outlives them); null: each muxer starts its stream afresh.
    output_continuity* continuity = nullptr;
};

// Whether input group g carries audio: its capture rate is set, or, on the board
// without the FPGA input, groups 2 and 3 take their audio from aenc_input 1.
bool group_has_audio(int group);

// The base record of stream (group, stream) from the settings: every field but the
// per-output ones (enable = http_ts_enable, kind 0, empty url and extradata).
muxer_params muxer_params_from_settings(int group, int stream);
