#include "outputs/muxer_manager.h"

#include "core/settings.h"
#include "gbagent/survsip.h"
#include "outputs/rtsp_server.h"

#include <mutex>
#include <thread>
#include <vector>

muxer_manager& muxer_manager::instance()
{
    // Never destroyed: closing outputs at process exit would write to receivers
    // that are already gone.
    static muxer_manager* manager = new muxer_manager;
    return *manager;
}

rtsp_stream_state rtsp_state_of_stream(int stream)
{
    rtsp_stream_state state;
    if (stream < 0 || stream >= muxer_manager::stream_count)
        return state;
    stream_outputs& record = muxer_manager::instance().outputs(stream);
    state.video = &record.rtsp_sender(true);
    state.audio = &record.rtsp_sender(false);
    state.ts_join = &record.rtsp_ts_joiner();
    return state;
}

muxer_manager::muxer_manager()
{
    for (int id = 0; id < stream_count; ++id)
        streams_[id].set_id(id);
}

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
    streams_[4 * group + stream].start();
}

void muxer_manager::stop_stream(int group, int stream)
{
    streams_[4 * group + stream].stop();
}

int muxer_manager::start_gb28181(int group)
{
    if (group < 0 || group >= group_count)
        return -1;
    const group_config& g = g_group_config[group];
    gb28181_agent& agent = gb28181_agents[group];
    // Once the unit said goodbye, no agent registers again on the way out (a
    // pipeline turn or group rebuild still under way would start one).
    std::lock_guard<std::mutex> ending(gb28181_lock_);
    if (gb28181_ended_)
        return -1;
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
    GB28181_setLocalPort(agent.handle, g.gb28181_local_port);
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

void muxer_manager::end_gb28181_agents()
{
    // All agents at once: each waits up to a second for its platform's answers.
    std::vector<std::thread> ending;
    {
        // After this no agent starts: none is half started while the handles are read.
        std::lock_guard<std::mutex> guard(gb28181_lock_);
        gb28181_ended_ = true;
    }
    for (gb28181_agent& agent : gb28181_agents) {
        const int handle = agent.handle.load();
        if (handle != -1)
            ending.emplace_back([handle] { GB28181_stop(handle); });
    }
    for (std::thread& t : ending)
        t.join();
}

int muxer_manager::rtmp_status(int stream) const
{
    return stream >= 0 && stream < stream_count ? streams_[stream].rtmp_status() : -1;
}

int muxer_manager::srt_publish_status(int stream) const
{
    return stream >= 0 && stream < stream_count ? streams_[stream].srt_publish_status() : -1;
}

std::string muxer_manager::hls_publish_status(int stream) const
{
    return stream >= 0 && stream < stream_count ? streams_[stream].hls_publish_status() : std::string();
}

int muxer_manager::gb28181_publish_status(int group) const
{
    return GB28181_getstate(group >= 0 && group < group_count ? gb28181_agents[group].handle.load() : -1);
}
