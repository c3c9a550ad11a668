/*
 * Feeds every output of one stream: start() turns the settings into parameters for each muxer,
 * opens the UDP and SRT sockets and spawns the workers, and the push methods hand on frames,
 * audio, TS chunks, RTP packets and segments. The outputs' enable switches are read again with
 * each push, while the muxer parameters stay as start() set them. Local outputs are written
 * directly on the pushing thread; RTMP, SRT and HLS publishing go through queues to workers of
 * their own. stop() ends the workers first and then closes the muxers and sockets. The status
 * methods read the workers' state under runs_mutex_.
 */
#include "outputs/stream_outputs.h"

#include "core/media_words.h"

#include <chrono>
#include <cstdio>
#include <vector>
#include <strings.h>

#include "core/settings.h"
#include "core/status_leds.h"
#include "outputs/flv_splitter.h"
#include "outputs/fmp4_splitter.h"
#include "outputs/muxer_worker_runs.h"
#include "outputs/rtsp_server.h"
#include "outputs/sdp_store.h"

namespace {

// "/tmp/fmp4/" + uri, the first "//" made "/".
std::string fmp4_path(const std::string& uri)
{
    // A uri that begins with a slash would double it: "/live/a" gives "/tmp/fmp4//live/a" and then
    // "/tmp/fmp4/live/a". Only the first double slash is reduced.
    std::string path = "/tmp/fmp4/" + uri;
    size_t at = path.find("//");
    if (at != std::string::npos)
        path.replace(at, 2, "/");
    return path;
}

// Each codec code is a bit number in codes: with bits 1 and 3 set (10), code 3 is in and code 2 is
// not. The range test comes first because shifting by a negative count or by 32 and more is
// undefined.
bool in_codes(int code, uint32_t codes) { return code >= 0 && code < 32 && (codes >> code & 1u); }

// Copies the bytes, so the caller may reuse its buffer once this returns. When the copy fails, the
// item still comes back with its channel, kind and time, but with size 0.
orla::shared_buffer copy_item(const uint8_t* data, int length, int channel, frame_kind kind, int64_t pts)
{
    orla::shared_buffer item;
    if (length > 0 && !item.buf->assign(data, uint32_t(length)))
        item.buf->size = 0;
    item.channel = channel;
    item.kind = kind;
    item.pts = pts;
    return item;
}

// A queued copy of a video frame, with its payload type.
orla::shared_buffer copy_frame(const coded_frame& frame, int channel)
{
    orla::shared_buffer item = copy_item(frame.data, frame.length, channel, frame.kind, frame.pts);
    item.type = uint32_t(frame.type);
    return item;
}

// RTCP packet types (SR, RR, SDES, BYE, APP and the feedback types) in the second byte.
bool is_rtcp(const uint8_t* packet, int length)
{
    if (length < 2)
        return false;
    // In an RTP packet this byte holds the marker bit and the payload type: the standard MPEG-TS
    // type 33 gives 0x21 or 0xA1, outside both ranges.
    uint8_t type = packet[1];
    return (type >= 0xC0 && type <= 0xC3) || (type >= 0xC8 && type <= 0xD2);
}

const stream_config& stream_settings(int id) { return g_group_config[id / 4].stream[id % 4]; }

// MPEG-TS over RTP runs at 90 kHz.
constexpr uint32_t rtp_ts_clock_rate = 90000;

int64_t steady_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// One set of parameters is reused from block to block, each changing only the fields it names, so
// a value stays in force until a later block overwrites it. Moving a block can therefore change
// the outputs after it.
void stream_outputs::start()
{
    const int id = id_;
    const int group = id / 4;
    const int stream = id % 4;
    const system_config& sys = g_system_config;
    const group_config& g = g_group_config[group];
    const stream_config& st = g.stream[stream];

    muxer_params p = muxer_params_from_settings(group, stream);
    p.enable = int32_t(st.http_ts_enable);
    p.output = output_http_ts;
    ts_.set_params(p);

    p.enable = int32_t(st.http_hls_enable);
    p.output = output_hls_ts;
    p.url = settings_text(st.http_hls_uri);
    hls_.set_params(p);

    // The RTP muxer for MPEG-TS serves RTSP and multicast alike; when both ask for it, the RTSP
    // setting decides whether it runs.
    if (sys.ts_over_rtsp && st.rtsp_enable)
        p.enable = int32_t(st.rtsp_enable);
    else if (sys.rtp_multicast == multicast_rtp_ts)
        p.enable = int32_t(st.multicast_enable);
    else
        p.enable = 0;
    p.output = output_rtp_ts;
    rtp_ts_.set_params(p);

    p.enable = int32_t(st.http_hls_fmp4_enable);
    p.output = output_hls_fmp4;
    p.url = fmp4_path(settings_text(st.http_hls_fmp4_uri));
    hls_fmp4_.set_params(p);

    p.enable = int32_t(st.http_fmp4_enable);
    p.output = output_fmp4;
    p.url = fmp4_path(settings_text(st.http_fmp4_uri));
    fmp4_.set_params(p);

    // With MPEG-TS over RTSP the elementary RTP outputs are off. The audio copy below inherits
    // this switch, and the tracks expected for DESCRIBE are worked out from it, so both must come
    // before the FLV block changes it.
    p.enable = sys.ts_over_rtsp ? 0 : int32_t(st.rtsp_enable);
    p.output = output_rtp_video;
    rtp_video_.set_params(p);

    // A separate copy, so that the G.711 codec, rate and channel count do not reach the FLV and
    // RTMP outputs, which are set up from p further down.
    muxer_params audio = p;
    audio.output = output_rtp_audio;
    if (g.rtsp_g711) {
        audio.channels = 1;
        audio.audio_codec = g.rtsp_g711_mu ? audio_codec_mulaw : audio_codec_alaw;
        // 8 kHz when that is asked for or when no input rate is set, otherwise the rate of the
        // group's audio encoder.
        audio.sample_rate = g.rtsp_g711_8k || g.ai_samplerate == 0 ? 8000 : int32_t(g.aenc_samplerate);
    }
    rtp_audio_.set_params(audio);
    // DESCRIBE waits for the tracks these outputs will describe when they open.
    sdp_store::expect(id, p.enable != 0 && !p.audio_only, audio.enable != 0 && audio.audio_enable != 0);

    // FLV carries AAC: groups encoding MP2, AC-3 or Opus send their HE-AAC companion.
    if (g.aenc_codec == audio_codec_mp2 || g.aenc_codec == audio_codec_ac3 || g.aenc_codec == audio_codec_opus)
        p.audio_codec = audio_codec_he_aac;
    // The audio codec chosen just above holds for the push worker too, whose parameters come from
    // the same p.
    p.enable = int32_t(st.http_flv_enable);
    p.output = output_http_flv;
    flv_.set_params(p);

    // One worker serves both RTMP settings. If both are on, the publish address is used and the
    // local server's is not.
    p.enable = st.rtmp_enable || st.rtmp_publish_enable ? 1 : 0;
    p.url = st.rtmp_publish_enable ? settings_text(st.rtmp_publish_uri)
                                   : "rtmp://127.0.0.1/live" + settings_text(st.rtmp_uri);
    // The scheme of the address picks the protocol, in either case of letters: a publish address
    // beginning with "rtsp" is pushed by RTSP.
    p.output = strncasecmp(p.url.c_str(), "rtsp", 4) == 0 ? output_rtsp_push : output_rtmp;
    // Stored, like running_, before the first worker is spawned, so a new thread cannot find the
    // values of the previous start.
    push_params_ = p;

    running_ = 1;
    if (p.enable == 1)
        spawn_thread(worker_rtmp);

    // The socket is opened for whichever kind of multicast is set; the push methods decide whether
    // TS chunks, RTP packets or private data go out on it.
    if (st.multicast_enable) {
        udp_.open(settings_text(st.multicast_ip), st.multicast_port, sys.udp_ttl);
        if (st.venc_ts_muxrate.load() == 0)
            printf("mp:v:%d a:%d\n", int(st.venc_bitrate.load() * 1000), int(g.aenc_bitrate));
    }
    // The result is not needed: while no listener is open, write() returns -2 and push_ts() tries
    // the open again with the next chunk.
    if (st.srt_enable)
        srt_listener_.open(id, srt_muxer::listener, std::string(), int(st.srt_port));
    if (st.srt_publish_enable)
        spawn_thread(worker_srt);
    if (st.hls_publish_enable)
        spawn_thread(worker_hls);
}

void stream_outputs::stop()
{
    running_ = 0;
    // Each worker closes its own output as it ends.
    stop_workers();

    // The muxers close before the sockets, so anything a muxer might still hand on while closing
    // would find them open.
    ts_.close();
    hls_.close();
    flv_.close();
    rtp_ts_.close();
    hls_fmp4_.close();
    fmp4_.close();
    rtp_video_.close();
    rtp_audio_.close();

    udp_.close();
    srt_listener_.close();
}

// False as well when no worker exists, so a caller that tests this needs no check of its own
// before it offers an item. With a full queue the item is dropped and the pushing thread does not
// wait.
bool stream_outputs::rtmp_has_room() const { return rtmp_run_ && rtmp_run_->size() < rtmp_queue_limit; }

void stream_outputs::push_video(const coded_frame& frame)
{
    const int stream = id_;
    const stream_config& st = stream_settings(stream);
    if (st.rtmp_enable || st.rtmp_publish_enable) {
        // Copied only for a running worker whose queue has room.
        if (rtmp_has_room())
            offer_rtmp(copy_frame(frame, stream));
    } else if (stream == 0 || stream == 1) {
        // The id counts over all groups, so only the first two streams of group 0 get here, and
        // only while both RTMP settings are off.
        muxer_idle_hook(stream);
    }
    if (st.http_ts_enable)
        ts_.write_video(frame);
    if (st.http_hls_enable)
        hls_.write_video(frame);
    // A failed write resets the splitter of this stream alone, and the frame still goes on to the
    // outputs below.
    if (st.http_flv_enable && flv_.write_video(frame) != 0)
        flv_splitter_reset_one(stream);
    if (st.rtsp_enable) {
        rtp_video_.write_video(frame);
        // The audio output gets no pictures, just the parameter sets, which let it open together
        // with the video one.
        if (frame.kind == frame_parameter_sets)
            rtp_audio_.write_video(frame);
    }
    // Both fMP4 outputs use the same splitter slot, so a failure in either one resets it.
    if (st.http_hls_fmp4_enable && hls_fmp4_.write_video(frame) != 0)
        fmp4_splitter_reset_one(stream);
    if (st.http_fmp4_enable && fmp4_.write_video(frame) != 0)
        fmp4_splitter_reset_one(stream);
}

void stream_outputs::push_mjpeg_video(const coded_frame& frame)
{
    if (!stream_settings(id_).rtsp_enable)
        return;
    rtp_video_.write_video(frame);
    // Lets the audio RTP output open together with the video one.
    coded_frame opening = frame;
    // Motion JPEG brings no parameter sets, so each frame is offered under that kind. Changing a
    // copy leaves the caller's frame as it was.
    opening.kind = frame_parameter_sets;
    rtp_audio_.write_video(opening);
}

// codes tells which codecs this audio can serve, one bit each. Every output compares its own codec
// with it, so audio of another family passes it by without an error.
void stream_outputs::push_family_audio(const uint8_t* data, int length, int64_t pts, uint32_t codes)
{
    const stream_config& st = stream_settings(id_);
    if (st.http_ts_enable && in_codes(ts_.audio_codec(), codes))
        ts_.write_audio(data, length, pts);
    if (st.http_hls_enable && in_codes(hls_.audio_codec(), codes))
        hls_.write_audio(data, length, pts);
    if (st.rtsp_enable && in_codes(rtp_audio_.audio_codec(), codes))
        rtp_audio_.write_audio(data, length, pts);
}

void stream_outputs::push_flv_audio(const uint8_t* data, int length, int64_t pts, bool aac,
                                    orla::shared_buffer& item, bool& copied)
{
    const stream_config& st = stream_settings(id_);
    // The FLV muxer's codec also stands for the RTMP worker's, since start() gave both the same
    // one. AAC data fits any code up to HE-AAC v2; other data is taken only by an MP3 output.
    int code = flv_.audio_codec();
    if (aac ? code > audio_codec_he_aac_v2 : code != audio_codec_mp3)
        return;
    if (st.http_flv_enable && flv_.write_audio(data, length, pts) != 0)
        flv_splitter_reset_one(id_);
    if ((st.rtmp_enable || st.rtmp_publish_enable) && rtmp_has_room()) {
        // item and copied belong to the caller, so one copy can serve several calls with the same
        // audio. That is why its channel is the group number and not the stream's, as it is for
        // video.
        if (!copied)
            item = copy_item(data, length, id_ / 4, frame_audio, pts);
        copied = true;
        offer_rtmp(item);
    }
}

// Either law passes the test, and the data is not compared with it, so the caller must push audio
// in the law that start() chose for the group.
void stream_outputs::push_g711_audio(const uint8_t* data, int length, int64_t pts)
{
    int code = rtp_audio_.audio_codec();
    if (stream_settings(id_).rtsp_enable && (code == audio_codec_alaw || code == audio_codec_mulaw))
        rtp_audio_.write_audio(data, length, pts);
}

void stream_outputs::push_ts(const uint8_t* data, int length)
{
    const system_config& sys = g_system_config;
    const stream_config& st = stream_settings(id_);
    if (sys.rtp_multicast == multicast_udp_ts && st.multicast_enable)
        udp_.send(data, length);
    // Both a failed send and a missing listener lead here. While the closed sockets still hold the
    // port, the open fails and the next chunk tries again; open_listener keeps these attempts
    // cheap and spaced out. The chunk that met the failure is not sent again.
    if (st.srt_enable && srt_listener_.write(data, length) != 0) {
        srt_listener_.close();
        srt_listener_.open(id_, srt_muxer::listener, std::string(), int(st.srt_port));
    }
    // A chunk that finds the queue full is left out, so a slow server costs data on its own output
    // and does not delay the others.
    if (st.srt_publish_enable && srt_run_ && srt_run_->size() < srt_queue_limit)
        srt_run_->offer(copy_item(data, length, id_, frame_other, 0)); // a TS chunk: kind and time unread
    if ((sys.rtp_multicast == multicast_rtp_ts && st.multicast_enable) || (sys.ts_over_rtsp && st.rtsp_enable))
        rtp_ts_.write_data(data, length);
}

void stream_outputs::push_rtp_packet(const uint8_t* packet, int length)
{
    const system_config& sys = g_system_config;
    const stream_config& st = stream_settings(id_);
    if (sys.rtp_multicast == multicast_rtp_ts && st.multicast_enable) {
        // The group hears one sender through every restart of the muxer; its RTCP
        // only keeps the sender's mapping (the group has no RTCP port).
        const bool rtcp = is_rtcp(packet, length);
        // Kept per thread, so its memory is reused from packet to packet. The rewrite works on
        // this copy because the packet is read-only and RTSP clients must get it unchanged below.
        thread_local std::vector<uint8_t> copy;
        copy.assign(packet, packet + length);
        rtp_continuity::result kept;
        {
            // The lock covers the rewrite, which changes the sender's shared numbering, and is
            // released before the network send.
            std::lock_guard<std::mutex> guard(multicast_sender_.mutex);
            kept = multicast_sender_.continuity.rewrite(copy.data(), length, rtcp, rtp_ts_clock_rate, steady_us());
        }
        // RTCP has done its work in the rewrite and goes no further; a packet that the rewrite
        // marks as dropped is not sent either.
        if (!rtcp && kept != rtp_continuity::drop)
            udp_.send(copy.data(), length);
    }
    if (sys.ts_over_rtsp && st.rtsp_enable)
        rtsp_send_packet(id_, 1, packet, length);
}

void stream_outputs::push_private_udp(const uint8_t* data, int length)
{
    if (g_system_config.rtp_multicast == multicast_private && stream_settings(id_).multicast_enable)
        udp_.send(data, length);
}

void stream_outputs::push_hls_segment(const orla::shared_buffer& segment)
{
    if (stream_settings(id_).hls_publish_enable && hls_run_)
        hls_run_->offer(segment);
}

// The lock keeps the worker's run from being replaced or released between the test and the read.
// With no run the answer is -1, the same as for a connection that is down.
int stream_outputs::rtmp_status() const
{
    std::lock_guard<std::mutex> lock(runs_mutex_);
    return rtmp_run_ ? rtmp_run_->result.load() : -1;
}

int stream_outputs::srt_publish_status() const
{
    std::lock_guard<std::mutex> lock(runs_mutex_);
    return srt_run_ ? srt_run_->caller.state() : -1;
}

// Empty when no SRT worker has been started, which tells that case from one with a failed
// connection and a reason.
std::string stream_outputs::srt_publish_state() const
{
    std::lock_guard<std::mutex> lock(runs_mutex_);
    return srt_run_ ? srt_run_->caller.status() : std::string();
}

std::string stream_outputs::hls_publish_status() const
{
    std::lock_guard<std::mutex> lock(runs_mutex_);
    return hls_run_ ? hls_run_->publisher.status() : std::string();
}
