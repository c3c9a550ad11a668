#include "outputs/ffmpeg_muxer.h"

#include "core/media_words.h"

#include "codec/aac_config.h"
#include "codec/ffmpeg_setup.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/mathematics.h>
#include <libavutil/time.h>
}

#include "core/secret_params.h"
#include "core/settings.h"
#include "outputs/container_writer.h"
#include "outputs/flv_splitter.h"
#include "outputs/http_ts_sink.h"
#include "outputs/output_continuity.h"
#include "outputs/output_carriers.h"
#include "outputs/rtsp_server.h"
#include "outputs/sdp_store.h"
#include "outputs/ts_chunker.h"
#include "platform/mpp/mpp_clock.h"

namespace {

constexpr int io_buffer_size = 8192;
// How long before the unit that opens them the RTP muxers start their time: the
// audio frames captured just before it keep their own time stamps.
constexpr int64_t rtp_lead_us = 1000000;

// The offset from the capture clock to the wall clock, taken once: every RTP
// muxer of the process reports capture times on the same wall clock, whatever
// the system clock does later.
int64_t capture_to_wall_us()
{
    static const int64_t offset = av_gettime() - mpp_clock_now_us();
    return offset;
}
constexpr int ts_packet_size = 188;
constexpr int hls_ts_packets = 43;

int stream_of(void* opaque) { return int(reinterpret_cast<intptr_t>(opaque)); }

int hls_sink(void* opaque, uint8_t* buffer, int length)
{
    ts_chunker_write(stream_of(opaque), buffer, length);
    return 0;
}

int flv_sink(void* opaque, uint8_t* buffer, int length)
{
    flv_splitter_write(stream_of(opaque), buffer, length);
    return 0;
}

AVCodecID audio_codec_of(int code)
{
    switch (code) {
    case audio_codec_mp3: return AV_CODEC_ID_MP3;
    case audio_codec_mp2: return AV_CODEC_ID_MP2;
    case audio_codec_ac3: return AV_CODEC_ID_AC3;
    case audio_codec_alaw: return AV_CODEC_ID_PCM_ALAW;
    case audio_codec_mulaw: return AV_CODEC_ID_PCM_MULAW;
    case audio_codec_opus: return AV_CODEC_ID_OPUS;
    default: return AV_CODEC_ID_AAC;
    }
}

AVCodecID video_codec_of(int payload)
{
    switch (payload) {
    case payload_h264: return AV_CODEC_ID_H264;
    case payload_h265: return AV_CODEC_ID_HEVC;
    case payload_mjpeg: return AV_CODEC_ID_MJPEG;
    default: return AV_CODEC_ID_NONE;
    }
}

bool uses_own_writer(int output)
{
    return output == output_http_ts || output == output_hls_ts || output == output_http_flv || output == output_rtmp;
}


const char* format_of(int output)
{
    switch (output) {
    case output_http_ts:
    case output_hls_ts: return "mpegts";
    case output_http_flv:
    case output_rtmp: return "flv";
    case output_rtp_video:
    case output_rtp_audio:
    case output_rtp_ts: return "rtp";
    case output_rtsp_push: return "rtsp";
    default: return nullptr;
    }
}

// The container's streams as the record describes them, in order: video (not for
// audio-only outputs, nor the RTP audio and data kinds), then audio when enabled.
std::vector<writer_stream> describe_streams(const muxer_params& p)
{
    std::vector<writer_stream> out;
    const bool ts = p.output == output_http_ts || p.output == output_hls_ts;
    AVCodecID video = video_codec_of(p.video_codec);
    if (p.output != output_rtp_audio && !p.audio_only && video != AV_CODEC_ID_NONE) {
        writer_stream v;
        v.type = AVMEDIA_TYPE_VIDEO;
        v.codec_id = video;
        v.bit_rate = p.bit_rate;
        v.width = p.width;
        v.height = p.height;
        v.time_base = ts ? AVRational{1, 90000} : AVRational{1, p.frame_rate};
        v.avg_frame_rate = AVRational{p.frame_rate, 1};
        if (ts)
            v.id = p.ts_video_pid;
        v.extradata = p.video_extradata;
        out.push_back(v);
    }
    if (p.output != output_rtp_video && p.audio_enable) {
        writer_stream a;
        a.type = AVMEDIA_TYPE_AUDIO;
        a.codec_id = audio_codec_of(p.audio_codec);
        a.bit_rate = p.audio_bit_rate;
        a.sample_rate = p.sample_rate;
        a.channels = p.channels;
        a.time_base = ts ? AVRational{1, 90000} : AVRational{1, p.sample_rate};
        if (ts)
            a.id = p.ts_audio_pid;
        a.extradata = p.audio_extradata;
        out.push_back(a);
    }
    return out;
}

void set_extradata(AVCodecParameters* par, const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        return;
    par->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata)
        return;
    memcpy(par->extradata, bytes.data(), bytes.size());
    par->extradata_size = int(bytes.size());
}

