// The output manager: owns every output of the sixteen streams (nine output slots
// per stream, the UDP target, SRT, HLS upload and their worker queues) and the
// GB28181 agents of the four input groups; starts and stops them with each turn of
// the pipeline and each group rebuild, and hands each encoded frame to them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/shared_buffer.h"
#include "outputs/muxer_slot.h"
#include "outputs/srt_muxer.h"
#include "outputs/udp_target.h"

namespace boost { class thread; }
struct push_run;
struct srt_run;
struct hls_run;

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
    // How often the push worker tests its target while it waits: first after 80
    // ticks of 10 ms, then every 300 (a target that returns is found within 3 s).
    static constexpr int reach_tick_ms = 10;
    static constexpr int reach_first_tick = 80;
    static constexpr int reach_every_ticks = 300;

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
    muxer_slot& rtp_video_slot(int stream) { return rtp_video_slots[stream]; }
    muxer_slot& rtp_audio_slot(int stream) { return rtp_audio_slots[stream]; }
    muxer_slot& rtp_ts_slot(int stream) { return rtp_ts_slots[stream]; }
    const udp_target& udp(int stream) const { return udp_targets[stream]; }
    srt_muxer& srt_listener(int stream) { return srt_listeners[stream]; }
    // The parameters of the push output as the last start of the stream set them.
    const muxer_params& push_params(int stream) const { return push_params_[stream]; }
    // Items waiting for the stream's workers; 0 while a worker does not run.
    unsigned rtmp_queue_size(int stream);
    unsigned srt_queue_size(int stream);
    unsigned hls_queue_size(int stream);
    bool running(int stream) const { return stream_running[stream] != 0; }

private:
    muxer_manager();

    enum worker { worker_rtmp, worker_srt, worker_hls };
    void spawn_thread(worker which, int stream);
    void stop_workers(int stream);
    void join_worker(std::shared_ptr<boost::thread>& handle, int limit_ms, const char* message, int stream);
    // The workers' bodies (muxer_manager_workers.cpp); each owns its run.
    void rtmp_thread(std::shared_ptr<push_run> run);
    void srt_thread(std::shared_ptr<srt_run> run);
    void hls_thread(std::shared_ptr<hls_run> run);
    // Hands item to the stream's running worker of that kind; dropped when none
    // runs or its queue is full.
    void offer_rtmp(int stream, const orla::shared_buffer& item);
    void push_flv_audio(int group, const uint8_t* data, int length, int64_t pts, bool aac);
    void push_family_audio(int group, const uint8_t* data, int length, int64_t pts, uint32_t codes);

    muxer_slot ts_slots[stream_count];
    muxer_slot flv_slots[stream_count];
    muxer_slot hls_slots[stream_count];
    muxer_slot rtp_video_slots[stream_count];
    muxer_slot rtp_audio_slots[stream_count];
    muxer_slot rtp_ts_slots[stream_count];
    muxer_slot hls_fmp4_slots[stream_count];
    muxer_slot fmp4_slots[stream_count];
    muxer_params push_params_[stream_count];
    udp_target udp_targets[stream_count];
    srt_muxer srt_listeners[stream_count];
    gb28181_agent gb28181_agents[group_count];
    // The current run of each worker (its queue, its push output or SRT caller or
    // HLS publisher, its running flag), null while none runs. Replaced only on the
    // main thread; other threads read them under runs_mutex_.
    mutable std::mutex runs_mutex_;
    std::shared_ptr<push_run> rtmp_runs[stream_count];
    std::shared_ptr<srt_run> srt_runs[stream_count];
    std::shared_ptr<hls_run> hls_runs[stream_count];
    std::shared_ptr<boost::thread> rtmp_threads[stream_count];
    std::shared_ptr<boost::thread> srt_threads[stream_count];
    std::shared_ptr<boost::thread> hls_threads[stream_count];
    std::atomic<uint8_t> stream_running[stream_count] = {};
};
