#include "outputs/muxer_manager.h"

#include "core/media_words.h"

#include <cstdio>
#include <strings.h>

#include <boost/thread/thread.hpp>

#include "core/settings.h"
#include "gbagent/survsip.h"
#include "outputs/muxer_worker_runs.h"
#include "outputs/output_carriers.h"

namespace {

// "/tmp/fmp4/" + uri, the first "//" made "/".
std::string fmp4_path(const std::string& uri)
{
    std::string path = "/tmp/fmp4/" + uri;
    size_t at = path.find("//");
    if (at != std::string::npos)
        path.replace(at, 2, "/");
    return path;
}

} // namespace

muxer_manager& muxer_manager::instance()
{
    // Never destroyed: closing outputs at process exit would write to receivers
    // that are already gone.
    static muxer_manager* manager = new muxer_manager;
    return *manager;
}

muxer_manager::muxer_manager() = default;

void muxer_manager::start_all()
{
    for (int g = 0; g < group_count; ++g)
        start_group(g);
}

void muxer_manager::stop_all()
{
    for (int g = 0; g < group_count; ++g)
        stop_group(g);
}

void muxer_manager::start_group(int group)
{
    if (group < 0 || group >= group_count)
        return;
    for (int s = 0; s < 4; ++s)
        start_stream(group, s);
    if (g_group_config[group].gb28181_enable)
        start_gb28181(group);
}

void muxer_manager::stop_group(int group)
{
    if (group < 0 || group >= group_count)
        return;
    for (int s = 0; s < 4; ++s)
        stop_stream(group, s);
    gb28181_agent& agent = gb28181_agents[group];
    if (agent.handle != -1) {
        GB28181_stop(agent.handle);
        GB28181_delete(agent.handle);
        agent.handle = -1;
        agent.started = 0;
    }
}

void muxer_manager::start_stream(int group, int stream)
{
    const int id = 4 * group + stream;
    const system_config& sys = g_system_config;
    const group_config& g = g_group_config[group];
    const stream_config& st = g.stream[stream];

    muxer_params p = muxer_params_from_settings(group, stream);
    p.enable = int32_t(st.http_ts_enable);
    p.output = output_http_ts;
    ts_slots[id].set_params(p);

    p.enable = int32_t(st.http_hls_enable);
    p.output = output_hls_ts;
    p.url = settings_text(st.http_hls_uri);
    hls_slots[id].set_params(p);

    if (sys.ts_over_rtsp && st.rtsp_enable)
        p.enable = int32_t(st.rtsp_enable);
    else if (sys.rtp_multicast == 1)
        p.enable = int32_t(st.multicast_enable);
    else
        p.enable = 0;
    p.output = output_rtp_ts;
    rtp_ts_slots[id].set_params(p);

    p.enable = int32_t(st.http_hls_fmp4_enable);
    p.output = output_hls_fmp4;
    p.url = fmp4_path(settings_text(st.http_hls_fmp4_uri));
    hls_fmp4_slots[id].set_params(p);

    p.enable = int32_t(st.http_fmp4_enable);
    p.output = output_fmp4;
    p.url = fmp4_path(settings_text(st.http_fmp4_uri));
    fmp4_slots[id].set_params(p);

    p.enable = sys.ts_over_rtsp ? 0 : int32_t(st.rtsp_enable);
    p.output = output_rtp_video;
    rtp_video_slots[id].set_params(p);

    muxer_params audio = p;
    audio.output = output_rtp_audio;
    if (g.rtsp_g711) {
        audio.channels = 1;
        audio.audio_codec = g.rtsp_g711_mu ? 9 : 8;
        audio.sample_rate = g.rtsp_g711_8k || g.ai_samplerate == 0 ? 8000 : int32_t(g.aenc_samplerate);
    }
    rtp_audio_slots[id].set_params(audio);

    // FLV carries AAC: groups encoding MP2, AC-3 or Opus send their HE-AAC companion.
    if (g.aenc_codec == audio_codec_mp2 || g.aenc_codec == audio_codec_ac3 || g.aenc_codec == audio_codec_opus)
        p.audio_codec = 1;
    p.enable = int32_t(st.http_flv_enable);
    p.output = output_http_flv;
    flv_slots[id].set_params(p);

    p.enable = st.rtmp_enable || st.rtmp_publish_enable ? 1 : 0;
    p.url = st.rtmp_publish_enable ? settings_text(st.rtmp_publish_uri)
                                   : "rtmp://127.0.0.1/live" + settings_text(st.rtmp_uri);
    p.output = strncasecmp(p.url.c_str(), "rtsp", 4) == 0 ? output_rtsp_push : output_rtmp;
    push_params_[id] = p;

    stream_running[id] = 1;
    if (p.enable == 1)
        spawn_thread(worker_rtmp, id);

    if (st.multicast_enable) {
        udp_targets[id].open(settings_text(st.multicast_ip), st.multicast_port, sys.udp_ttl);
        if (st.venc_ts_muxrate.load() == 0)
            printf("mp:v:%d a:%d\n", int(st.venc_bitrate.load() * 1000), int(g.aenc_bitrate));
    }
    if (st.srt_enable)
        srt_listeners[id].open(id, srt_muxer::listener, std::string(), int(st.srt_port));
    if (st.srt_publish_enable)
        spawn_thread(worker_srt, id);
    if (st.hls_publish_enable)
        spawn_thread(worker_hls, id);
}