// Adds a described stream to an FFmpeg context.
AVStream* add_stream(AVFormatContext* ctx, const writer_stream& w)
{
    AVStream* st = avformat_new_stream(ctx, nullptr);
    if (!st)
        return nullptr;
    AVCodecParameters* par = st->codecpar;
    par->codec_type = w.type;
    par->codec_id = w.codec_id;
    par->bit_rate = w.bit_rate;
    if (w.type == AVMEDIA_TYPE_VIDEO) {
        par->width = w.width;
        par->height = w.height;
        st->avg_frame_rate = w.avg_frame_rate;
        if (w.codec_id == AV_CODEC_ID_MJPEG) {
            par->format = AV_PIX_FMT_YUVJ420P;
            par->color_range = AVCOL_RANGE_JPEG;
        }
    } else {
        par->sample_rate = w.sample_rate;
        av_channel_layout_default(&par->ch_layout, w.channels);
    }
    st->time_base = w.time_base;
    st->id = w.id;
    set_extradata(par, w.extradata);
    return st;
}

std::string decimal(uint32_t v) { return std::to_string(v); }

// The MPEG-TS options of the HTTP-TS output (the HLS output keeps the defaults).
void http_ts_options(const muxer_params& p, AVDictionary** options, writer_setup& setup)
{
    av_dict_set(options, "mpegts_transport_stream_id", decimal(p.ts_transport_stream_id).c_str(), 0);
    av_dict_set(options, "mpegts_pmt_start_pid", decimal(p.ts_pmt_start_pid).c_str(), 0);
    av_dict_set(options, "mpegts_start_pid", decimal(p.ts_start_pid).c_str(), 0);
    av_dict_set(options, "tables_version", decimal(p.ts_tables_version).c_str(), 0);
    av_dict_set(options, "mpegts_original_network_id", decimal(p.ts_original_network_id).c_str(), 0);
    av_dict_set(options, "mpegts_service_id", decimal(p.ts_service_id).c_str(), 0);
    av_dict_set(options, "time_zone", p.ts_tdt_enable ? "0" : "23", 0);
    if (p.ts_system_b)
        av_dict_set(options, "mpegts_flags", "8", 0);
    if (p.ts_mux_rate < 1) {
        setup.max_delay_us = 300000;
        return;
    }
    // 64-bit: a rate in kbit/s times 1000 passes 32 bits above 2,147,483; the
    // settings bound it well below that.
    int64_t rate = int64_t(p.ts_mux_rate) * 1000;
    if (p.width >= 1920 && p.height >= 1080 && rate < 3000000)
        rate = 3000000;
    av_dict_set(options, "muxrate", std::to_string(rate).c_str(), 0);
    setup.max_delay_us = 2000000;
    av_dict_set(options, "pcr_period", rate < 1500000 ? "5" : rate < 3000000 ? "3" : "2", 0);
    printf("ts_bitrate:%lld,%d*%d\n", static_cast<long long>(rate), p.width, p.height);
    setup.max_interleave_delta_us = 9000000;
}


