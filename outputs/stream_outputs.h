// Everything one stream outputs: its eight muxer slots (each with the continuity
// record that its viewers keep across muxers), its RTP senders (kept across
// muxers likewise) and where RTSP clients join its MPEG-TS over RTP, the
// parameters of its push output, its UDP target, its SRT listener, and the runs
// and threads of its three workers ("rtmp", "srt", "hls.publish"). The output manager holds one per stream and hands
// each frame and muxed chunk of the stream to it; an output kind is added here: its
// member, its start and stop, what it takes of each frame, and its status.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/coded_frame.h"
#include "core/shared_buffer.h"
#include "outputs/muxer_slot.h"
#include "outputs/rtp_continuity.h"
#include "outputs/rtp_ts_join.h"
#include "outputs/srt_muxer.h"
#include "outputs/udp_target.h"

namespace boost { class thread; }
struct push_run;
struct srt_run;
struct hls_run;
struct hls_upload_state;

class stream_outputs {
public:
    static constexpr unsigned rtmp_queue_limit = 500;
    static constexpr unsigned srt_queue_limit = 300;
    static constexpr unsigned hls_queue_limit = 30;
    // How often the push worker tests its target while it waits: first after 80
    // ticks of 10 ms, then every 300 (a target that returns is found within 3 s).
    static constexpr int reach_tick_ms = 10;
    static constexpr int reach_first_tick = 80;
    static constexpr int reach_every_ticks = 300;

    stream_outputs() = default;
    stream_outputs(const stream_outputs&) = delete;
    stream_outputs& operator=(const stream_outputs&) = delete;

    // The stream's id, 4 x group + stream; set once, before the first start.
    void set_id(int id) { id_ = id; }
    int id() const { return id_; }
    // Life cycle, on the main thread: starts the outputs that the stream's settings
    // switch on, and stops them all.
    void start();
    void stop();

    // The stream's encoded video; the bytes are valid only during the call.
    void push_video(const coded_frame& frame);
    void push_mjpeg_video(const coded_frame& frame);
    // A frame of the group's audio to the outputs whose audio code is in codes (a
    // bit per code).
    void push_family_audio(const uint8_t* data, int length, int64_t pts, uint32_t codes);
    // A frame of AAC (aac) or MP3 audio to the FLV outputs that carry it; item is the
    // one copy that the group's push queues share, made at the first that takes it.
    void push_flv_audio(const uint8_t* data, int length, int64_t pts, bool aac, orla::shared_buffer& item,
                        bool& copied);
    void push_g711_audio(const uint8_t* data, int length, int64_t pts);

    // Bytes coming back from the muxers and the private stream.
    void push_ts(const uint8_t* data, int length);
    void push_rtp_packet(const uint8_t* packet, int length);
    void push_private_udp(const uint8_t* data, int length);
    void push_hls_segment(const orla::shared_buffer& segment);

    // Status words for the status report.
    int rtmp_status() const;
    int srt_publish_status() const;
    // The SRT caller's status text (srt_muxer::status); empty while it does not run.
    std::string srt_publish_state() const;
    std::string hls_publish_status() const;
    // Items waiting for the workers; 0 while a worker does not run.
    unsigned rtmp_queue_size();
    unsigned srt_queue_size();
    unsigned hls_queue_size();
    bool running() const { return running_ != 0; }

    muxer_slot& ts_slot() { return ts_; }
    muxer_slot& hls_slot() { return hls_; }
    muxer_slot& flv_slot() { return flv_; }
    muxer_slot& rtp_video_slot() { return rtp_video_; }
    muxer_slot& rtp_audio_slot() { return rtp_audio_; }
    muxer_slot& rtp_ts_slot() { return rtp_ts_; }
    const udp_target& udp() const { return udp_; }
    srt_muxer& srt_listener() { return srt_listener_; }
    // The RTP senders that viewers see through every restart of the stream's
    // muxers: RTSP's video (or MPEG-TS) and audio tracks, and the RTP multicast
    // output. They live as long as the record.
    rtp_sender& rtsp_sender(bool video) { return video ? rtsp_video_sender_ : rtsp_audio_sender_; }
    rtp_sender& multicast_sender() { return multicast_sender_; }
    // Where RTSP clients that wait join the MPEG-TS over RTP.
    rtp_ts_joiner& rtsp_ts_joiner() { return rtsp_ts_joiner_; }
    // The parameters of the push output as the last start set them.
    const muxer_params& push_params() const { return push_params_; }

private:
    enum worker { worker_rtmp, worker_srt, worker_hls };
    void spawn_thread(worker which);
    void stop_workers();
    // The workers' bodies (stream_outputs_workers.cpp); each owns its run.
    static void rtmp_thread(std::shared_ptr<push_run> run);
    static void srt_thread(std::shared_ptr<srt_run> run);
    static void hls_thread(std::shared_ptr<hls_run> run);
    // Hands item to the running push worker; dropped when none runs or its queue
    // is full.
    void offer_rtmp(const orla::shared_buffer& item);
    // Whether the push worker runs and its queue has room for a copy.
    bool rtmp_has_room() const;

    int id_ = 0;
    muxer_slot ts_;
    muxer_slot flv_;
    muxer_slot hls_;
    muxer_slot rtp_video_;
    muxer_slot rtp_audio_;
    muxer_slot rtp_ts_;
    muxer_slot hls_fmp4_;
    muxer_slot fmp4_;
    muxer_params push_params_;
    udp_target udp_;
    srt_muxer srt_listener_;
    rtp_sender rtsp_video_sender_;
    rtp_sender rtsp_audio_sender_;
    rtp_sender multicast_sender_;
    rtp_ts_joiner rtsp_ts_joiner_;
    // Where the HLS upload stands (its listed segments and numbering), from one
    // upload run to the next.
    std::shared_ptr<hls_upload_state> hls_upload_;
    // The current run of each worker (its queue, its push output or SRT caller or
    // HLS publisher, its running flag), null while none runs. Replaced only on the
    // main thread; other threads read them under runs_mutex_.
    mutable std::mutex runs_mutex_;
    std::shared_ptr<push_run> rtmp_run_;
    std::shared_ptr<srt_run> srt_run_;
    std::shared_ptr<hls_run> hls_run_;
    std::shared_ptr<boost::thread> rtmp_thread_;
    std::shared_ptr<boost::thread> srt_thread_;
    std::shared_ptr<boost::thread> hls_thread_;
    std::atomic<uint8_t> running_{0};
};
