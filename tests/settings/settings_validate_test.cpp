// Settings validation: every clamp and derived word as one table of cases, repeated
// passes, and passes and saves overlapping on several threads.
#include "tests/settings/settings_fixture.h"

#include "core/settings.h"
#include "core/settings_keys.h"
#include "core/settings_validate.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

namespace {

// Short names for the global records. The lambdas in the case table capture nothing and reach the
// records through these references, which stay valid because the records are reset in place.
system_config& sys = g_system_config;
group_config& g0 = g_group_config[0];
group_config& g2 = g_group_config[2];
stream_config& s00 = g_group_config[0].stream[0];
stream_config& s01 = g_group_config[0].stream[1];

// One row of the table: given changes the default records, then validate_config runs, then expect
// checks the outcome. The name goes into the failure message.
struct validation_case {
    const char* name;
    std::function<void()> given;
    std::function<void()> expect;
    // A second pass is asked for where the outcome depends on what the first one left behind, or
    // where a value has to survive being validated again.
    int passes = 1;
};

// Every stream output switched off, so that a case can switch on just the ones it needs.
void all_outputs_off(stream_config& st)
{
    // Assigning to a std::atomic returns the plain value, so the chains also work for the switches
    // that are atomics. They are separate stores, not one step, so call this only while no other
    // thread validates the records.
    st.http_flv_enable = st.http_hls_enable = st.http_private_enable = st.http_ts_enable = 0;
    st.multicast_enable = st.rtmp_enable = st.rtmp_publish_enable = st.rtsp_enable = st.unicast_enable = 0;
    st.http_jpg_enable = st.http_mjpg_enable = st.hls_publish_enable = 0;
    st.http_hls_fmp4_enable = st.http_fmp4_enable = st.srt_enable = st.srt_publish_enable = 0;
}

using settings_validation = settings_fixture;

// One test body runs the whole table. A case checks just the fields its rule is about, so a new
// rule needs a row of its own and does not show up as a failure in the others.
TEST_F(settings_validation, clamps_and_derived_words)
{
    const validation_case cases[] = {
        // System record
        {"5 GHz channel raised", [] { sys.wifi_hostap_hw_mode = "a"; sys.wifi_hostap_channel = 6; },
         [] { EXPECT_EQ(sys.wifi_hostap_channel, 36u); }},
        {"5 GHz channel kept", [] { sys.wifi_hostap_hw_mode = "a"; sys.wifi_hostap_channel = 149; },
         [] { EXPECT_EQ(sys.wifi_hostap_channel, 149u); }},
        {"2.4 GHz channel lowered", [] { sys.wifi_hostap_channel = 15; }, [] { EXPECT_EQ(sys.wifi_hostap_channel, 12u); }},
        {"2.4 GHz channel 14 kept", [] { sys.wifi_hostap_channel = 14; }, [] { EXPECT_EQ(sys.wifi_hostap_channel, 14u); }},
        {"rtsp port 80", [] { sys.rtsp_port = 80; }, [] { EXPECT_EQ(sys.rtsp_port, 0u); }},
        {"rtsp port equal to http port", [] { sys.rtsp_port = sys.http_port = 9000; },
         [] { EXPECT_EQ(sys.rtsp_port, 0u); }},
        // A port that another service of the unit binds gets its fallback; the web port first.
        {"web port on the RTSP server's, its default held by another", [] { sys.http_port = 554; sys.rtsp_port = 8086; },
         [] { EXPECT_EQ(sys.http_port, 8087u); EXPECT_EQ(sys.rtsp_port, 8086u); }},
        {"web port on the web server's", [] { sys.http_port = 80; }, [] { EXPECT_EQ(sys.http_port, 8086u); }},
        {"second RTSP port 554 is the first one", [] { sys.rtsp_port = 554; }, [] { EXPECT_EQ(sys.rtsp_port, 554u); }},
        {"serial bridge on the web port only while it listens",
         [] { sys.remserial_server_mode = 1; sys.remserial_tcp_port = 8086; g_group_config[1].stream[2].srt_port = 8086; },
         [] { EXPECT_EQ(sys.remserial_tcp_port, 5150u); EXPECT_EQ(g_group_config[1].stream[2].srt_port.load(), 8086u); }},
        {"serial bridge client keeps the remote's port", [] { sys.remserial_server_mode = 0; sys.remserial_tcp_port = 80; },
         [] { EXPECT_EQ(sys.remserial_tcp_port, 80u); }},
        {"SRT listener on another's port or the RTSP server's RTP block",
         [] { s01.srt_port = 9000; g2.stream[3].srt_port = 20100; },
         [] { EXPECT_EQ(s01.srt_port.load(), 9001u); EXPECT_EQ(g2.stream[3].srt_port.load(), 9011u); }},
        {"SRT default taken: the first port no listener uses, the others kept",
         [] { s00.srt_port = 9001; },
         [] {
             // The SRT results here fit a default of 9000 + 4 * group + stream: 9001 for stream 1
             // of group 0, 9011 for stream 3 of group 2. Stream 0 now holds 9001, the default of
             // stream 1, and 9002 to 9015 are the defaults of the streams after it, so stream 1
             // moves on to 9016. Port 9000, which stream 0 gave up, is not picked.
             EXPECT_EQ(s00.srt_port.load(), 9001u); EXPECT_EQ(s01.srt_port.load(), 9016u);
             // Stream 2 must keep its default; the search for stream 1 may not push a later
             // listener off its port.
             EXPECT_EQ(g_group_config[0].stream[2].srt_port.load(), 9002u);
         }},
        {"ts_once above 128", [] { sys.ts_once = 200; }, [] { EXPECT_EQ(sys.ts_once, 128u); }},
        {"ts_once 0", [] { sys.ts_once = 0; }, [] { EXPECT_EQ(sys.ts_once, 1u); }},
        {"field_to_frame forces bottom field", [] { sys.field_to_frame = 1; sys.interlaced_only_bottom = 0; },
         [] { EXPECT_EQ(sys.interlaced_only_bottom, 1u); }},
        {"super frame switch", [] { sys.auto_super_frame_reencode = 5; },
         [] { EXPECT_EQ(sys.auto_super_frame_reencode, 1u); }},
        {"slice size low", [] { sys.slice_split_enable = 1; sys.slice_split_size = 10; },
         [] { EXPECT_EQ(sys.slice_split_size, 128u); }},
        {"slice size high", [] { sys.slice_split_enable = 1; sys.slice_split_size = 70000; },
         [] { EXPECT_EQ(sys.slice_split_size, 65535u); }},
        {"slice size unchecked while off", [] { sys.slice_split_size = 10; },
         [] { EXPECT_EQ(sys.slice_split_size, 10u); }},
        {"min_qp 0 and max_qp below", [] { sys.min_qp = 0; sys.max_qp = 3; },
         [] { EXPECT_EQ(sys.min_qp, 5u); EXPECT_EQ(sys.max_qp, 15u); }},
        {"min_qp above 35", [] { sys.min_qp = 36; }, [] { EXPECT_EQ(sys.min_qp, 5u); }},
        {"max_qp capped after the raise", [] { sys.min_qp = 35; sys.max_qp = 35; },
         [] { EXPECT_EQ(sys.max_qp, 45u); }},
        {"max_qp above 50", [] { sys.max_qp = 60; }, [] { EXPECT_EQ(sys.max_qp, 50u); }},
        {"color gamut", [] { sys.color_gamut = 3; }, [] { EXPECT_EQ(sys.color_gamut, 2u); }},
        {"csc values", [] { sys.csc_enable = 1; sys.csc_luminance = 101; sys.csc_hue = 100; sys.csc_contrast = 0; },
         [] { EXPECT_EQ(sys.csc_luminance, 50u); EXPECT_EQ(sys.csc_hue, 100u); EXPECT_EQ(sys.csc_contrast, 0u); }},
        {"csc off resets", [] { sys.csc_enable = 0; sys.csc_hue = 10; sys.csc_satuature = 90; },
         [] { EXPECT_EQ(sys.csc_hue, 50u); EXPECT_EQ(sys.csc_satuature, 50u); }},
        {"vpss limits",
         [] {
             // These values are all replaced, not cut to the nearest limit: a contrast of 64 ends
             // as 8, not 63.
             sys.vpss_contrast = 64; sys.vpss_ie_strength = 17; sys.vpss_sf_strength = 256; sys.vpss_tf_strength = 64;
             sys.vpss_cf_strength = 256; sys.vpss_ctf_strength = 33; sys.vpss_cvbs_strength = 33;
         },
         [] {
             // The fallbacks form the older default set, which is then replaced.
             EXPECT_EQ(sys.vpss_contrast, 8u); EXPECT_EQ(sys.vpss_ie_strength, 4u);
             EXPECT_EQ(sys.vpss_sf_strength, 24u); EXPECT_EQ(sys.vpss_tf_strength, 12u);
             EXPECT_EQ(sys.vpss_cf_strength, 12u); EXPECT_EQ(sys.vpss_ctf_strength, 16u);
             EXPECT_EQ(sys.vpss_cvbs_strength, 24u);
         }},
        {"vpss older default set",
         [] {
             // This set equals the results of the case above except for vpss_ie_strength, which is
             // 0 here and 4 there. With 0 the set is recognised and moved to newer values; with 4
             // it is left as it is, so that one field decides.
             sys.vpss_contrast = 8; sys.vpss_ie_strength = 0; sys.vpss_sf_strength = 24; sys.vpss_tf_strength = 12;
             sys.vpss_cf_strength = 12; sys.vpss_ctf_strength = 16; sys.vpss_cvbs_strength = 24;
         },
         [] {
             // Three fields change: ie_strength from 0 to 8, sf_strength from 24 to 0 and
             // cvbs_strength from 24 to 0.
             EXPECT_EQ(sys.vpss_ie_strength, 8u); EXPECT_EQ(sys.vpss_sf_strength, 0u);
             EXPECT_EQ(sys.vpss_cvbs_strength, 0u);
         }},
        // Group records
        {"8 kHz G.711 needs G.711", [] { g0.rtsp_g711 = 0; g0.rtsp_g711_8k = 1; },
         [] { EXPECT_EQ(g0.rtsp_g711_8k, 0u); }},
        {"analog input runs at 48 kHz", [] { g0.aenc_input = 1; g0.ai_samplerate = 44100; g0.aenc_samplerate = 44100; },
         [] { EXPECT_EQ(g0.ai_samplerate, 48000u); EXPECT_EQ(g0.aenc_samplerate, 48000u); }},
        {"encoder follows the input rate", [] { g0.ai_samplerate = 44100; },
         [] { EXPECT_EQ(g0.aenc_samplerate, 44100u); }},
        {"encoder rate 0", [] { g0.aenc_samplerate_same_as_input = 0; g0.aenc_samplerate = 0; },
         [] { EXPECT_EQ(g0.aenc_samplerate, 48000u); }},
        // A rate the codec's encoders do not take: the nearest one they take (the higher of two as near).
        {"AAC-LC follows the input to its nearest rate", [] { g0.ai_samplerate = 17104; },
         [] { EXPECT_EQ(g0.ai_samplerate, 17104u); EXPECT_EQ(g0.aenc_samplerate, 16000u); }},
        {"AAC-LC from 8 kHz", [] { g0.ai_samplerate = 8000; }, [] { EXPECT_EQ(g0.aenc_samplerate, 16000u); }},
        {"AAC-LC between 22050 and 24000", [] { g0.ai_samplerate = 23000; }, [] { EXPECT_EQ(g0.aenc_samplerate, 22050u); }},
        {"AAC-LC halfway between 22050 and 24000", [] { g0.ai_samplerate = 23025; },
         [] { EXPECT_EQ(g0.aenc_samplerate, 24000u); }},
        {"HE-AAC halfway between 32000 and 44100", [] { g0.aenc_codec = 1; g0.aenc_bitrate = 48000; g0.ai_samplerate = 38050; },
         [] { EXPECT_EQ(g0.aenc_samplerate, 44100u); }},
        {"MP3 from 22050", [] { g0.aenc_codec = 4; g0.ai_samplerate = 22050; }, [] { EXPECT_EQ(g0.aenc_samplerate, 32000u); }},
        {"AC-3 from 47000", [] { g0.aenc_codec = 7; g0.ai_samplerate = 47000; }, [] { EXPECT_EQ(g0.aenc_samplerate, 48000u); }},
        {"a stored rate that no encoder takes", [] { g0.aenc_samplerate_same_as_input = 0; g0.aenc_samplerate = 17104; },
         [] { EXPECT_EQ(g0.aenc_samplerate, 16000u); }},
        {"AAC-LC high", [] { g0.aenc_bitrate = 400000; }, [] { EXPECT_EQ(g0.aenc_bitrate, 320000u); }},
        {"AAC-LC low", [] { g0.aenc_bitrate = 1000; }, [] { EXPECT_EQ(g0.aenc_bitrate, 48000u); }},
        {"HE-AAC", [] { g0.aenc_codec = 1; g0.aenc_bitrate = 64000; }, [] { EXPECT_EQ(g0.aenc_bitrate, 48000u); }},
        {"HE-AAC low", [] { g0.aenc_codec = 1; g0.aenc_bitrate = 0; }, [] { EXPECT_EQ(g0.aenc_bitrate, 24000u); }},
        {"HE-AAC v2", [] { g0.aenc_codec = 2; g0.aenc_bitrate = 8000; }, [] { EXPECT_EQ(g0.aenc_bitrate, 12000u); }},
        {"HE-AAC v2 high", [] { g0.aenc_codec = 2; g0.aenc_bitrate = 64000; },
         [] { EXPECT_EQ(g0.aenc_bitrate, 32000u); }},
        {"MP3 out of range", [] { g0.aenc_codec = 4; g0.aenc_bitrate = 20000; },
         [] { EXPECT_EQ(g0.aenc_bitrate, 128000u); }},
        {"MP2 in range", [] { g0.aenc_codec = 6; g0.aenc_bitrate = 320000; },
         [] { EXPECT_EQ(g0.aenc_bitrate, 320000u); }},
        {"AC-3 turns RTSP audio to G.711", [] { g0.aenc_codec = 7; g0.aenc_bitrate = 700000; },
         [] { EXPECT_EQ(g0.aenc_bitrate, 128000u); EXPECT_EQ(g0.rtsp_g711, 1u); }},
        {"AC-3 with G.711 keeps the 8 kHz switch", [] { g0.aenc_codec = 7; g0.rtsp_g711 = 1; g0.rtsp_g711_8k = 1; },
         [] { EXPECT_EQ(g0.rtsp_g711, 1u); EXPECT_EQ(g0.rtsp_g711_8k, 1u); }, 2},
        {"Opus at 48 kHz, its bitrate in the API's range", [] { g0.aenc_codec = 10; g0.ai_samplerate = 44100; g0.aenc_bitrate = 510000; },
         [] { EXPECT_EQ(g0.aenc_samplerate, 48000u); EXPECT_EQ(g0.aenc_bitrate, 256000u); }},
        {"unknown codec keeps its bitrate", [] { g0.aenc_codec = 99; g0.aenc_bitrate = 1; },
         [] { EXPECT_EQ(g0.aenc_bitrate, 1u); }},
        {"volumes", [] { g0.analog_vol = 87; g0.digital_vol = -51; g2.analog_vol = -87; },
         [] { EXPECT_EQ(g0.analog_vol, 10); EXPECT_EQ(g0.digital_vol, 0); EXPECT_EQ(g2.analog_vol, -87); }},
        {"capture origin outside the window", [] { g0.vi_cap_x = 1920; g0.vi_cap_y = 2000; },
         [] { EXPECT_EQ(g0.vi_cap_x.load(), 0u); EXPECT_EQ(g0.vi_cap_y.load(), 0u); }},
        {"capture size 0", [] { g0.vi_cap_width = 0; g0.vi_cap_height = 0; },
         [] { EXPECT_EQ(g0.vi_cap_width.load(), 1920u); EXPECT_EQ(g0.vi_cap_height.load(), 1080u); }},
        {"capture size above 4K", [] { g0.vi_cap_width = 4096; g0.vi_cap_height = 2400; },
         [] { EXPECT_EQ(g0.vi_cap_width.load(), 3840u); EXPECT_EQ(g0.vi_cap_height.load(), 2160u); }},
        {"4K on groups 0 and 2", [] { g0.vi_cap_width = g2.vi_cap_width = 3840; g0.vi_cap_height = g2.vi_cap_height = 2160; },
         [] {
             // Group 0 may capture 3840x2160.
             EXPECT_EQ(g0.vi_cap_width.load(), 3840u); EXPECT_EQ(g0.vi_cap_height.load(), 2160u);
             // The same size on group 2 falls back to 1920x1080. That is a replacement and not a
             // cap at 1080 lines, since the next case keeps 1200 lines on this group.
             EXPECT_EQ(g2.vi_cap_width.load(), 1920u); EXPECT_EQ(g2.vi_cap_height.load(), 1080u);
         }},
        {"1200 lines kept on group 2", [] { g2.vi_cap_height = 1200; },
         [] { EXPECT_EQ(g2.vi_cap_height.load(), 1200u); }},
        {"capture rate", [] { g0.vi_cap_framerate = 0; g2.vi_cap_framerate = 201; },
         [] { EXPECT_EQ(g0.vi_cap_framerate.load(), 60u); EXPECT_EQ(g2.vi_cap_framerate.load(), 60u); }},
        {"interlace flag", [] { g0.vi_cap_interlaced = 7; }, [] { EXPECT_EQ(g0.vi_cap_interlaced.load(), 1u); }},
        {"GB28181 switch and ports", [] { g0.gb28181_enable = 2; g0.gb28181_local_port = 1; g0.gb28181_server_port = 65500; },
         [] {
             // A switch value of 2 turns GB28181 off, whereas auto_super_frame_reencode and
             // vi_cap_interlaced turn such a value into 1. A wrong value must not start the
             // service.
             EXPECT_EQ(g0.gb28181_enable, 0u); EXPECT_EQ(g0.gb28181_local_port, 5060);
             // 65500 is refused and the next case keeps 65499, so the two together pin the upper
             // edge of the port range.
             EXPECT_EQ(g0.gb28181_server_port, 5060);
         }},
        {"GB28181 needs 8 kHz G.711", [] { g0.gb28181_enable = 1; g0.gb28181_local_port = 65499; },
         [] { EXPECT_EQ(g0.rtsp_g711_8k, 1u); EXPECT_EQ(g0.gb28181_local_port, 65499); }},
        // Stream records
        {"half the input rate of 60", [] { s01.venc_prefer_framerate = 3000000; g0.vi_cap_framerate = 60; },
         [] { EXPECT_EQ(s01.venc_framerate.load(), 30u); }},
        {"half the input rate of 25", [] { s01.venc_prefer_framerate = 3000000; g0.vi_cap_framerate = 25; },
         [] { EXPECT_EQ(s01.venc_framerate.load(), 25u); }},
        {"the input rate", [] { s01.venc_prefer_framerate = 6000000; g0.vi_cap_framerate = 50; },
         [] { EXPECT_EQ(s01.venc_framerate.load(), 50u); }},
        {"MJPEG stream",
         [] { s01.venc_codec = 1002; s01.multicast_enable = 1; s01.srt_enable = 1; s01.hls_publish_enable = 1; },
         [] {
             // The JPEG outputs are switched on by the codec alone; given does not touch them.
             EXPECT_EQ(s01.http_jpg_enable, 1u); EXPECT_EQ(s01.http_mjpg_enable, 1u);
             EXPECT_EQ(s01.http_ts_enable, 0u); EXPECT_EQ(s01.http_flv_enable, 0u);
             // Multicast goes off because sys.rtp_multicast has its default here; the next case
             // sets it to 1 and multicast stays on.
             EXPECT_EQ(s01.multicast_enable, 0u); EXPECT_EQ(s01.srt_enable, 0u);
             // The JPEG outputs count as outputs, so the stream still gets its encoder although
             // the others are off.
             EXPECT_EQ(s01.hls_publish_enable, 0u); EXPECT_EQ(s01.no_use.load(), 0u);
         }},
        {"MJPEG multicast over RTP kept", [] { s01.venc_codec = 1002; s01.multicast_enable = 1; sys.rtp_multicast = 1; },
         [] { EXPECT_EQ(s01.multicast_enable, 1u); EXPECT_EQ(s01.mjpeg_held_outputs & (1u << 8), 0u); }},
        {"H.264 has no JPEG outputs", [] {}, [] { EXPECT_EQ(s00.http_jpg_enable, 0u); EXPECT_EQ(s00.http_mjpg_enable, 0u); }},
        {"no output: no encoder", [] { all_outputs_off(s01); }, [] { EXPECT_EQ(s01.no_use.load(), 1u); }},
        {"SRT only: TS switched on, used from the second pass",
         [] { all_outputs_off(s01); s01.srt_publish_enable = 1; },
         [] { EXPECT_EQ(s01.http_ts_enable, 1u); EXPECT_EQ(s01.no_use.load(), 0u); }, 2},
        {"SRT only after one pass", [] { all_outputs_off(s01); s01.srt_enable = 1; },
         [] { EXPECT_EQ(s01.http_ts_enable, 1u); EXPECT_EQ(s01.no_use.load(), 1u); }},
        {"fMP4 only: used, then switched off",
         [] { all_outputs_off(s01); s01.http_hls_fmp4_enable = 1; s01.http_hls_fmp4_uri = "/a.mp4.mp4"; },
         [] {
             // The pass decides on no_use while the fMP4 switch is still set and clears the switch
             // later. The encoder therefore counts as used after one pass and as unused after the
             // second, which the next case checks. Swapping the two steps would change both
             // results.
             EXPECT_EQ(s01.no_use.load(), 0u); EXPECT_EQ(s01.http_hls_fmp4_enable, 0u);
             // Only the first ".mp4" becomes ".m3u8"; the ending stays.
             EXPECT_EQ(s01.http_hls_fmp4_uri, "/a.m3u8.mp4");
         }},
        {"fMP4 only: unused on the next pass", [] { all_outputs_off(s01); s01.http_fmp4_enable = 1; s01.http_fmp4_uri = "/x.m3u8"; },
         [] { EXPECT_EQ(s01.no_use.load(), 1u); EXPECT_EQ(s01.http_fmp4_uri, "/x.mp4"); }, 2},
        {"multicast takes the TS output", [] { s01.http_ts_enable = 0; s01.multicast_enable = 1; },
         [] { EXPECT_EQ(s01.http_ts_enable, 1u); }},
        {"FLV use is remembered", [] { sys.flv_output_used = 0; },
         [] { EXPECT_EQ(sys.flv_output_used, 1u); }},
        {"FLV use is never cleared here", [] { sys.flv_output_used = 1; for (auto& g : g_group_config) for (auto& s : g.stream) all_outputs_off(s); },
         [] { EXPECT_EQ(sys.flv_output_used, 1u); }},
        {"size 0 takes the capture size", [] { s01.venc_prefer_width = 0; s01.venc_prefer_height = 0; g0.vi_cap_width = 1280; g0.vi_cap_height = 720; },
         [] { EXPECT_EQ(s01.venc_width.load(), 1280u); EXPECT_EQ(s01.venc_height.load(), 720u); }},
        {"streams 2 and 3 never follow the input", [] { g0.stream[2].venc_width_height_same_as_input = 1; },
         [] { EXPECT_EQ(g0.stream[2].venc_width_height_same_as_input.load(), 0u); EXPECT_EQ(g0.stream[2].venc_width.load(), 640u); }},
        {"following the input", [] { s01.venc_width_height_same_as_input = 1; g0.vi_cap_width = 1280; g0.vi_cap_height = 1024; },
         [] { EXPECT_EQ(s01.venc_width.load(), 1280u); EXPECT_EQ(s01.venc_height.load(), 1024u); }},
        {"stream 0 rate above 150", [] { s00.venc_prefer_framerate = 151; g0.vi_cap_framerate = 200; },
         [] { EXPECT_EQ(s00.venc_framerate.load(), 60u); }},
        {"stream 1 at most 1920x1080", [] { s01.venc_prefer_width = 2560; s01.venc_prefer_height = 1440; },
         [] { EXPECT_EQ(s01.venc_width.load(), 1920u); EXPECT_EQ(s01.venc_height.load(), 1080u); }},
        {"stream 0 above 1920 clears rotation and crop",
         [] { s00.venc_width_height_same_as_input = 0; s00.venc_prefer_width = 2560; s00.venc_prefer_height = 1440;
              // Following the input is switched off first, or the preferred 2560x1440 would not
              // count.
              g0.vi_rotate = 1; g0.vi_crop_enable = 1; },
         [] {
             // On stream 0 the size wins and rotation and crop give way. Stream 1 in the case
             // before it works the other way: there 2560x1440 itself is brought down to 1920x1080.
             EXPECT_EQ(s00.venc_width.load(), 2560u); EXPECT_EQ(s00.venc_height.load(), 1440u);
             EXPECT_EQ(g0.vi_rotate.load(), 0u); EXPECT_EQ(g0.vi_crop_enable.load(), 0u);
         }},
        {"encoder switched on", [] { s01.venc_enable = 0; }, [] { EXPECT_EQ(s01.venc_enable.load(), 1u); }},
        {"rate at most the input's", [] { s01.venc_prefer_framerate = 60; },
         [] { EXPECT_EQ(s01.venc_framerate.load(), 30u); }},
        {"GOP 0", [] { s01.venc_gop = 0; }, [] { EXPECT_EQ(s01.venc_gop.load(), 1u); }},
        {"stream QPs", [] { s01.venc_min_qp = 0; s01.venc_max_qp = 5; g0.stream[3].venc_min_qp = 40; g0.stream[3].venc_max_qp = 99; },
         [] {
             // The minimum is settled first and the maximum is then kept at least 10 above it: 0
             // becomes 5, and a maximum of 5 is below 5 + 10, so it becomes 15. In the opposite
             // order the maximum would be measured against a minimum that is about to change.
             EXPECT_EQ(s01.venc_min_qp.load(), 5u); EXPECT_EQ(s01.venc_max_qp.load(), 15u);
             // A minimum of 40 is too high and returns to 5, not to the highest accepted value; a
             // maximum of 99 is capped at 50.
             EXPECT_EQ(g0.stream[3].venc_min_qp.load(), 5u); EXPECT_EQ(g0.stream[3].venc_max_qp.load(), 50u);
         }},
        {"H.264 profile", [] { s01.venc_profile = 3; }, [] { EXPECT_EQ(s01.venc_profile.load(), 2u); }},
        {"H.265 profile and no RTMP", [] { s01.venc_codec = 265; s01.venc_profile = 2; s01.rtmp_enable = 1; },
         [] { EXPECT_EQ(s01.venc_profile.load(), 0u); EXPECT_EQ(s01.rtmp_enable, 0u); }},
        {"PMT and ES PIDs apart", [] { s01.venc_ts_pmt_start_pid = 300; s01.venc_ts_start_pid = 300; },
         [] { EXPECT_EQ(s01.venc_ts_start_pid, 301u); }},
        {"rate control 0 or 1", [] { s01.venc_rc_mode = 4; }, [] { EXPECT_EQ(s01.venc_rc_mode.load(), 1u); }},
        {"fixed mux rate", [] { s01.venc_ts_muxrate = 8000; s01.venc_ts_rc_mode = 5; },
         [] {
             // The mode 5 is replaced by 13 before the rate is shared out: 8000 * 10 / 13 is 6153,
             // less 128 for the audio leaves 6025 for the video. Sharing with the unchecked 5
             // would give 16000 - 128, more than the whole mux rate.
             EXPECT_EQ(s01.venc_ts_rc_mode, 13u); EXPECT_EQ(s01.venc_bitrate.load(), 6025u);
             // A fixed mux rate also forces the video rate control to 0.
             EXPECT_EQ(s01.venc_rc_mode.load(), 0u);
         }},
        {"huge mux rate is bounded first, then shared", [] { s01.venc_ts_muxrate = 4294967295u; s01.venc_ts_rc_mode = 30; },
         [] { EXPECT_EQ(s01.venc_ts_muxrate.load(), 120000u); EXPECT_EQ(s01.venc_bitrate.load(), 39872u); }},
        {"frame rate 0 takes the default", [] { s01.venc_prefer_framerate = 0; },
         [] { EXPECT_EQ(s01.venc_prefer_framerate.load(), 30u); EXPECT_EQ(s01.venc_framerate.load(), 30u); }},
        {"mux rate the audio fills: the least bitrate", [] { s01.venc_ts_muxrate = 100; s01.venc_ts_rc_mode = 30; },
         [] { EXPECT_EQ(s01.venc_bitrate.load(), 32u); }},
        {"rotated stream swaps its size", [] { g0.vi_rotate = 3; },
         [] { EXPECT_EQ(s00.venc_width.load(), 1080u); EXPECT_EQ(s00.venc_height.load(), 1920u); }},
        {"push replaces RTMP", [] { s01.rtmp_enable = 1; s01.rtmp_publish_enable = 1; },
         [] { EXPECT_EQ(s01.rtmp_enable, 0u); }},
        {"SRT key switch", [] { s01.srt_key_enable = 2; }, [] { EXPECT_EQ(s01.srt_key_enable, 0u); }},
        {"HLS upload", [] { s01.hls_publish_enable = 1; sys.hls_buffer_number = 9; },
         [] {
             // Both HLS numbers belong to the system record, so the upload of a single stream
             // settles them for the whole unit.
             EXPECT_EQ(s01.http_hls_enable, 1u); EXPECT_EQ(sys.hls_buffer_number, 3u);
             EXPECT_EQ(sys.hls_splitter_time, 4u);
         }},
        {"overlay limits",
         [] { osd_config& o = s01.osd[2]; o.x = -1; o.y = -1; o.font_size = 7; o.alpha = -1; s01.osd[3].font_size = 301; s01.osd[3].alpha = 256; },
         [] {
             // osd[2] takes the values that are too low and osd[3] those that are too high,
             // because the two sides end differently.
             const osd_config& o = s01.osd[2];
             // A font size of 7 is raised to the nearest limit, 8, but an alpha of -1 gets the
             // fallback 200 instead of 0.
             EXPECT_EQ(o.x, 10); EXPECT_EQ(o.y, 10); EXPECT_EQ(o.font_size, 8); EXPECT_EQ(o.alpha, 200);
             // Here it is the reverse: a font size of 301 gets the fallback 72, while an alpha of
             // 256 is cut to 255.
             EXPECT_EQ(s01.osd[3].font_size, 72); EXPECT_EQ(s01.osd[3].alpha, 255);
         }},
    };
    // The checks in the cases are EXPECTs, so a failing case does not stop the ones after it.
    for (const validation_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh defaults before each case make the order of the rows irrelevant. Without them a
        // port or codec set by one case would leak into the next.
        default_config(no_devices());
        c.given();
        // The expectations look at the records after the last pass only; what an earlier pass left
        // is not checked.
        for (int pass = 0; pass < c.passes; ++pass) validate_config();
        c.expect();
    }
}

// The outputs that the MJPEG rule turned off come back as they were when the stream
// leaves MJPEG (also after a restart: the held switches are a stored key), except a
// switch that a request set itself in between.
TEST_F(settings_validation, outputs_turned_off_for_mjpeg_come_back)
{
    using field = std::atomic<uint32_t> stream_config::*;
    // The name is used in failure messages, the member pointer to reach the switch. The last
    // entry, multicast_enable, has index 8, and the table above tests bit 8 of mjpeg_held_outputs
    // for it; keep that in mind before changing the order.
    const std::vector<std::pair<const char*, field>> held = {
        {"http_ts_enable", &stream_config::http_ts_enable},
        {"http_hls_enable", &stream_config::http_hls_enable},
        {"http_flv_enable", &stream_config::http_flv_enable},
        {"rtmp_enable", &stream_config::rtmp_enable},
        {"rtmp_publish_enable", &stream_config::rtmp_publish_enable},
        {"srt_enable", &stream_config::srt_enable},
        {"srt_publish_enable", &stream_config::srt_publish_enable},
        {"hls_publish_enable", &stream_config::hls_publish_enable},
        {"multicast_enable", &stream_config::multicast_enable},
    };
    // Each switch alone, then all of them, on H.264 and H.265.
    for (size_t k = 0; k <= held.size(); ++k) {
        // Nine rounds with one switch each and a tenth with all nine, on two codecs, make 20 runs.
        // The codec matters because validation treats RTMP differently on H.265.
        for (uint32_t codec : {96u, 265u}) {
            SCOPED_TRACE(k < held.size() ? held[k].first : "all");
            default_config(no_devices());
            // The defaults have outputs of their own switched on, which would hide what a single
            // switch does.
            all_outputs_off(s01);
            s01.venc_codec = codec;
            for (size_t j = 0; j < held.size(); ++j)
                if (j == k || k == held.size()) (s01.*held[j].second) = 1;
            // This pass comes before the snapshot because validation itself changes switches: SRT
            // alone turns http_ts_enable on, a push replaces RTMP, and H.265 turns rtmp_enable
            // off. What has to come back is this settled state, not the one set above.
            validate_config();
            std::vector<uint32_t> before;
            for (const auto& h : held) before.push_back((s01.*h.second).load());

            s01.venc_codec = 1002;
            validate_config();
            // multicast_enable is expected to go off as well, since sys.rtp_multicast keeps its
            // default in this test.
            for (const auto& h : held) EXPECT_EQ((s01.*h.second).load(), 0u) << h.first;
            // Something is held exactly when at least one switch was on. With rtmp_enable alone on
            // H.265 the first pass has already cleared it, so nothing is on in the snapshot and
            // nothing may be held.
            EXPECT_EQ(s01.mjpeg_held_outputs != 0, std::count(before.begin(), before.end(), 1u) > 0);
            // Kept across a save and a load.
            const std::string file = settings_file_text(true);
            // Wiping the records first makes sure that the codec and the held switches come out of
            // the text and not out of memory, as after a restart.
            default_config(no_devices());
            reload_config_texts("", file);
            EXPECT_EQ(s01.venc_codec.load(), 1002u);

            // Only the codec is set back; the switches have to be restored by the pass itself.
            s01.venc_codec = codec;
            validate_config();
            for (size_t j = 0; j < held.size(); ++j) EXPECT_EQ((s01.*held[j].second).load(), before[j]) << held[j].first;
            // The hold must be empty after the return. A leftover would switch an output on again
            // at a later change of codec, even if it had been turned off in the meantime.
            EXPECT_EQ(s01.mjpeg_held_outputs, 0u);
        }
    }
    // A switch that a request set while the stream was MJPEG: off stays off, on is held again.
    default_config(no_devices());
    // Two outputs that are both on and both get held, so that the two kinds of request can be
    // compared below.
    s01.http_ts_enable = 1;
    s01.http_flv_enable = 1;
    validate_config();
    s01.venc_codec = 1002;
    validate_config();
    // A request first releases the hold on its switch and then writes its value. Without the
    // release, http_ts_enable would still be held and come back as 1 when the stream leaves MJPEG,
    // against the request for 0.
    release_mjpeg_hold(s01, "http_ts_enable");
    s01.http_ts_enable = 0;
    release_mjpeg_hold(s01, "http_flv_enable");
    // The stream is still MJPEG, so the next pass turns this off again, but it holds the new value
    // and brings it back later.
    s01.http_flv_enable = 1;
    validate_config();
    // The request for 1 is not in effect yet; it waits in the hold until the codec changes.
    EXPECT_EQ(s01.http_flv_enable.load(), 0u);
    s01.venc_codec = 96;
    validate_config();
    // The switch whose hold was released stays as the request left it.
    EXPECT_EQ(s01.http_ts_enable.load(), 0u);
    EXPECT_EQ(s01.http_flv_enable.load(), 1u);
}

TEST_F(settings_validation, a_second_pass_changes_nothing)
{
    // Rotation swaps width and height. A pass that swapped its own earlier result would turn
    // 1080x1920 back into 1920x1080, so this setting shows whether the size is worked out afresh.
    g_group_config[1].vi_rotate = 1;
    // With a fixed mux rate the video bitrate is derived from other fields, and a second
    // derivation has to end at the same number.
    g_group_config[3].stream[2].venc_ts_muxrate = 5000;
    validate_config();
    std::string once = settings_file_text(true);
    // The encoder sizes in use are derived values, so they are compared directly as well as
    // through the settings text.
    std::vector<uint32_t> sizes;
    for (auto& g : g_group_config)
        for (auto& s : g.stream) sizes.push_back(s.venc_width * 100000 + s.venc_height);
    validate_config();
    EXPECT_EQ(settings_file_text(true), once);
    std::vector<uint32_t> again;
    for (auto& g : g_group_config)
        for (auto& s : g.stream) again.push_back(s.venc_width * 100000 + s.venc_height);
    EXPECT_EQ(again, sizes);
}

TEST_F(settings_validation, overlapping_passes_leave_one_complete_pass)
{
    // A rotated stream makes an overlap visible: if one pass worked on the half-finished result of
    // another, the size could end unswapped or with two equal sides.
    g_group_config[0].vi_rotate = 1;
    auto passes = [] {
        // Two threads run this, 600 passes in all, while the other two read and replace a text
        // that validation also rewrites.
        for (int k = 0; k < 300; ++k) validate_config();
    };
    auto reader = [] {
        for (int k = 0; k < 2000; ++k) {
            // The text is copied through settings_text and not read from the field directly,
            // because the writer thread replaces it at the same time. Neither text the writer sets
            // is empty, so an empty copy would mean a read in the middle of a change.
            std::string uri = settings_text(g_group_config[0].stream[0].http_hls_fmp4_uri);
            EXPECT_FALSE(uri.empty());
        }
    };
    auto writer = [] {
        // The two texts have 11 and 22 characters, so successive writes also change the length,
        // which a read without protection could catch half done.
        for (int k = 0; k < 2000; ++k) set_settings_text(g_group_config[0].stream[0].http_hls_fmp4_uri, k % 2 ? "/0_mp4.m3u8" : "/longer_uri_0_mp4.m3u8");
    };
    std::thread a(passes), b(passes), c(reader), d(writer);
    // The sizes are checked after all four threads have ended; during a pass they may hold
    // intermediate values.
    a.join();
    b.join();
    c.join();
    d.join();
    // The default 1920x1080 swapped exactly once, as after a single pass.
    EXPECT_EQ(g_group_config[0].stream[0].venc_width.load(), 1080u);
    EXPECT_EQ(g_group_config[0].stream[0].venc_height.load(), 1920u);
}

TEST_F(settings_validation, overlapping_saves_leave_the_newest_complete_file)
{
    // Captures this for the paths of the fixture; both threads save to the same files on purpose.
    auto saver = [this](const char* name) {
        for (int k = 0; k < 20; ++k) {
            // Each save follows a change of the shared host name, so the file contents differ from
            // save to save and a stale file can be told from the newest one.
            set_settings_text(g_system_config.hostname, name + std::to_string(k));
            save_config(paths);
        }
    };
    std::thread a(saver, "a"), b(saver, "b");
    a.join();
    b.join();
    // After the joins the records hold the name that was set last, a19 or b19. The file must show
    // it too: if a save that took its text earlier could finish later, an older name would be left
    // here.
    EXPECT_EQ(read(paths.main), settings_file_text(true));
    // The web copy is compared with the text made without the MAC address, the main file with the
    // one that has it.
    EXPECT_EQ(read(paths.web_main), settings_file_text(false));
}

// Needs no fixture, as the result depends on the arguments alone. The numbers fit muxrate * 10 /
// mode - audio / 1000, with whole divisions and a result of at least 1; the audio rate is in
// bit/s, the other rates in kbit/s.
TEST(settings_mux_rate, video_share_of_a_fixed_transport_rate)
{
    // 80000 / 13 is 6153, and 6153 - 128 is 6025.
    EXPECT_EQ(video_bitrate_for_muxrate(8000, 13, 128000), 6025u);
    // The product with 10 does not fit in 32 bits, so this fails if the calculation is not done in
    // a wider type.
    EXPECT_EQ(video_bitrate_for_muxrate(4294967295u, 11, 0), 3904515722u);
    // 130 / 13 leaves 10 and the audio takes all 10, so the result is the lower bound of 1 and not
    // 0.
    EXPECT_EQ(video_bitrate_for_muxrate(13, 13, 10000), 1u);
    // 9999 / 1000 is cut to 9, so here the 1 is what really remains, just beside the case above.
    // In an unsigned type a larger audio share would wrap around to a huge rate without the bound.
    EXPECT_EQ(video_bitrate_for_muxrate(13, 13, 9999), 1u);
    // Mode 10 divides the factor out again, so without audio the video gets the full rate.
    EXPECT_EQ(video_bitrate_for_muxrate(20, 10, 0), 20u);
}

} // namespace