int rtsp_video_sink(void* opaque, uint8_t* buffer, int length)
{
    forward_rtsp_packet(stream_of(opaque), 1, buffer, length);
    return 0;
}

int rtsp_audio_sink(void* opaque, uint8_t* buffer, int length)
{
    forward_rtsp_packet(stream_of(opaque), 0, buffer, length);
    return 0;
}

int rtp_ts_sink(void* opaque, uint8_t* buffer, int length)
{
    forward_muxer_data(stream_of(opaque), buffer, length);
    return 0;
}

// The interrupt callback of the push connections (opaque: the muxer's parameters):
// interrupts once their running flag is clear.
int interrupt_when_stopped(void* opaque)
{
    const muxer_params* params = static_cast<const muxer_params*>(opaque);
    return params && params->running && !params->running->load() ? 1 : 0;
}

} // namespace

std::unique_ptr<i_muxer> make_ffmpeg_muxer()
{
    ffmpeg_register_once();
    return std::make_unique<ffmpeg_muxer>();
}

ffmpeg_muxer::ffmpeg_muxer() = default;

ffmpeg_muxer::~ffmpeg_muxer() { release(); }

void ffmpeg_muxer::release()
{
    if (writer_) {
        writer_->close();
        writer_.reset();
    }
    if (ts_sink_)
        ts_sink_->flush();
    if (format_context_) {
        if (header_written_)
            av_write_trailer(format_context_);
        header_written_ = false;
        // The custom byte output is freed below, not by the context.
        if (format_context_->pb == io_)
            format_context_->pb = nullptr;
        // avformat_free_context frees the streams' codec parameters itself.
        avformat_free_context(format_context_);
        format_context_ = nullptr;
    }
    if (io_) {
        if (params_.output == output_rtmp) {
            avio_closep(&io_);
        } else {
            // The context may have replaced its buffer: free the one it holds now.
            av_freep(&io_->buffer);
            avio_context_free(&io_);
        }
    }
    ts_sink_.reset();
    av_packet_free(&packet_);
    video_index_ = audio_index_ = data_index_ = -1;
    last_video_pts_ = last_audio_pts_ = last_data_pts_ = 0;
    first_time_ = 0;
    continuing_ = false;
}

int ffmpeg_muxer::open_io()
{
    const int output = params_.output;
    void* opaque = reinterpret_cast<void*>(intptr_t(params_.id));
    if (output == output_rtsp_push)
        return 0;
    if (output == output_rtmp) {
        // A stop of the push worker ends a connect or write that waits on the network.
        AVIOInterruptCB interrupt{interrupt_when_stopped, &params_};
        AVDictionary* options = nullptr;
        // An I/O time-out of 5 s on the connection ("timeout" of rtmp means listen).
        av_dict_set(&options, "rw_timeout", "5000000", 0);
        // RTMPS: the server's certificate is checked against the system's trust store
        // and its name (the server name is sent in the handshake).
        if (av_strncasecmp(params_.url.c_str(), "rtmps://", 8) == 0)
            av_dict_set(&options, "tls_verify", "1", 0);
        int ret = avio_open2(&io_, params_.url.c_str(), AVIO_FLAG_WRITE, &interrupt, &options);
        av_dict_free(&options);
        if (ret < 0) {
            printf("avio_open failed %s %p\n", loggable_url(params_.url).c_str(), static_cast<void*>(io_));
            io_ = nullptr;
            return -1;
        }
        return 0;
    }
    int size = io_buffer_size;
    int (*sink)(void*, uint8_t*, int) = nullptr;
    switch (output) {
    case output_http_ts: {
        int packets = params_.ts_chunk_bytes / ts_packet_size;
        if (packets >= hls_ts_packets)
            packets = hls_ts_packets;
        if (packets < 1)
            packets = 1;
        size = packets * ts_packet_size;
        // The live clients get each frame's packets at its end; the fan-out keeps
        // chunks of the buffer's size.
        ts_sink_ = std::make_unique<http_ts_sink>(params_.id, size, on_ts_live, on_ts_chunk);
        opaque = ts_sink_.get();
        sink = http_ts_sink::avio_write;
        break;
    }
    case output_hls_ts:
        size = hls_ts_packets * ts_packet_size;
        sink = hls_sink;
        break;
    case output_http_flv: sink = flv_sink; break;
    case output_rtp_video: sink = rtsp_video_sink; break;
    case output_rtp_audio: sink = rtsp_audio_sink; break;
    case output_rtp_ts: sink = rtp_ts_sink; break;
    default: return -1;
    }
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(size_t(size)));
    if (!buffer)
        return -1;
    io_ = avio_alloc_context(buffer, size, 1, opaque, nullptr, sink, nullptr);
    if (!io_) {
        av_free(buffer);
        return -1;
    }
    return 0;
}

