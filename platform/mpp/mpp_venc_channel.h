// One encoder channel of the software media platform: its attributes, the encoder
// that runs on the capture thread feeding it, frame-rate conversion by dropping,
// and the bounded queue of encoded frames behind its eventfd descriptor.
#pragma once

#include "platform/mpp/mpp_encoder.h"
#include "platform/mpp/mpp_venc.h"

#include <condition_variable>
#include <deque>
#include <mutex>

class venc_channel {
public:
    // Frames kept before new ones are dropped until the next key frame.
    static constexpr size_t queue_limit = 64;

    explicit venc_channel(const venc_chn_attr& attr);
    ~venc_channel();
    venc_channel(const venc_channel&) = delete;
    venc_channel& operator=(const venc_channel&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Ends the channel: no further frames, the descriptor is closed.
    void close();

    venc_chn_attr attr();
    HI_S32 set_attr(const venc_chn_attr& attr);
    venc_rc_param rc_param();
    void set_rc_param(const venc_rc_param& p);
    venc_h264_vui vui();
    void set_vui(const venc_h264_vui& v);
    venc_h264_poc poc();
    void set_poc(const venc_h264_poc& p);
    venc_h264_slice_split slice_split();
    void set_slice_split(const venc_h264_slice_split& s);
    venc_super_frame_cfg super_frame();
    void set_super_frame(const venc_super_frame_cfg& c);

    void start_receiving();
    void stop_receiving();
    bool receiving();

    // Called by the capture thread for every picture of the bound processing channel.
    void feed(const picture_ptr& pic, uint64_t pts);

    HI_S32 query(venc_chn_stat* stat);
    HI_S32 get_stream(venc_stream* stream, int32_t wait_ms);
    HI_S32 release_stream(const venc_stream* stream);
    void counters(uint64_t* encoded, uint64_t* dropped);

private:
    encoder_setup make_setup(); // cfg_mutex_ held
    void push(encoded_frame&& frame);

    std::mutex cfg_mutex_;
    venc_chn_attr attr_;
    venc_rc_param rc_param_;
    venc_h264_vui vui_;
    venc_h264_poc poc_;
    venc_h264_slice_split slice_;
    venc_super_frame_cfg super_;
    bool receiving_ = false;
    bool closed_ = false;
    bool reconfigure_ = true;

    std::mutex enc_mutex_;
    frame_encoder encoder_;
    uint32_t rate_acc_ = 0;

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<encoded_frame> queue_;
    bool held_ = false;
    bool dropping_ = false;
    uint32_t seq_ = 0;
    uint64_t encoded_ = 0;
    uint64_t dropped_ = 0;
    int fd_ = -1;
};
