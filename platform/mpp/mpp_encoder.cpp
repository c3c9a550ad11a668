#include "platform/mpp/mpp_encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

frame_encoder::~frame_encoder()
{
    close();
}

void frame_encoder::close()
{
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    pending_pts_.clear();
}

namespace {

std::string x26x_params(const encoder_setup& s)
{
    char text[256];
    int n = snprintf(text, sizeof text, "scenecut=0:keyint=%d:min-keyint=%d", s.gop, s.gop);
    if (s.payload == PT_H264) {
        if (s.profile >= 1)
            n += snprintf(text + n, sizeof text - n, ":cabac=1");
        if (s.profile >= 2)
            n += snprintf(text + n, sizeof text - n, ":8x8dct=1");
        if (s.rc == encoder_rate::fixed_quality)
            n += snprintf(text + n, sizeof text - n, ":qp=%d:ipratio=%.3f", s.p_qp,
                          std::pow(2.0, (s.p_qp - s.i_qp) / 6.0));
        if (s.slice_max_bytes > 0)
            n += snprintf(text + n, sizeof text - n, ":slice-max-size=%d", s.slice_max_bytes);
    } else if (s.rc == encoder_rate::fixed_quality) {
        n += snprintf(text + n, sizeof text - n, ":qp=%d", s.p_qp);
    }
    return text;
}

} // namespace

bool frame_encoder::open(const encoder_setup& s)
{
    close();
    setup_ = s;
    const char* name = s.payload == PT_H264 ? "libx264" : s.payload == PT_H265 ? "libx265" : "mjpeg";
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec)
        return false;
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !packet_) {
        close();
        return false;
    }
    int fps = std::max(1, s.frame_rate);
    ctx_->width = s.width & ~1;
    ctx_->height = s.height & ~1;
    ctx_->framerate = AVRational{fps, 1};
    ctx_->time_base = AVRational{1, s.timing_rate > 0 ? s.timing_rate : fps};
    ctx_->thread_count = 1;
    ctx_->max_b_frames = 0;
    bool jpeg = s.payload != PT_H264 && s.payload != PT_H265;
    ctx_->pix_fmt = jpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    ctx_->color_range = (jpeg || s.full_range) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (s.sar_width > 0 && s.sar_height > 0)
        ctx_->sample_aspect_ratio = AVRational{s.sar_width, s.sar_height};
    int64_t bps = int64_t(s.bitrate_kbps) * 1000;
    if (jpeg) {
        // The chip's JPEG encoder writes the standard Huffman tables, which RTP/JPEG
        // (RFC 2435) requires; FFmpeg's encoder would optimise them by default.
        av_opt_set(ctx_->priv_data, "huffman", "default", 0);
        if (s.rc == encoder_rate::fixed_quality || bps <= 0) {
            // Quality factor 1-99 onto the quantiser scale 31-1.
            int q = std::clamp((100 - std::clamp(s.qfactor, 1, 99)) * 31 / 99, 1, 31);
            ctx_->flags |= AV_CODEC_FLAG_QSCALE;
            ctx_->global_quality = FF_QP2LAMBDA * q;
        } else {
            // The average rate with a one-second buffer. FFmpeg wants a maximum with a
            // buffer, and calls a maximum equal to the average without a minimum
            // impossible constraints: the maximum is twice the average.
            ctx_->bit_rate = bps;
            ctx_->rc_max_rate = 2 * bps;
            ctx_->rc_buffer_size = int(bps);
            ctx_->qmin = std::clamp((100 - s.max_qfactor) * 31 / 99, 1, 31);
            ctx_->qmax = std::clamp((100 - s.min_qfactor) * 31 / 99, 1, 31);
        }
    } else {
        ctx_->gop_size = std::max(1, s.gop);
        ctx_->keyint_min = ctx_->gop_size;
        av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
        av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
        if (s.payload == PT_H264) {
            static const char* profiles[] = {"baseline", "main", "high"};
            av_opt_set(ctx_->priv_data, "profile", profiles[std::clamp(s.profile, 0, 2)], 0);
            av_opt_set(ctx_->priv_data, "x264-params", x26x_params(s).c_str(), 0);
        } else {
            std::string params = x26x_params(s) + ":log-level=error";
            av_opt_set(ctx_->priv_data, "x265-params", params.c_str(), 0);
        }
        if (s.rc != encoder_rate::fixed_quality && bps > 0) {
            ctx_->bit_rate = bps;
            ctx_->rc_max_rate = bps;
            ctx_->rc_buffer_size = int(bps);
            ctx_->qmin = std::clamp(s.min_qp, 0, 51);
            ctx_->qmax = std::clamp(std::max(s.max_qp, s.min_qp), 0, 51);
        }
    }
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
        close();
        return false;
    }
    frame_->format = ctx_->pix_fmt;
    frame_->width = ctx_->width;
    frame_->height = ctx_->height;
    count_ = 0;
    return true;
}