void muxer_manager::stop_stream(int group, int stream)
{
    const int id = 4 * group + stream;
    stream_running[id] = 0;
    // Each worker closes its own output as it ends.
    stop_workers(id);

    ts_slots[id].close();
    hls_slots[id].close();
    flv_slots[id].close();
    rtp_ts_slots[id].close();
    hls_fmp4_slots[id].close();
    fmp4_slots[id].close();
    rtp_video_slots[id].close();
    rtp_audio_slots[id].close();

    udp_targets[id].close();
    srt_listeners[id].close();
}

int muxer_manager::start_gb28181(int group)
{
    if (group < 0 || group >= group_count)
        return -1;
    const group_config& g = g_group_config[group];
    gb28181_agent& agent = gb28181_agents[group];
    agent.handle = GB28181_new();
    std::string session, addr, server_id, user_id, password;
    {
        std::lock_guard<std::recursive_mutex> guard(settings_mutex());
        session = g.gb28181_video_session;
        addr = g.gb28181_server_addr;
        server_id = g.gb28181_server_id;
        user_id = g.gb28181_user_id;
        password = g.gb28181_user_pwd;
    }
    GB28181_setVideoCodecid(agent.handle, session.c_str());
    std::string port = std::to_string(g.gb28181_server_port);
    // A stream number outside the group's four gets the codec of its first stream.
    const int id = g.gb28181_stream_id;
    int selected = id >= 0 && id < 4 ? id : 0;
    int codec = int(g.stream[selected].venc_codec.load());
    if (GB28181_start(agent.handle, addr.c_str(), port.c_str(), server_id.c_str(), user_id.c_str(),
                      password.c_str(), codec, int(g.gb28181_hbt_max_count)) != 0)
        return -1;
    GB28181_registertime(agent.handle, g.gb28181_alive_time);
    GB28181_heartbeattime(agent.handle, g.gb28181_heartbeat_time);
    agent.started = 1;
    return 0;
}

int muxer_manager::rtmp_status(int stream) const
{
    if (stream < 0 || stream >= stream_count)
        return -1;
    std::lock_guard<std::mutex> lock(runs_mutex_);
    return rtmp_runs[stream] ? rtmp_runs[stream]->result.load() : -1;
}

int muxer_manager::srt_publish_status(int stream) const
{
    if (stream < 0 || stream >= stream_count)
        return -1;
    std::lock_guard<std::mutex> lock(runs_mutex_);
    return srt_runs[stream] ? srt_runs[stream]->caller.state() : -1;
}

std::string muxer_manager::hls_publish_status(int stream) const
{
    if (stream < 0 || stream >= stream_count)
        return std::string();
    std::lock_guard<std::mutex> lock(runs_mutex_);
    return hls_runs[stream] ? hls_runs[stream]->publisher.status() : std::string();
}

int muxer_manager::gb28181_publish_status(int group) const
{
    return GB28181_getstate(group >= 0 && group < group_count ? gb28181_agents[group].handle : -1);
}
