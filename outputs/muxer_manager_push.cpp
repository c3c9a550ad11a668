// The push operations of the output manager: every encoded unit, audio frame and
// muxed chunk of a stream reaches the stream's record of outputs here, on the
// calling thread (only what a worker thread sends is copied into its queue); the
// group's GB28181 agent takes its video and G.711 audio here too.
#include "outputs/muxer_manager.h"

#include "core/media_words.h"

#include "core/settings.h"
#include "gbagent/survsip.h"
#include "netutil/g711_tables.h"

#include <vector>

namespace {


// Audio codec codes of each push family, as bit sets.
constexpr uint32_t codes_aac = 1u << 0 | 1u << 1 | 1u << 2;
constexpr uint32_t codes_mp3 = 1u << 4;
constexpr uint32_t codes_mp2 = 1u << 6;
constexpr uint32_t codes_ac3 = 1u << 7;
constexpr uint32_t codes_opus = 1u << 10;

bool valid_stream(int stream) { return stream >= 0 && stream < muxer_manager::stream_count; }
bool valid_group(int group) { return group >= 0 && group < muxer_manager::group_count; }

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

void muxer_manager::push_video(int stream, const coded_frame& frame)
{
    if (!valid_stream(stream))
        return;
    streams_[stream].push_video(frame);
    const int group = stream / 4;
    const group_config& g = g_group_config[group];
    gb28181_agent& agent = gb28181_agents[group];
    if (g.gb28181_enable && stream % 4 == g.gb28181_stream_id && agent.handle != -1 && agent.started &&
        frame.kind != frame_parameter_sets) {
        uint32_t time = agent_time(agent.first_video_time, frame.pts, 90);
        GB28181_pushvideo(agent.handle, reinterpret_cast<const char*>(frame.data), frame.length, time, time);
    }
}

void muxer_manager::push_mjpeg_video(int stream, const coded_frame& frame)
{
    if (valid_stream(stream))
        streams_[stream].push_mjpeg_video(frame);
}

void muxer_manager::push_family_audio(int group, const uint8_t* data, int length, int64_t pts, uint32_t codes)
{
    if (!valid_group(group))
        return;
    for (int s = 0; s < 4; ++s)
        streams_[4 * group + s].push_family_audio(data, length, pts, codes);
}

void muxer_manager::push_flv_audio(int group, const uint8_t* data, int length, int64_t pts, bool aac)
{
    if (!valid_group(group))
        return;
    // One copy of the frame, shared by the group's push queues.
    orla::shared_buffer item;
    bool copied = false;
    for (int s = 0; s < 4; ++s)
        streams_[4 * group + s].push_flv_audio(data, length, pts, aac, item, copied);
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
        // The call's stream map announces G.711 (0x90), which GB28181 platforms
        // decode as A-law: mu-law blocks, chosen for the RTSP audio, are recoded.
        // A change of rtsp_g711_mu restarts the pipeline, so the setting read here
        // is the one the block was coded with. Blocks reach the agent at 8 kHz:
        // 160 bytes; the buffer is kept per thread so that a block costs no allocation.
        const uint8_t* block = data;
        if (g.rtsp_g711_mu && length > 0) {
            thread_local std::vector<uint8_t> alaw;
            alaw.resize(size_t(length));
            ulaw_bytes_to_alaw(data, length, alaw.data());
            block = alaw.data();
        }
        GB28181_pushaudio(agent.handle, reinterpret_cast<const char*>(block), length, time, time);
    }
    for (int s = 0; s < 4; ++s)
        streams_[4 * group + s].push_g711_audio(data, length, pts);
}

void muxer_manager::push_ts(int stream, const uint8_t* data, int length)
{
    if (valid_stream(stream))
        streams_[stream].push_ts(data, length);
}

void muxer_manager::push_rtp_packet(int stream, const uint8_t* packet, int length)
{
    if (valid_stream(stream))
        streams_[stream].push_rtp_packet(packet, length);
}

void muxer_manager::push_private_udp(int stream, const uint8_t* data, int length)
{
    if (valid_stream(stream))
        streams_[stream].push_private_udp(data, length);
}

void muxer_manager::push_hls_segment(int stream, const orla::shared_buffer& segment)
{
    if (valid_stream(stream))
        streams_[stream].push_hls_segment(segment);
}