// JPEG samples are full range (JFIF): the captured pictures are limited range
// (Y 16-235, chroma 16-240), so they are stretched, or every decoder would show them
// washed out against the H.264 picture of the same input. The stretched copy is a
// picture of its own, lent to the encoder like any other.
picture_ptr frame_encoder::full_range_copy(const mpp_picture& p)
{
    static const auto tables = [] {
        std::array<std::array<uint8_t, 256>, 2> t{};
        for (int v = 0; v < 256; ++v) {
            t[0][size_t(v)] = uint8_t(std::clamp(((v - 16) * 255 + 109) / 219, 0, 255));
            t[1][size_t(v)] = uint8_t(std::clamp(128 + ((v - 128) * 255 + (v >= 128 ? 112 : -112)) / 224, 0, 255));
        }
        return t;
    }();
    auto out = make_picture(p.width, p.height);
    const size_t luma = size_t(p.width) * size_t(p.height);
    const size_t total = std::min(p.bytes.size(), out->bytes.size());
    const uint8_t* from = p.bytes.data();
    uint8_t* to = out->bytes.data();
    const uint8_t* stretch = tables[0].data();
    for (size_t i = 0; i < luma; ++i)
        to[i] = stretch[from[i]];
    stretch = tables[1].data();
    for (size_t i = luma; i < total; ++i)
        to[i] = stretch[from[i]];
    return out;
}

bool frame_encoder::encode(const picture_ptr& in, uint64_t pts, std::vector<encoded_frame>& out)
{
    if (!ctx_)
        return false;
    picture_ptr pic = in;
    if (pic->width != ctx_->width || pic->height != ctx_->height)
        pic = scaler_.crop_scale(in, 0, 0, in->width, in->height, ctx_->width, ctx_->height);
    if (ctx_->pix_fmt == AV_PIX_FMT_YUVJ420P)
        pic = full_range_copy(*pic);
    mpp_picture& p = const_cast<mpp_picture&>(*pic); // read only: FFmpeg takes non-const pointers
    frame_->data[0] = p.y();
    frame_->data[1] = p.u();
    frame_->data[2] = p.v();
    frame_->linesize[0] = p.width;
    frame_->linesize[1] = p.width / 2;
    frame_->linesize[2] = p.width / 2;
    // The VUI time base may tick faster than the pictures come.
    int64_t step = std::max<int64_t>(1, ctx_->time_base.den / std::max(1, setup_.frame_rate));
    frame_->pts = count_++ * step;
    // A frame that owns no buffer is copied whole by FFmpeg into a freshly allocated
    // one, at every picture of every encoder. Lend it the picture instead: the buffer
    // holds a reference to it for as long as the encoder keeps the frame.
    auto* lent = new picture_ptr(pic);
    frame_->buf[0] = av_buffer_create(
        p.bytes.data(), p.bytes.size(), [](void* opaque, uint8_t*) { delete static_cast<picture_ptr*>(opaque); },
        lent, AV_BUFFER_FLAG_READONLY);
    if (!frame_->buf[0])
        delete lent;
    pending_pts_.push_back(pts);
    int sent = avcodec_send_frame(ctx_, frame_);
    av_buffer_unref(&frame_->buf[0]);
    if (sent < 0) {
        pending_pts_.pop_back();
        return false;
    }
    drain(out);
    return true;
}

void frame_encoder::drain(std::vector<encoded_frame>& out)
{
    while (avcodec_receive_packet(ctx_, packet_) == 0) {
        encoded_frame f;
        if (!pending_pts_.empty()) {
            f.pts = pending_pts_.front();
            pending_pts_.erase(pending_pts_.begin());
        }
        f.key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        if (setup_.payload == PT_H264 || setup_.payload == PT_H265) {
            pack_units(packet_->data, size_t(packet_->size), setup_.payload, f);
        } else {
            f.bytes.assign(packet_->data, packet_->data + packet_->size);
            f.units.push_back({0, uint32_t(packet_->size), 0});
            f.key = true;
        }
        av_packet_unref(packet_);
        if (!f.units.empty())
            out.push_back(std::move(f));
    }
}

namespace {
// The unit's hardware encoder delivers every H.264 key unit as SPS, PPS, SEI
// and IDR slice; x264 writes an SEI only into its first key frame. A recovery
// point SEI (recovery_frame_cnt 0, exact match) stands in for the hardware's.
const uint8_t recovery_point_sei[] = {0x06, 0x06, 0x01, 0xC4, 0x80};

void append_unit(const uint8_t* unit, size_t length, int type, encoded_frame& out)
{
    static const uint8_t start_code[4] = {0, 0, 0, 1};
    uint32_t offset = uint32_t(out.bytes.size());
    out.bytes.insert(out.bytes.end(), start_code, start_code + 4);
    out.bytes.insert(out.bytes.end(), unit, unit + length);
    out.units.push_back({offset, uint32_t(length + 4), type});
}
}

void pack_units(const uint8_t* data, size_t size, int payload, encoded_frame& out)
{
    bool has_sei = false;
    // Unit payload starts: the byte after each start code.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t begin = starts[k];
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : size;
        // A 4-byte start code of the next unit leaves its zero byte behind.
        while (end > begin && k + 1 < starts.size() && data[end - 1] == 0)
            --end;
        if (end <= begin)
            continue;
        int type = payload == PT_H265 ? (data[begin] >> 1) & 0x3F : data[begin] & 0x1F;
        if (payload == PT_H264 && type == 6)
            has_sei = true;
        if (payload == PT_H264 && type == 5 && !has_sei) {
            append_unit(recovery_point_sei, sizeof recovery_point_sei, 6, out);
            has_sei = true;
        }
        append_unit(data + begin, end - begin, type, out);
    }
}
