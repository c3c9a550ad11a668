/*
 * Turns the stored settings of one input group and one of its streams into a self-contained
 * parameter record, so later changes of the settings don't reach a record already built. Whether a
 * group has sound is decided here from its capture settings, and the record's audio switch joins
 * that with the video-only setting. Neither index is checked, so callers must pass a valid group
 * and stream.
 */
#include "outputs/muxer_params.h"

#include "core/settings.h"
#include "core/settings_files.h"

bool group_has_audio(int group)
{
    const group_config& g = g_group_config[group];
    if (g.ai_samplerate != 0)
        return true;
    return (group == 2 || group == 3) && !has_fpga_version_flag() && g.aenc_input == 1;
}

muxer_params muxer_params_from_settings(int group, int stream)
{
    const system_config& sys = g_system_config;
    const group_config& g = g_group_config[group];
    const stream_config& st = g.stream[stream];
    muxer_params p;
    p.enable = int32_t(st.http_ts_enable);
    // Group 2, stream 1 gives 9; the slot gets them back as 9 / 4 and 9 % 4.
    p.id = 4 * group + stream;
    p.output = output_http_ts;
    p.video_codec = payload_type(st.venc_codec.load());
    p.audio_codec = int32_t(g.aenc_codec);
    p.width = int32_t(st.venc_width.load());
    p.height = int32_t(st.venc_height.load());
    p.frame_rate = int32_t(st.venc_framerate.load());
    // The setting is in kbit/s: 4000 becomes 4000000.
    p.bit_rate = int32_t(st.venc_bitrate.load() * 1000);
    p.audio_enable = group_has_audio(group) && !sys.video_only ? 1 : 0;
    p.sample_rate = int32_t(g.aenc_samplerate);
    p.channels = 2;
    p.audio_bit_rate = int32_t(g.aenc_bitrate);
    p.audio_only = int32_t(sys.audio_only);
    p.ts_mux_rate = int32_t(st.venc_ts_muxrate.load());
    // The setting counts TS packets, so 7 gives chunks of 7 * 188 = 1316 bytes.
    p.ts_chunk_bytes = int32_t(sys.ts_once * 188);
    p.ts_video_pid = int32_t(st.ts_video_pid);
    p.ts_audio_pid = int32_t(st.ts_audio_pid);
    p.ts_transport_stream_id = st.venc_ts_transport_stream_id;
    p.ts_original_network_id = st.venc_ts_original_network_id;
    p.ts_pmt_start_pid = st.venc_ts_pmt_start_pid;
    p.ts_start_pid = st.venc_ts_start_pid;
    p.ts_tables_version = st.venc_ts_tables_version;
    p.ts_rc_mode = st.venc_ts_rc_mode;
    p.ts_tdt_enable = st.venc_ts_tdt_enable;
    p.ts_service_id = st.venc_ts_service_id;
    p.ts_system_b = st.venc_ts_system_b;
    {
        // The service texts are changed by the web thread.
        std::lock_guard<std::recursive_mutex> guard(settings_mutex());
        p.service_name = st.venc_ts_service_name;
        p.service_provider = st.venc_ts_service_provider;
    }
    p.srt_latency = int32_t(st.venc_srt_latency);
    p.srt_max_bandwidth = int32_t(st.venc_srt_max_bandwidth);
    return p;
}
