/*
 * Turns the pictures fed by the capture thread into a bounded queue of encoded frames that a
 * reader takes one at a time. feed() thins the picture rate, opens the encoder from the stored
 * settings when needed, encodes, and hands each frame to push(), which queues it and raises the
 * eventfd counter. get_stream() lends the front frame to the reader, and release_stream() removes
 * it. Three mutexes split the state into settings, encoder and queue; feed() holds the encoder one
 * while it briefly takes either of the others, so no path may take them in the reverse order.
 */
#include "platform/mpp/mpp_venc_channel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sys/eventfd.h>
#include <unistd.h>

// If eventfd() fails, fd_ stays negative and valid() reports false. Non-blocking mode matters to
// get_stream(), which reads the counter while it holds queue_mutex_.
venc_channel::venc_channel(const venc_chn_attr& attr) : attr_(attr)
{
    // Semaphore mode: the counter is the number of frames waiting.
    fd_ = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
}

venc_channel::~venc_channel()
{
    close();
}

void venc_channel::close()
{
    {
        // closed_ is set first, so a feed() that starts later returns early. Taking enc_mutex_
        // next waits for a picture being encoded before the encoder is closed.
        std::lock_guard<std::mutex> g(cfg_mutex_);
        closed_ = true;
        receiving_ = false;
    }
    {
        std::lock_guard<std::mutex> g(enc_mutex_);
        encoder_.close();
    }
    std::lock_guard<std::mutex> g(queue_mutex_);
    queue_.clear();
    held_ = false;
    if (fd_ >= 0)
        ::close(fd_);
    // A negative fd_ marks the queue as closed: push() discards its frame, waiting readers wake
    // up, and a second close(), as from the destructor, does not close the descriptor again.
    fd_ = -1;
    queue_cv_.notify_all();
}

// Each getter returns a copy. Each setter also raises reconfigure_, even for an unchanged value,
// because feed() builds the encoder's setup only when it opens the encoder.
#define CFG_ACCESSORS(type, getter, setter, field)   \
    type venc_channel::getter()                      \
    {                                                \
        std::lock_guard<std::mutex> g(cfg_mutex_);   \
        return field;                                \
    }                                                \
    void venc_channel::setter(const type& value)     \
    {                                                \
        std::lock_guard<std::mutex> g(cfg_mutex_);   \
        field = value;                               \
        reconfigure_ = true;                         \
    }

CFG_ACCESSORS(venc_rc_param, rc_param, set_rc_param, rc_param_)
CFG_ACCESSORS(venc_h264_vui, vui, set_vui, vui_)
CFG_ACCESSORS(venc_h264_poc, poc, set_poc, poc_)
CFG_ACCESSORS(venc_h264_slice_split, slice_split, set_slice_split, slice_)
CFG_ACCESSORS(venc_super_frame_cfg, super_frame, set_super_frame, super_)

venc_chn_attr venc_channel::attr()
{
    std::lock_guard<std::mutex> g(cfg_mutex_);
    return attr_;
}

HI_S32 venc_channel::set_attr(const venc_chn_attr& a)
{
    // The rate-control mode is fixed along with codec and size. Other fields, such as the group
    // length, are taken over without a check.
    std::lock_guard<std::mutex> g(cfg_mutex_);
    // A live channel changes rates and bitrates; its codec and size stay.
    if (a.attr.type != attr_.attr.type || a.attr.pic_width != attr_.attr.pic_width ||
        a.attr.pic_height != attr_.attr.pic_height || a.rc.mode != attr_.rc.mode)
        return mpp_error(HI_ID_VENC, MPP_EN_NOT_PERM);
    attr_ = a;
    reconfigure_ = true;
    return 0;
}

void venc_channel::start_receiving()
{
    std::lock_guard<std::mutex> g(cfg_mutex_);
    // A closed channel cannot be started again.
    receiving_ = !closed_;
}

void venc_channel::stop_receiving()
{
    std::lock_guard<std::mutex> g(cfg_mutex_);
    receiving_ = false;
}

bool venc_channel::receiving()
{
    std::lock_guard<std::mutex> g(cfg_mutex_);
    return receiving_;
}