int ffmpeg_muxer::open(const muxer_params& params)
{
    if (is_open())
        return -1;
    if (!params.sample_rate || !params.channels || !params.audio_bit_rate || !params.width ||
        !params.height || !params.frame_rate || !params.bit_rate)
        return -1;
    params_ = params;
    const int output = params_.output;
    const char* format = format_of(output);
    if (!format)
        return -1;
    packet_ = av_packet_alloc();
    if (!packet_ || open_io() < 0) {
        release();
        return -1;
    }
    if (open_streams() < 0) {
        release();
        return -1;
    }
    return 0;
}

int ffmpeg_muxer::open_streams()
{
    const int output = params_.output;
    std::vector<writer_stream> streams = describe_streams(params_);
    for (size_t i = 0; i < streams.size(); ++i) {
        if (streams[i].type == AVMEDIA_TYPE_VIDEO)
            video_index_ = int(i);
        else {
            audio_index_ = int(i);
            audio_codec_id_ = streams[i].codec_id;
        }
    }

    return uses_own_writer(output) ? open_writer(streams) : open_context(streams);
}

// MPEG-TS and FLV: the project's own container writer over the byte output.
int ffmpeg_muxer::open_writer(const std::vector<writer_stream>& streams)
{
    const int output = params_.output;
    writer_ = make_container_writer(format_of(output));
    if (!writer_) {
        printf("avformat_alloc_output_context2 failed.\n");
        return -1;
    }
    writer_setup setup;
    setup.io = io_;
    setup.url = params_.url;
    setup.max_interleave_delta_us = 500000;
    setup.segmented = output == output_hls_ts;
    AVDictionary* options = nullptr;
    AVDictionary* metadata = nullptr;
    if (output == output_http_ts) {
        http_ts_options(params_, &options, setup);
        av_dict_set(&metadata, "service_name", params_.service_name.c_str(), 0);
        av_dict_set(&metadata, "service_provider", params_.service_provider.c_str(), 0);
    }
    if (output == output_rtmp)
        av_dict_set(&metadata, "ali_abs_base_time",
                    std::to_string(uint64_t(av_gettime() / 1000)).c_str(), 0);
    setup.metadata = metadata;
    if (params_.continuity && output_continues(output))
        setup.ts_carry = &params_.continuity->ts;
    int ret = writer_->open(setup, streams, &options);
    av_dict_free(&options);
    av_dict_free(&metadata);
    if (ret < 0) {
        writer_.reset();
        return -1;
    }
    return 0;
}

