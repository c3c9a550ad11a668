// The output manager: owns every output of the sixteen streams (nine output slots
// per stream, the UDP target, SRT, HLS upload and their worker queues) and the
// GB28181 agents of the four input groups; starts and stops them with each turn of
// the pipeline and each group rebuild, and hands each encoded frame to them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/packet_queue.h"
#include "outputs/hls_publisher.h"
#include "outputs/muxer_slot.h"
#include "outputs/srt_muxer.h"
#include "outputs/udp_target.h"

namespace boost { class thread; }

struct gb28181_agent {
    int handle = -1;
    uint8_t started = 0;
    // Time stamps of the first unit ever handed to the agent; kept across restarts.
    uint64_t first_video_time = 0;
    uint64_t first_audio_time = 0;
};

class muxer_manager {
public:
    static constexpr int stream_count = 16;
    static constexpr int group_count = 4;
    static constexpr unsigned rtmp_queue_limit = 500;
    static constexpr unsigned srt_queue_limit = 300;
    static constexpr unsigned hls_queue_limit = 30;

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

    // Encoded video of a stream (id 4 x group + stream): H.264/H.265 units, and
    // MJPEG/JPEG pictures. The bytes are valid only during the call.
    void push_video(int stream, int payload_type, const uint8_t* data, int length, int kind, int64_t pts);
    void push_mjpeg_video(int stream, int payload_type, const uint8_t* data, int length, int kind, int64_t pts);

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

    // Status words, read without a lock by the status report.
    int rtmp_status(int stream) const;
    int srt_publish_status(int stream) const;
    std::string hls_publish_status(int stream) const;
    int gb28181_publish_status(int group) const;

    // The slots of a stream, for the status report and tests.
    muxer_slot& ts_slot(int stream) { return ts_slots[stream]; }
    muxer_slot& hls_slot(int stream) { return hls_slots[stream]; }
    muxer_slot& flv_slot(int stream) { return flv_slots[stream]; }
    muxer_slot& push_slot(int stream) { return push_slots[stream]; }
    muxer_slot& rtp_video_slot(int stream) { return rtp_video_slots[stream]; }
    muxer_slot& rtp_audio_slot(int stream) { return rtp_audio_slots[stream]; }
    muxer_slot& rtp_ts_slot(int stream) { return rtp_ts_slots[stream]; }
    const udp_target& udp(int stream) const { return udp_targets[stream]; }
    unsigned rtmp_queue_size(int stream) { return rtmp_queues[stream].size(); }
    unsigned srt_queue_size(int stream) { return srt_queues[stream].size(); }
    unsigned hls_queue_size(int stream) { return hls_queues[stream].size(); }
    bool running(int stream) const { return stream_running[stream] != 0; }

private:
    muxer_manager();

    enum worker { worker_rtmp, worker_srt, worker_hls };
    void spawn_thread(worker which, int stream);
    void join_worker(std::shared_ptr<boost::thread>& handle, int limit_ms, const char* message, int stream);
    void push_flv_audio(int group, const uint8_t* data, int length, int64_t pts, bool aac);
    void push_family_audio(int group, const uint8_t* data, int length, int64_t pts, uint32_t codes);

    muxer_slot ts_slots[stream_count];
    muxer_slot flv_slots[stream_count];
    muxer_slot push_slots[stream_count];
    muxer_slot hls_slots[stream_count];
    muxer_slot rtp_video_slots[stream_count];
    muxer_slot rtp_audio_slots[stream_count];
    muxer_slot rtp_ts_slots[stream_count];
    muxer_slot hls_fmp4_slots[stream_count];
    muxer_slot fmp4_slots[stream_count];
    udp_target udp_targets[stream_count];
    srt_muxer srt_listeners[stream_count];
    srt_muxer srt_callers[stream_count];
    gb28181_agent gb28181_agents[group_count];
    hls_publisher hls_publishers[stream_count];
    packet_queue srt_queues[stream_count];
    std::shared_ptr<boost::thread> srt_threads[stream_count];
    packet_queue rtmp_queues[stream_count];
    std::shared_ptr<boost::thread> rtmp_threads[stream_count];
    packet_queue hls_queues[stream_count];
    std::shared_ptr<boost::thread> hls_threads[stream_count];
    // Written by the workers and read by the status report: atomic words.
    std::atomic<int32_t> rtmp_results[stream_count] = {};
    std::atomic<uint8_t> stream_running[stream_count] = {};
};
