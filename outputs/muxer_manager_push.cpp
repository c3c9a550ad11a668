// The push operations of the output manager: every encoded unit, audio frame and
// muxed chunk of a stream reaches the stream's enabled outputs here, on the
// calling thread; only what a worker thread sends is copied into its queue.
#include "outputs/muxer_manager.h"

#include "core/media_words.h"

#include "core/settings.h"
#include "core/status_leds.h"
#include "gbagent/survsip.h"
#include "outputs/flv_splitter.h"
#include "outputs/fmp4_splitter.h"
#include "outputs/muxer_worker_runs.h"
#include "outputs/rtsp_server.h"

namespace {


// Audio codec codes of each push family, as bit sets.
constexpr uint32_t codes_aac = 1u << 0 | 1u << 1 | 1u << 2;
constexpr uint32_t codes_mp3 = 1u << 4;
constexpr uint32_t codes_mp2 = 1u << 6;
constexpr uint32_t codes_ac3 = 1u << 7;
constexpr uint32_t codes_opus = 1u << 10;

bool in_codes(int code, uint32_t codes) { return code >= 0 && code < 32 && (codes >> code & 1u); }

orla::shared_buffer copy_item(const uint8_t* data, int length, int channel, int kind, int64_t pts)
{
    orla::shared_buffer item;
    if (length > 0 && !item.buf->assign(data, uint32_t(length)))
        item.buf->size = 0;
    item.channel = channel;
    item.kind = kind;
    item.pts = pts;
    return item;
}

bool valid_stream(int stream) { return stream >= 0 && stream < muxer_manager::stream_count; }
bool valid_group(int group) { return group >= 0 && group < muxer_manager::group_count; }

// RTCP packet types (SR, RR, SDES, BYE, APP and the feedback types) in the second byte.
bool is_rtcp(const uint8_t* packet, int length)
{
    if (length < 2)
        return false;
    uint8_t type = packet[1];
    return (type >= 0xC0 && type <= 0xC3) || (type >= 0xC8 && type <= 0xD2);
}

// The agent's media time: whole milliseconds since the first unit ever pushed, in
// the clock's ticks (90 per ms for video, 8 for G.711), cut to 32 bits.
uint32_t agent_time(uint64_t& first, int64_t pts, unsigned ticks_per_ms)
{
    if (first == 0) {
        first = uint64_t(pts);
        return 0;
    }
    return uint32_t((uint64_t(pts) - first) / 1000 * ticks_per_ms);
}

} // namespace

void muxer_manager::push_video(int stream, int, const uint8_t* data, int length, int kind, int64_t pts)
{
    if (!valid_stream(stream))
        return;
    const int group = stream / 4;
    const group_config& g = g_group_config[group];
    const stream_config& st = g.stream[stream % 4];

    if (st.rtmp_enable || st.rtmp_publish_enable) {
        // Copied only for a running worker whose queue has room.
        if (rtmp_runs[stream] && rtmp_runs[stream]->size() < rtmp_queue_limit)
            offer_rtmp(stream, copy_item(data, length, stream, kind, pts));
    } else if (stream == 0 || stream == 1) {
        muxer_idle_hook(stream);
    }
    if (st.http_ts_enable)
        ts_slots[stream].write_video(data, length, kind, pts);
    if (st.http_hls_enable)
        hls_slots[stream].write_video(data, length, kind, pts);
    if (st.http_flv_enable && flv_slots[stream].write_video(data, length, kind, pts) != 0)
        flv_splitter_reset_one(stream);
    if (st.rtsp_enable) {
        rtp_video_slots[stream].write_video(data, length, kind, pts);
        if (kind == frame_parameter_sets)
            rtp_audio_slots[stream].write_video(data, length, frame_parameter_sets, pts);
    }
    gb28181_agent& agent = gb28181_agents[group];
    if (g.gb28181_enable && stream % 4 == g.gb28181_stream_id && agent.handle != -1 && agent.started &&
        kind != frame_parameter_sets) {
        uint32_t time = agent_time(agent.first_video_time, pts, 90);
        GB28181_pushvideo(agent.handle, reinterpret_cast<const char*>(data), length, time, time);
    }
    if (st.http_hls_fmp4_enable && hls_fmp4_slots[stream].write_video(data, length, kind, pts) != 0)
        fmp4_splitter_reset_one(stream);
    if (st.http_fmp4_enable && fmp4_slots[stream].write_video(data, length, kind, pts) != 0)
        fmp4_splitter_reset_one(stream);
}

void muxer_manager::push_mjpeg_video(int stream, int, const uint8_t* data, int length, int kind, int64_t pts)
{
    if (!valid_stream(stream) || !g_group_config[stream / 4].stream[stream % 4].rtsp_enable)
        return;
    rtp_video_slots[stream].write_video(data, length, kind, pts);
    // Lets the audio RTP output open together with the video one.
    rtp_audio_slots[stream].write_video(data, length, frame_parameter_sets, pts);
}

void muxer_manager::push_family_audio(int group, const uint8_t* data, int length, int64_t pts, uint32_t codes)
{
    if (!valid_group(group))
        return;
    for (int s = 0; s < 4; ++s) {
        const int id = 4 * group + s;
        const stream_config& st = g_group_config[group].stream[s];
        if (st.http_ts_enable && in_codes(ts_slots[id].audio_codec(), codes))
            ts_slots[id].write_audio(data, length, pts);
        if (st.http_hls_enable && in_codes(hls_slots[id].audio_codec(), codes))
            hls_slots[id].write_audio(data, length, pts);
        if (st.rtsp_enable && in_codes(rtp_audio_slots[id].audio_codec(), codes))
            rtp_audio_slots[id].write_audio(data, length, pts);
    }
}