encoder_setup venc_channel::make_setup()
{
    const venc_attr& a = attr_.attr;
    const venc_rc_attr& rc = attr_.rc;
    encoder_setup s;
    s.payload = a.type;
    s.width = int(a.pic_width);
    s.height = int(a.pic_height);
    uint32_t src = rc.src_frame_rate ? rc.src_frame_rate : 30;
    // The output rate never exceeds the input rate, and zero means unset: rates 0 and 0 give 30,
    // while source 25 with target 60 gives 25. A zero group length becomes one second of output
    // pictures.
    uint32_t dst = rc.dst_frame_rate ? std::min(rc.dst_frame_rate, src) : src;
    s.frame_rate = int(dst);
    s.gop = int(rc.gop ? rc.gop : dst);
    s.profile = int(a.profile);
    switch (rc.mode) {
    case VENC_RC_MODE_H264CBR: case VENC_RC_MODE_H265CBR: case VENC_RC_MODE_MJPEGCBR:
        s.rc = encoder_rate::constant_bitrate;
        s.bitrate_kbps = int(rc.bit_rate);
        break;
    case VENC_RC_MODE_H264VBR: case VENC_RC_MODE_H265VBR: case VENC_RC_MODE_MJPEGVBR:
        s.rc = encoder_rate::variable_bitrate;
        // In the variable modes the bitrate passed on is the upper limit, not a target average.
        // Zero quality limits widen to 1 and 99.
        s.bitrate_kbps = int(rc.max_bit_rate);
        s.min_qfactor = int(rc.min_qfactor ? rc.min_qfactor : 1);
        s.max_qfactor = int(rc.max_qfactor ? rc.max_qfactor : 99);
        break;
    case VENC_RC_MODE_MJPEGFIXQP:
        s.rc = encoder_rate::fixed_quality;
        s.qfactor = int(rc.qfactor);
        break;
    case VENC_RC_MODE_H264FIXQP: case VENC_RC_MODE_H265FIXQP:
        s.rc = encoder_rate::fixed_quality;
        s.i_qp = int(rc.i_qp);
        s.p_qp = int(rc.p_qp);
        break;
    default: // JPEG: fixed quality
        s.rc = encoder_rate::fixed_quality;
        s.qfactor = 90;
        break;
    }
    // The QP limits are passed on for every codec, whereas the VUI and slice settings below apply
    // to H.264 only.
    s.min_qp = int(rc_param_.min_qp);
    s.max_qp = int(rc_param_.max_qp);
    if (a.type == PT_H264) {
        if (vui_.aspect_ratio_info_present && vui_.sar_width && vui_.sar_height) {
            s.sar_width = int(vui_.sar_width);
            s.sar_height = int(vui_.sar_height);
        }
        // H.264 counts two ticks per frame, hence the factor 2: time_scale 50 with one unit per
        // tick gives 25 frames per second. The test for zero units prevents a division by zero.
        if (vui_.timing_info_present && vui_.num_units_in_tick)
            s.timing_rate = int(vui_.time_scale / (2 * vui_.num_units_in_tick));
        s.full_range = vui_.video_full_range;
        if (slice_.split_enable && slice_.split_mode == 0)
            s.slice_max_bytes = int(slice_.slice_size);
    }
    return s;
}

void venc_channel::feed(const picture_ptr& pic, uint64_t pts)
{
    // Held for the whole call, since it guards encoder_ and rate_acc_ and makes close() wait. The
    // settings lock below is released before encoding, so setters are not blocked for that long.
    std::lock_guard<std::mutex> eg(enc_mutex_);
    encoder_setup setup;
    uint32_t src, dst;
    bool reopen;
    {
        std::lock_guard<std::mutex> g(cfg_mutex_);
        if (!receiving_ || closed_)
            return;
        reopen = reconfigure_ || !encoder_.is_open();
        if (reopen)
            setup = make_setup();
        reconfigure_ = false;
        src = attr_.rc.src_frame_rate ? attr_.rc.src_frame_rate : 30;
        dst = attr_.rc.dst_frame_rate ? std::min(attr_.rc.dst_frame_rate, src) : src;
    }
    // Rate conversion: keep dst of every src pictures, evenly spread.
    rate_acc_ += dst;
    // With src 25 and dst 10 the accumulator runs 10, 20, 30 (keep, leaving 5), 15, 25 (keep,
    // leaving 0), so two of every five pictures are encoded. Keeping the remainder is what spreads
    // them evenly.
    if (rate_acc_ < src)
        return;
    rate_acc_ -= src;
    if (reopen && !encoder_.open(setup)) {
        fprintf(stderr, "mpp: encoder %dx%d payload %d cannot be opened\n", setup.width, setup.height, setup.payload);
        return;
    }
    std::vector<encoded_frame> frames;
    encoder_.encode(pic, pts, frames);
    for (auto& f : frames)
        push(std::move(f));
}