namespace {

// A number for a key: 0, 1, 2, its limits and their neighbours, its default, or any.
int64_t random_number(std::mt19937& random, const settings_key& key, const key_index& index)
{
    // Some defaults depend on which group or stream the key belongs to; number_of, where it is
    // set, works them out from the index.
    const int64_t def = key.def.number_of ? key.def.number_of(index) : key.def.number;
    // The random pick goes up to 69999, so it also passes 65535, the highest port number.
    std::vector<int64_t> picks = {0, 1, 2, 3, def, int64_t(random() % 70000)};
    if (key.limits.any())
        picks.insert(picks.end(), {key.limits.lo, key.limits.hi, key.limits.lo - 1, key.limits.hi + 1});
    // All picks are equally likely. A key with limits has ten of them, four at or next to a limit,
    // so the edges are hit often.
    int64_t n = picks[random() % picks.size()];
    // An unsigned key cannot hold a negative number: with a lower limit of 0 the neighbour -1
    // would become 4294967295 in the cast, so it is turned into 0.
    if (key.type == key_type::u32 || key.type == key_type::atomic_u32) n = n < 0 ? 0 : n;
    return n;
}

} // namespace

// Validation brings any settings into shape in one pass: a second pass changes no
// stored value. The settings the unit saves after a change are the ones it then runs
// with, and a later pass (the pipeline's, at its next turn) cannot change one that no
// reply named. Random records from a seed (SETTINGS_VALIDATE_SEED repeats a run).
TEST_F(settings_validation, random_settings_need_one_pass)
{
    // An unset or empty variable means a new seed. Text that is not a number gives 0 from strtoul,
    // which is then used as the seed.
    const char* given = getenv("SETTINGS_VALIDATE_SEED");
    const unsigned seed = given && *given ? unsigned(strtoul(given, nullptr, 10)) : std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (SETTINGS_VALIDATE_SEED repeats it)");
    // One generator serves all 300 rounds, so a failure in a late round is repeated by running
    // from the start with its seed, not by that round alone.
    std::mt19937 random(seed);
    // The records are not reset between rounds. Each round starts from the validated state of the
    // last one, so unusual settings pile up that a few changes to the defaults would not reach.
    for (int round = 0; round < 300; ++round) {
        // A few keys at a time, so that rules meet the states they were written for.
        for_each_setting([&](const settings_key& key, const key_index& i) {
            // About one numeric key in six is changed. The draw comes last in the condition, so
            // skipped keys use up no random number. Adding a stored numeric key shifts the draws
            // after it, and an old seed then gives other settings.
            if (!key.stored() || key.type == key_type::text || key.type == key_type::bytes || random() % 6 != 0)
                return;
            const int64_t n = random_number(random, key, i);
            // locate returns an untyped address, so the cast below must match the type the key
            // declares; a wrong type in the key table would write through the wrong kind of
            // pointer.
            void* field = key.locate(i);
            switch (key.type) {
            case key_type::u32: *static_cast<uint32_t*>(field) = uint32_t(n); break;
            case key_type::i32: *static_cast<int32_t*>(field) = int32_t(n); break;
            // Atomic fields are written with store, through a pointer to the atomic and not to a
            // plain number.
            case key_type::atomic_u32: static_cast<std::atomic<uint32_t>*>(field)->store(uint32_t(n)); break;
            case key_type::atomic_i32: static_cast<std::atomic<int32_t>*>(field)->store(int32_t(n)); break;
            // Text and bytes keys have already returned above.
            default: break;
            }
        });
        // The first pass may change whatever it needs to; its result is the reference.
        validate_config();
        const std::vector<std::string> once = saved_lines(true);
        // Nothing is set between the two passes, so a difference means that a rule acted on
        // something a later rule of the first pass had changed.
        validate_config();
        const std::vector<std::string> twice = saved_lines(true);
        // Comparing line by line makes a failure show the key concerned instead of two whole
        // files. The loop ends with the shorter list, and the assertion after it reports a
        // different number of lines.
        for (size_t k = 0; k < once.size() && k < twice.size(); ++k)
            EXPECT_EQ(once[k], twice[k]) << "round " << round;
        ASSERT_EQ(once.size(), twice.size());
        // Later rounds build on the state of this one and would likely repeat its failure, so the
        // test ends with the first round that fails.
        if (HasFailure())
            return;
    }
}