void muxer_manager::push_flv_audio(int group, const uint8_t* data, int length, int64_t pts, bool aac)
{
    if (!valid_group(group))
        return;
    orla::shared_buffer item;
    bool copied = false;
    for (int s = 0; s < 4; ++s) {
        const int id = 4 * group + s;
        const stream_config& st = g_group_config[group].stream[s];
        int code = flv_slots[id].audio_codec();
        if (aac ? code > 2 : code != 4)
            continue;
        if (st.http_flv_enable && flv_slots[id].write_audio(data, length, pts) != 0)
            flv_splitter_reset_one(id);
        if ((st.rtmp_enable || st.rtmp_publish_enable) && rtmp_runs[id] && rtmp_runs[id]->size() < rtmp_queue_limit) {
            // One copy of the frame, shared by the group's queues.
            if (!copied)
                item = copy_item(data, length, group, frame_audio, pts);
            copied = true;
            offer_rtmp(id, item);
        }
    }
}

void muxer_manager::push_coded_audio(int code, int group, const uint8_t* data, int length, int64_t pts)
{
    switch (code) {
    case audio_code_aac: push_aac_audio(group, data, length, pts); break;
    case audio_code_mp3: push_mp3_audio(group, data, length, pts); break;
    case audio_code_mp2: push_mp2_audio(group, data, length, pts); break;
    case audio_code_ac3: push_ac3_audio(group, data, length, pts); break;
    case audio_code_opus: push_opus_audio(group, data, length, pts); break;
    case audio_code_g711: push_g711_audio(group, data, length, pts); break;
    default: break;
    }
}

void muxer_manager::push_aac_audio(int group, const uint8_t* data, int length, int64_t pts)
{
    push_family_audio(group, data, length, pts, codes_aac);
    push_flv_audio(group, data, length, pts, true);
}

void muxer_manager::push_mp3_audio(int group, const uint8_t* data, int length, int64_t pts)
{
    push_family_audio(group, data, length, pts, codes_mp3);
    push_flv_audio(group, data, length, pts, false);
}

void muxer_manager::push_mp2_audio(int group, const uint8_t* data, int length, int64_t pts)
{
    push_family_audio(group, data, length, pts, codes_mp2);
}

void muxer_manager::push_ac3_audio(int group, const uint8_t* data, int length, int64_t pts)
{
    push_family_audio(group, data, length, pts, codes_ac3);
}

void muxer_manager::push_opus_audio(int group, const uint8_t* data, int length, int64_t pts)
{
    push_family_audio(group, data, length, pts, codes_opus);
}

void muxer_manager::push_g711_audio(int group, const uint8_t* data, int length, int64_t pts)
{
    if (!valid_group(group))
        return;
    const group_config& g = g_group_config[group];
    gb28181_agent& agent = gb28181_agents[group];
    if (g.rtsp_g711_8k && g.gb28181_enable && !g_system_config.video_only && agent.handle != -1 &&
        agent.started) {
        uint32_t time = agent_time(agent.first_audio_time, pts, 8);
        GB28181_pushaudio(agent.handle, reinterpret_cast<const char*>(data), length, time, time);
    }
    for (int s = 0; s < 4; ++s) {
        const int id = 4 * group + s;
        int code = rtp_audio_slots[id].audio_codec();
        if (g.stream[s].rtsp_enable && (code == 8 || code == 9))
            rtp_audio_slots[id].write_audio(data, length, pts);
    }
}

void muxer_manager::push_ts(int stream, const uint8_t* data, int length)
{
    if (!valid_stream(stream))
        return;
    const system_config& sys = g_system_config;
    const stream_config& st = g_group_config[stream / 4].stream[stream % 4];
    if (sys.rtp_multicast == 0 && st.multicast_enable)
        udp_targets[stream].send(data, length);
    if (st.srt_enable && srt_listeners[stream].write(data, length) != 0) {
        srt_listeners[stream].close();
        srt_listeners[stream].open(stream, srt_muxer::listener, std::string(), int(st.srt_port));
    }
    if (st.srt_publish_enable && srt_runs[stream] && srt_runs[stream]->size() < srt_queue_limit)
        srt_runs[stream]->offer(copy_item(data, length, stream, 0, 0));
    if ((sys.rtp_multicast == 1 && st.multicast_enable) || (sys.ts_over_rtsp && st.rtsp_enable))
        rtp_ts_slots[stream].write_data(data, length);
}

void muxer_manager::push_rtp_packet(int stream, const uint8_t* packet, int length)
{
    if (!valid_stream(stream))
        return;
    const system_config& sys = g_system_config;
    const stream_config& st = g_group_config[stream / 4].stream[stream % 4];
    if (sys.rtp_multicast == 1 && st.multicast_enable && !is_rtcp(packet, length))
        udp_targets[stream].send(packet, length);
    if (sys.ts_over_rtsp && st.rtsp_enable)
        rtsp_send_packet(stream, 1, packet, length);
}

void muxer_manager::push_private_udp(int stream, const uint8_t* data, int length)
{
    if (!valid_stream(stream))
        return;
    if (g_system_config.rtp_multicast == 3 && g_group_config[stream / 4].stream[stream % 4].multicast_enable)
        udp_targets[stream].send(data, length);
}

void muxer_manager::push_hls_segment(int stream, const orla::shared_buffer& segment)
{
    if (!valid_stream(stream))
        return;
    if (g_group_config[stream / 4].stream[stream % 4].hls_publish_enable && hls_runs[stream])
        hls_runs[stream]->offer(segment);
}