void venc_channel::push(encoded_frame&& frame)
{
    std::lock_guard<std::mutex> g(queue_mutex_);
    if (fd_ < 0)
        return;
    // A full queue drops frames until a key frame fits again, so that a reader
    // never sees a picture whose reference was dropped.
    if (queue_.size() >= queue_limit || (dropping_ && !frame.key)) {
        // Example: with 64 frames queued a new one is dropped. After the reader releases a frame
        // there is room, but dependent frames are still refused until a key frame arrives. A frame
        // on loan to the reader counts towards the limit.
        dropping_ = true;
        ++dropped_;
        return;
    }
    dropping_ = false;
    ++encoded_;
    queue_.push_back(std::move(frame));
    // An eventfd write takes a 64-bit value and adds it to the counter, so each queued frame adds
    // one. The condition variable below serves readers blocked in get_stream(), the descriptor
    // those using poll().
    uint64_t one = 1;
    if (write(fd_, &one, sizeof one) < 0) {
        // The counter cannot overflow with a bounded queue.
    }
    queue_cv_.notify_all();
}

HI_S32 venc_channel::query(venc_chn_stat* stat)
{
    std::lock_guard<std::mutex> g(queue_mutex_);
    *stat = venc_chn_stat();
    // A frame on loan stays at the front of the queue but no longer counts as waiting. With three
    // queued and the first on loan, two are reported and cur_packs describes the second.
    size_t waiting = queue_.size() - (held_ ? 1 : 0);
    stat->left_stream_frames = uint32_t(waiting);
    if (waiting) {
        const encoded_frame& f = queue_[held_ ? 1 : 0];
        stat->cur_packs = uint32_t(f.units.size());
        for (size_t i = held_ ? 1 : 0; i < queue_.size(); ++i)
            stat->left_stream_bytes += uint32_t(queue_[i].bytes.size());
    }
    return 0;
}

HI_S32 venc_channel::get_stream(venc_stream* stream, int32_t wait_ms)
{
    std::unique_lock<std::mutex> g(queue_mutex_);
    // Only one frame can be on loan, so the previous one must be released first.
    if (held_)
        return mpp_error(HI_ID_VENC, MPP_EN_NOT_PERM);
    auto ready = [this] { return !queue_.empty() || fd_ < 0; };
    if (wait_ms < 0)
        queue_cv_.wait(g, ready);
    else if (wait_ms > 0)
        queue_cv_.wait_for(g, std::chrono::milliseconds(wait_ms), ready);
    // Reached with an empty queue after a timeout, on a call that does not wait, or when close()
    // woke the reader.
    if (queue_.empty())
        return mpp_error(HI_ID_VENC, MPP_EN_BUF_EMPTY);
    encoded_frame& f = queue_.front();
    // Too small an array leaves the frame queued and the counter unchanged, so the caller can
    // retry with the room that cur_packs in query() reports.
    if (stream->pack_count < f.units.size())
        return mpp_error(HI_ID_VENC, MPP_EN_ILLEGAL_PARAM);
    for (size_t i = 0; i < f.units.size(); ++i) {
        venc_pack& p = stream->packs[i];
        p = venc_pack();
        // The packs point into the queued frame and copy nothing. They stay valid while push()
        // appends, because a deque keeps references to its elements when it grows at the end.
        p.addr = f.bytes.data() + f.units[i].offset;
        p.len = f.units[i].length;
        p.offset = 0;
        p.pts = f.pts;
        p.data_type = f.units[i].type;
        p.frame_end = i + 1 == f.units.size();
    }
    stream->pack_count = uint32_t(f.units.size());
    // Numbers are given on delivery, so frames dropped in push() leave no gap in the sequence.
    stream->seq = seq_++;
    held_ = true;
    // In semaphore mode a read takes exactly one off the counter, so the descriptor stays readable
    // while further frames wait.
    uint64_t count;
    if (read(fd_, &count, sizeof count) < 0) {
        // Nothing to take back: the descriptor already read empty.
    }
    return 0;
}

HI_S32 venc_channel::release_stream(const venc_stream* stream)
{
    std::lock_guard<std::mutex> g(queue_mutex_);
    // The first pack's address identifies the loan: it must point at the first unit of the front
    // frame, so a stream from an earlier loan is normally refused.
    if (!held_ || queue_.empty() || !stream->packs ||
        stream->packs[0].addr != queue_.front().bytes.data() + queue_.front().units[0].offset)
        return mpp_error(HI_ID_VENC, MPP_EN_ILLEGAL_PARAM);
    queue_.pop_front();
    held_ = false;
    return 0;
}

void venc_channel::counters(uint64_t* encoded, uint64_t* dropped)
{
    std::lock_guard<std::mutex> g(queue_mutex_);
    if (encoded)
        *encoded = encoded_;
    if (dropped)
        *dropped = dropped_;
}