// RTP and RTSP: FFmpeg's own muxers.
int ffmpeg_muxer::open_context(const std::vector<writer_stream>& streams)
{
    const int output = params_.output;
    const char* url = output == output_rtsp_push ? params_.url.c_str() : nullptr;
    if (avformat_alloc_output_context2(&format_context_, nullptr, format_of(output), url) < 0 ||
        !format_context_) {
        printf("avformat_alloc_output_context2 failed.\n");
        format_context_ = nullptr;
        return -1;
    }
    if (io_) {
        format_context_->pb = io_;
        format_context_->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    if (output == output_rtp_ts) {
        AVStream* st = avformat_new_stream(format_context_, nullptr);
        if (!st)
            return -1;
        st->codecpar->codec_type = AVMEDIA_TYPE_DATA;
        st->codecpar->codec_id = AV_CODEC_ID_MPEG2TS;
        format_context_->packet_size = 1500;
        data_index_ = 0;
        video_index_ = audio_index_ = -1;
    } else {
        for (const writer_stream& w : streams)
            if (!add_stream(format_context_, w))
                return -1;
    }
    if ((output == output_rtp_video || output == output_rtp_audio) && params_.start_pts_us != 0) {
        // Both RTP muxers of a stream count from one capture time and report it as
        // the same wall-clock time (the capture clock moved by one offset): their
        // sender reports give the tracks one relation, through every restart.
        first_time_ = params_.start_pts_us - rtp_lead_us;
        format_context_->start_time_realtime = first_time_ + capture_to_wall_us();
    }
    if (output == output_rtp_ts) {
        // MPEG-TS over RTP is stamped by the wall clock from the open on (whole
        // milliseconds, as the reports count), so that its reports map its packets.
        first_time_ = av_gettime() / 1000 * 1000;
        format_context_->start_time_realtime = first_time_;
    }
    format_context_->max_interleave_delta = 500000;
    av_dump_format(format_context_, 0, url ? loggable_url(url).c_str() : "", 1);
    if (output == output_rtp_video || output == output_rtp_audio)
        format_context_->packet_size = audio_codec_id_ == AV_CODEC_ID_OPUS ? 1350 : 1200;

    AVDictionary* options = nullptr;
    if (output == output_rtsp_push) {
        av_dict_set(&options, "rtsp_transport", "tcp", 0);
        // Socket I/O gives up after 5 s, and at once when the push worker stops.
        av_dict_set(&options, "timeout", "5000000", 0);
        format_context_->interrupt_callback = AVIOInterruptCB{interrupt_when_stopped, &params_};
    }
    if (output == output_rtp_audio && params_.sample_rate == 8000) {
        if (params_.audio_codec == audio_codec_alaw)
            av_dict_set(&options, "payload_type", "8", 0);
        else if (params_.audio_codec == audio_codec_mulaw)
            av_dict_set(&options, "payload_type", "0", 0);
    }
    int ret = avformat_write_header(format_context_, &options);
    av_dict_free(&options);
    if (ret < 0) {
        // Nothing can be written after a failed header: report it, so that the slot
        // retries later.
        return -1;
    }
    header_written_ = true;
    if (output == output_rtp_video || output == output_rtp_audio || output == output_rtp_ts) {
        std::vector<char> sdp(16384);
        AVFormatContext* contexts[1] = {format_context_};
        if (av_sdp_create(contexts, 1, sdp.data(), int(sdp.size())) == 0)
            sdp_store::store(params_.id, output == output_rtp_video, output == output_rtp_ts, sdp.data());
    }
    return 0;
}

ffmpeg_muxer::rational ffmpeg_muxer::time_base(int index) const
{
    if (writer_) {
        const AVRational tb = writer_->streams()[size_t(index)].time_base;
        return {tb.num, tb.den};
    }
    const AVRational tb = format_context_->streams[index]->time_base;
    return {tb.num, tb.den};
}

int64_t ffmpeg_muxer::relative_time(int64_t pts_us)
{
    output_continuity* c = output_continues(params_.output) ? params_.continuity : nullptr;
    if (c) {
        // Viewers stay connected through a restart: time goes on from the last muxer's.
        if (!continuing_) {
            continuing_ = true;
            return c->begin(pts_us, params_.frame_rate > 0 ? 1000000 / params_.frame_rate : 40000);
        }
        return c->relative(pts_us);
    }
    if (first_time_ == 0) {
        first_time_ = pts_us;
        return 0;
    }
    return pts_us - first_time_;
}

int ffmpeg_muxer::write_packet(int index, const uint8_t* data, int length, int64_t pts, bool key)
{
    if (writer_) {
        writer_packet pkt;
        pkt.stream_index = index;
        pkt.data = data;
        pkt.size = length;
        pkt.pts = pkt.dts = pts;
        pkt.key = key;
        int ret = writer_->write_interleaved(pkt);
        // HTTP-TS: what the packet made goes on now rather than when the byte
        // output's buffer fills with later packets (a picture would wait for the
        // next frames); the fan-out still gets whole chunks.
        if (ts_sink_)
            avio_flush(io_);
        return ret;
    }
    av_packet_unref(packet_);
    packet_->data = const_cast<uint8_t*>(data);
    packet_->size = length;
    packet_->pts = packet_->dts = pts;
    packet_->stream_index = index;
    packet_->flags = key ? AV_PKT_FLAG_KEY : 0;
    int ret = av_interleaved_write_frame(format_context_, packet_);
    av_packet_unref(packet_);
    return ret;
}

int ffmpeg_muxer::write_video(const uint8_t* data, int length, int key, int64_t pts_us)
{
    int64_t relative = relative_time(pts_us);
    if (!is_open())
        return -1;
    if (params_.audio_only)
        return 0;
    if (video_index_ < 0)
        return 0;
    const rational tb = time_base(video_index_);
    int64_t pts = av_rescale_q(relative, AVRational{1, 1000000}, AVRational{tb.num, tb.den});
    // Signed: a unit stamped before the first one must not look like a huge time.
    if (pts <= last_video_pts_)
        pts = last_video_pts_ + 1;
    last_video_pts_ = pts;
    return write_packet(video_index_, data, length, pts, key != 0);
}

int ffmpeg_muxer::write_audio(const uint8_t* data, int length, int64_t pts_us)
{
    if (!params_.audio_enable)
        return 0;
    if (!is_open())
        return -1;
    if (audio_index_ < 0)
        return 0;
    int64_t relative = relative_time(pts_us);
    if (audio_codec_id_ == AV_CODEC_ID_AAC) {
        // FLV, RTMP, RTP and RTSP carry raw AAC frames (the AudioSpecificConfig is in
        // the stream's extradata); MPEG-TS keeps ADTS unless vMix compatibility asks.
        const int output = params_.output;
        const bool raw = output == output_http_flv || output == output_rtmp || output == output_rtsp_push ||
                         output == output_rtp_audio || g_system_config.vmix_compatible;
        if (raw) {
            int header = adts_header_length(data, length);
            data += header;
            length -= header;
        }
    }
    const rational tb = time_base(audio_index_);
    int64_t pts = av_rescale_q(relative, AVRational{1, 1000000}, AVRational{tb.num, tb.den});
    if (pts <= last_audio_pts_)
        pts = last_audio_pts_ + 1;
    last_audio_pts_ = pts;
    return write_packet(audio_index_, data, length, pts, true);
}

int ffmpeg_muxer::write_data(const uint8_t* data, int length)
{
    if (!format_context_ || data_index_ < 0)
        return -1;
    // The wall clock since the open in the stream's time base (the RTP clock of
    // MPEG-TS, 90 kHz), kept strictly increasing: the RTP muxer refuses a time
    // stamp that repeats.
    int64_t pts = av_rescale_q(av_gettime() - first_time_, AVRational{1, 1000000},
                               format_context_->streams[data_index_]->time_base);
    if (pts <= last_data_pts_)
        pts = last_data_pts_ + 1;
    last_data_pts_ = pts;
    return write_packet(data_index_, data, length, pts, false);
}

int ffmpeg_muxer::flush()
{
    if (writer_) {
        const int ret = writer_->flush();
        if (ts_sink_)
            ts_sink_->flush();
        return ret < 0 ? -1 : 0;
    }
    if (!format_context_)
        return -1;
    av_interleaved_write_frame(format_context_, nullptr);
    if (format_context_->pb)
        avio_flush(format_context_->pb);
    return 0;
}
