// The output manager: holds what each of the sixteen streams outputs (one
// stream_outputs record per stream) and the GB28181 agents of the four input
// groups; starts and stops them with each turn of the pipeline and each group
// rebuild, and hands each encoded frame to them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/coded_frame.h"
#include "core/shared_buffer.h"
#include "outputs/stream_outputs.h"

struct rtsp_stream_state;

struct gb28181_agent {
    // Written by the main thread; read also by the thread that says the unit's goodbye.
    std::atomic<int> handle{-1};
    uint8_t started = 0;
    // Time stamps of the first unit ever handed to the agent; kept across restarts.
    uint64_t first_video_time = 0;
    uint64_t first_audio_time = 0;
};

class muxer_manager {
public:
    static constexpr int stream_count = 16;
    static constexpr int group_count = 4;
    static constexpr unsigned rtmp_queue_limit = stream_outputs::rtmp_queue_limit;
    static constexpr unsigned srt_queue_limit = stream_outputs::srt_queue_limit;
    static constexpr unsigned hls_queue_limit = stream_outputs::hls_queue_limit;

    static muxer_manager& instance();

    // Life cycle, on the main thread.
    void start_all();
    void stop_all();
    void start_group(int group);
    void stop_group(int group);
    void start_stream(int group, int stream);
    void stop_stream(int group, int stream);
    // 0 when the group's agent started, else -1.
    int start_gb28181(int group);
    // Ends every agent's calls (BYE) and registration (REGISTER with expires 0),
    // waiting a moment for the platform's answers; the agents stay until their
    // group stops, and no agent starts after it. For a unit about to go away
    // (any thread).
    void end_gb28181_agents();

    // Encoded video of a stream (id 4 x group + stream): H.264/H.265 units, and
    // MJPEG/JPEG pictures. The bytes are valid only during the call.
    void push_video(int stream, const coded_frame& frame);
    void push_mjpeg_video(int stream, const coded_frame& frame);

    // Encoded audio frames of a group, one operation per codec family.
    void push_aac_audio(int group, const uint8_t* data, int length, int64_t pts);
    void push_mp3_audio(int group, const uint8_t* data, int length, int64_t pts);
    void push_mp2_audio(int group, const uint8_t* data, int length, int64_t pts);
    void push_ac3_audio(int group, const uint8_t* data, int length, int64_t pts);
    void push_opus_audio(int group, const uint8_t* data, int length, int64_t pts);
    void push_g711_audio(int group, const uint8_t* data, int length, int64_t pts);
    // The same, chosen by the frame's audio code (audio_code_aac, ...).
    void push_coded_audio(int code, int group, const uint8_t* data, int length, int64_t pts);

    // Bytes coming back from the muxers and the private stream.
    void push_ts(int stream, const uint8_t* data, int length);
    void push_rtp_packet(int stream, const uint8_t* packet, int length);
    void push_private_udp(int stream, const uint8_t* data, int length);
    void push_hls_segment(int stream, const orla::shared_buffer& segment);

    // Status words, read by the status report.
    int rtmp_status(int stream) const;
    int srt_publish_status(int stream) const;
    std::string hls_publish_status(int stream) const;
    int gb28181_publish_status(int group) const;

    // What a stream outputs, for the status report and tests.
    stream_outputs& outputs(int stream) { return streams_[stream]; }
    muxer_slot& ts_slot(int stream) { return streams_[stream].ts_slot(); }
    muxer_slot& hls_slot(int stream) { return streams_[stream].hls_slot(); }
    muxer_slot& flv_slot(int stream) { return streams_[stream].flv_slot(); }
    muxer_slot& rtp_video_slot(int stream) { return streams_[stream].rtp_video_slot(); }
    muxer_slot& rtp_audio_slot(int stream) { return streams_[stream].rtp_audio_slot(); }
    muxer_slot& rtp_ts_slot(int stream) { return streams_[stream].rtp_ts_slot(); }
    const udp_target& udp(int stream) const { return streams_[stream].udp(); }
    srt_muxer& srt_listener(int stream) { return streams_[stream].srt_listener(); }
    // The parameters of the push output as the last start of the stream set them.
    const muxer_params& push_params(int stream) const { return streams_[stream].push_params(); }
    // Items waiting for the stream's workers; 0 while a worker does not run.
    unsigned rtmp_queue_size(int stream) { return streams_[stream].rtmp_queue_size(); }
    unsigned srt_queue_size(int stream) { return streams_[stream].srt_queue_size(); }
    unsigned hls_queue_size(int stream) { return streams_[stream].hls_queue_size(); }
    bool running(int stream) const { return streams_[stream].running(); }

private:
    muxer_manager();

    void push_flv_audio(int group, const uint8_t* data, int length, int64_t pts, bool aac);
    void push_family_audio(int group, const uint8_t* data, int length, int64_t pts, uint32_t codes);

    stream_outputs streams_[stream_count];
    gb28181_agent gb28181_agents[group_count];
    std::mutex gb28181_lock_;     // an agent's start against the unit's goodbye
    bool gb28181_ended_ = false;  // the goodbye was said: no agent starts again
};

// What RTSP keeps of a stream through the restarts of its muxers, in the
// stream's record; the composition root registers it with the RTSP server. Null
// parts for a stream out of range.
rtsp_stream_state rtsp_state_of_stream(int stream);
