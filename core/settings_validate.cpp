#include "core/settings_validate.h"

#include "core/listen_ports.h"
#include "core/media_words.h"
#include "core/settings.h"
#include "core/settings_keys.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

// The rule that last changed each field (see settings_rule_that_changed).
std::mutex rule_log_mutex;
std::map<const void*, const char*> rule_log;

void note_rule(const void* field, const char* rule)
{
    std::lock_guard<std::mutex> lock(rule_log_mutex);
    rule_log[field] = rule;
}

// Stores value only when it differs. A pass over settings that are already valid
// then writes nothing, so the stream pump and the outputs, which read these words
// while the web thread validates after each change, never race with a pass.
template <typename T, typename V> void settle(T& field, V value)
{
    if (field != static_cast<T>(value)) field = static_cast<T>(value);
}

template <typename T, typename V> void settle(std::atomic<T>& field, V value)
{
    const T wanted = static_cast<T>(value);
    if (field.load() != wanted) field.store(wanted);
}

// settle by a named rule: a change is noted with the rule that made it.
template <typename T, typename V> void settle(T& field, V value, const char* rule)
{
    if (field != static_cast<T>(value)) note_rule(&field, rule);
    settle(field, value);
}

template <typename T, typename V> void settle(std::atomic<T>& field, V value, const char* rule)
{
    if (field.load() != static_cast<T>(value)) note_rule(&field, rule);
    settle(field, value);
}

void validate_system(system_config& sys)
{
    if (sys.wifi_hostap_hw_mode == "a") {
        if (sys.wifi_hostap_channel < 36) settle(sys.wifi_hostap_channel, 36, settings_rule::channel_a);
    } else if (sys.wifi_hostap_channel > 14) {
        settle(sys.wifi_hostap_channel, 12, settings_rule::channel_bg);
    }
    if (sys.field_to_frame != 0) settle(sys.interlaced_only_bottom, 1, settings_rule::bottom_field);
    if (sys.auto_super_frame_reencode != 0) settle(sys.auto_super_frame_reencode, 1);
    if (sys.slice_split_enable != 0) {
        if (sys.slice_split_size < 128) settle(sys.slice_split_size, 128, settings_rule::slice_size);
        if (sys.slice_split_size > 65535) settle(sys.slice_split_size, 65535, settings_rule::slice_size);
    }
    if (sys.max_qp <= sys.min_qp) settle(sys.max_qp, sys.min_qp + 10, settings_rule::qp_above_min);
    if (sys.max_qp > 50) settle(sys.max_qp, 50, settings_rule::qp_at_most_50);

    uint32_t* csc[] = {&sys.csc_luminance, &sys.csc_contrast, &sys.csc_hue, &sys.csc_satuature};
    if (sys.csc_enable == 0)
        for (uint32_t* value : csc) settle(*value, 50, settings_rule::csc_off);

    // The strengths of an older default set are replaced by the current defaults.
    uint32_t* strengths[] = {&sys.vpss_contrast,     &sys.vpss_ie_strength,  &sys.vpss_sf_strength,
                             &sys.vpss_tf_strength,  &sys.vpss_cf_strength,  &sys.vpss_ctf_strength,
                             &sys.vpss_cvbs_strength};
    const uint32_t old_set[] = {8, 0, 24, 12, 12, 16, 24};
    const uint32_t new_set[] = {8, 8, 0, 0, 0, 0, 0};
    bool old = true;
    for (int k = 0; k < 7; ++k) old = old && *strengths[k] == old_set[k];
    if (old)
        for (int k = 0; k < 7; ++k) settle(*strengths[k], new_set[k]);
}

void clamp_audio_bitrate(group_config& grp)
{
    const key_limits limits = audio_bitrate_limits(grp.aenc_codec);
    settle(grp.aenc_bitrate, limits.repaired(grp.aenc_bitrate), settings_rule::codec_bitrates);
    // AC-3: the RTSP audio falls back to G.711.
    if (grp.aenc_codec == audio_codec_ac3) settle(grp.rtsp_g711, 1, settings_rule::g711_for_ac3);
    // Opus runs at 48 kHz only.
    if (grp.aenc_codec == audio_codec_opus) settle(grp.aenc_samplerate, 48000, settings_rule::rate_for_opus);
}

void validate_group(group_config& grp, int g)
{
    if (grp.rtsp_g711 == 0) settle(grp.rtsp_g711_8k, 0, settings_rule::g711_8k_off);
    if (grp.aenc_input == 1) {
        settle(grp.ai_samplerate, 48000, settings_rule::input_rate_digital);
        if (grp.aenc_samplerate_same_as_input) settle(grp.aenc_samplerate, 48000, settings_rule::rate_of_input);
    } else if (grp.aenc_samplerate_same_as_input && grp.ai_samplerate != 0) {
        settle(grp.aenc_samplerate, audio_sample_rate_taken(grp.aenc_codec, grp.ai_samplerate),
               settings_rule::rate_of_input);
    }
    if (grp.aenc_samplerate == 0) settle(grp.aenc_samplerate, 48000, settings_rule::rate_unset);
    // A rate the encoders cannot open with (one followed from the input, or stored so)
    // would leave the group without audio: the nearest rate the codec takes.
    settle(grp.aenc_samplerate, audio_sample_rate_taken(grp.aenc_codec, grp.aenc_samplerate),
           settings_rule::rate_for_codec);
    clamp_audio_bitrate(grp);

    if (g >= 2) {
        if (grp.vi_cap_width > 1920) settle(grp.vi_cap_width, 1920, settings_rule::cap_width);
        if (grp.vi_cap_height > 1200) settle(grp.vi_cap_height, 1080, settings_rule::cap_height);
    }
    // After the size's own rules, so that one pass leaves a crop origin inside the
    // size that is stored.
    if (grp.vi_cap_x >= grp.vi_cap_width) settle(grp.vi_cap_x, 0);
    if (grp.vi_cap_y >= grp.vi_cap_height) settle(grp.vi_cap_y, 0);

    if (grp.gb28181_enable == 1) settle(grp.rtsp_g711_8k, 1, settings_rule::g711_8k_on);
}

void replace_first(std::string& text, const char* from, const char* to)
{
    size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, std::char_traits<char>::length(from), to);
}

// The outputs that an MJPEG stream cannot carry, in the order of the bits of
// mjpeg_held_outputs.
struct held_switch {
    const char* field;
    std::atomic<uint32_t> stream_config::*member;
};
const held_switch mjpeg_held_switches[] = {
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

// An MJPEG stream turns these outputs off and remembers which were on; a stream that
// is no longer MJPEG gets them back, before the rules that join them to others run.
void hold_for_mjpeg(const system_config& sys, stream_config& st)
{
    uint32_t held = st.mjpeg_held_outputs;
    for (size_t bit = 0; bit < sizeof mjpeg_held_switches / sizeof mjpeg_held_switches[0]; ++bit) {
        std::atomic<uint32_t>& field = st.*mjpeg_held_switches[bit].member;
        // Multicast carries MJPEG as RTP.
        if (field.load() == 0 || (&field == &st.multicast_enable && sys.rtp_multicast == multicast_rtp_ts)) continue;
        held |= 1u << bit;
        settle(field, 0, &field == &st.multicast_enable ? settings_rule::mjpeg_multicast_off : settings_rule::mjpeg_off);
    }
    settle(st.mjpeg_held_outputs, held);
}

void release_mjpeg_holds(stream_config& st)
{
    if (st.venc_codec == payload_mjpeg || st.mjpeg_held_outputs == 0) return;
    for (size_t bit = 0; bit < sizeof mjpeg_held_switches / sizeof mjpeg_held_switches[0]; ++bit)
        if (st.mjpeg_held_outputs & (1u << bit))
            settle(st.*mjpeg_held_switches[bit].member, 1, settings_rule::mjpeg_back);
    settle(st.mjpeg_held_outputs, 0);
}

void validate_outputs(system_config& sys, stream_config& st)
{
    if (st.venc_codec == payload_mjpeg) hold_for_mjpeg(sys, st);
    if (st.venc_codec == payload_h265) settle(st.rtmp_enable, 0, settings_rule::h265_rtmp_off);
    if (st.rtmp_publish_enable != 0) settle(st.rtmp_enable, 0, settings_rule::rtmp_off_while_publish);
    if (st.hls_publish_enable == 1) {
        settle(st.http_hls_enable, 1, settings_rule::hls_for_publish);
        settle(sys.hls_buffer_number, 3, settings_rule::hls_buffers_for_publish);
        settle(sys.hls_splitter_time, 4, settings_rule::hls_time_for_publish);
    }
    // The fragmented-MP4 outputs are never enabled.
    if (st.http_hls_fmp4_enable != 0) replace_first(st.http_hls_fmp4_uri, ".mp4", ".m3u8");
    if (st.http_fmp4_enable != 0) replace_first(st.http_fmp4_uri, ".m3u8", ".mp4");
    settle(st.http_hls_fmp4_enable, 0, settings_rule::no_fmp4);
    settle(st.http_fmp4_enable, 0, settings_rule::no_fmp4);
}

void validate_stream(system_config& sys, group_config& grp, stream_config& st, int s)
{
    // The encoder size and rate are derived in locals and stored once, so the
    // pipeline never reads a half-derived value.
    uint32_t width = st.venc_prefer_width;
    uint32_t height = st.venc_prefer_height;
    // A rate of 0 (from a stored file) would leave every output of the stream without
    // a frame rate: it takes the key's default, as other values out of range do.
    if (st.venc_prefer_framerate == 0) settle(st.venc_prefer_framerate, 30, settings_rule::framerate_unset);
    uint32_t framerate = st.venc_prefer_framerate;
    const uint32_t cap_framerate = grp.vi_cap_framerate;
    if (st.venc_prefer_framerate == 6000000) framerate = cap_framerate; // the input's rate
    if (st.venc_prefer_framerate == 3000000) framerate = cap_framerate > 30 ? cap_framerate / 2 : cap_framerate;

    release_mjpeg_holds(st);
    const uint32_t mjpeg = st.venc_codec == payload_mjpeg ? 1 : 0;
    settle(st.http_jpg_enable, mjpeg, settings_rule::mjpeg_only);
    settle(st.http_mjpg_enable, mjpeg, settings_rule::mjpeg_only);

    const bool used = st.http_flv_enable || st.http_hls_enable || st.http_private_enable || st.http_ts_enable ||
                      st.multicast_enable || st.rtmp_enable || st.rtmp_publish_enable || st.rtsp_enable ||
                      st.unicast_enable || st.http_jpg_enable || st.http_mjpg_enable || st.hls_publish_enable ||
                      st.http_hls_fmp4_enable || st.http_fmp4_enable;
    settle(st.no_use, used ? 0 : 1);
    // These outputs take their bytes from the stream's MPEG-TS output.
    if (st.multicast_enable || st.srt_enable || st.srt_publish_enable) settle(st.http_ts_enable, 1, settings_rule::ts_for_users);
    if (st.http_flv_enable || st.rtmp_enable || st.rtmp_publish_enable) settle(sys.flv_output_used, 1);

    if (width == 0) width = grp.vi_cap_width;
    if (height == 0) height = grp.vi_cap_height;
    if (s >= 2) settle(st.venc_width_height_same_as_input, 0, settings_rule::size_of_input);
    if (st.venc_width_height_same_as_input) {
        width = grp.vi_cap_width;
        height = grp.vi_cap_height;
    }
    if (s == 0) {
        if (framerate > 150) framerate = 60;
    } else {
        if (width > 1920) width = 1920;
        if (height > 1200) height = 1080;
    }
    settle(st.venc_enable, 1);
    if (framerate > cap_framerate) framerate = cap_framerate;
    if (st.venc_max_qp <= st.venc_min_qp) settle(st.venc_max_qp, st.venc_min_qp + 10, settings_rule::qp_above_min);
    if (st.venc_max_qp > 50) settle(st.venc_max_qp, 50, settings_rule::qp_at_most_50);
    if (st.venc_codec == payload_h264 && st.venc_profile > 2) settle(st.venc_profile, 2, settings_rule::profile_h264);
    if (st.venc_codec == payload_h265) settle(st.venc_profile, 0, settings_rule::profile_h265);
    if (st.venc_ts_pmt_start_pid == st.venc_ts_start_pid) settle(st.venc_ts_start_pid, st.venc_ts_pmt_start_pid + 1, settings_rule::start_pid);
    if (rate_control_of(st.venc_rc_mode) != rate_control::constant_bitrate)
        settle(st.venc_rc_mode, stored_value(rate_control::variable_bitrate), settings_rule::rc_known);
    if (st.venc_ts_muxrate != 0) {
        // A fixed transport rate: the video gets what the audio leaves (factor in tenths).
        if (st.venc_ts_rc_mode < 11 || st.venc_ts_rc_mode > 30) settle(st.venc_ts_rc_mode, 13, settings_rule::ts_rc_for_muxrate);
        // The share stays within the video bitrate's own range, so that the next
        // pass leaves it as it is.
        const uint32_t share = video_bitrate_for_muxrate(st.venc_ts_muxrate, st.venc_ts_rc_mode, grp.aenc_bitrate);
        const key_limits* range = key_limits_of(&st.venc_bitrate);
        settle(st.venc_bitrate, range ? range->repaired(share) : share, settings_rule::bitrate_for_muxrate);
        settle(st.venc_rc_mode, stored_value(rate_control::constant_bitrate), settings_rule::rc_constant_for_muxrate);
    }
    if (width > 1920 || height > 1200) {
        settle(grp.vi_rotate, 0, settings_rule::large_picture);
        settle(grp.vi_crop_enable, 0, settings_rule::large_picture);
    }
    if (grp.vi_rotate % 2 == 1) std::swap(width, height); // 90 or 270 degrees
    settle(st.venc_width, width);
    settle(st.venc_height, height);
    settle(st.venc_framerate, framerate);

    validate_outputs(sys, st);
}

} // namespace

void release_mjpeg_hold(stream_config& st, const std::string& field)
{
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    for (size_t bit = 0; bit < sizeof mjpeg_held_switches / sizeof mjpeg_held_switches[0]; ++bit)
        if (field == mjpeg_held_switches[bit].field) settle(st.mjpeg_held_outputs, st.mjpeg_held_outputs & ~(1u << bit));
}

uint32_t video_bitrate_for_muxrate(uint32_t muxrate_kbps, uint32_t factor_tenths, uint32_t audio_bps)
{
    if (factor_tenths == 0) factor_tenths = 13;
    uint64_t share = static_cast<uint64_t>(muxrate_kbps) * 10000 / factor_tenths; // bit/s
    if (share <= audio_bps) return 1;
    uint64_t video = (share - audio_bps) / 1000;
    return video == 0 ? 1 : static_cast<uint32_t>(video);
}

void validate_config()
{
    // One lock for the whole pass: passes from the main thread, the web dispatch
    // thread and the input monitors never interleave, and text readers see a pass whole.
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    // First every key's own range, then the rules that join several keys.
    apply_key_limits();
    system_config& sys = g_system_config;
    validate_system(sys);
    for (int g = 0; g < 4; ++g) {
        group_config& grp = g_group_config[g];
        validate_group(grp, g);
        for (int s = 0; s < 4; ++s) validate_stream(sys, grp, grp.stream[s], s);
    }
    // Two services on one port: the later one gets its fallback (rtsp_port 0 among them).
    settle_listen_ports();
}

std::string settings_rules_joined(std::initializer_list<const char*> rules)
{
    std::string text;
    for (const char* rule : rules) text += (text.empty() ? "" : "; ") + std::string(rule);
    return text;
}

void settings_rule_note(const void* field, const char* rule) { note_rule(field, rule); }

void settings_rules_forget()
{
    std::lock_guard<std::mutex> lock(rule_log_mutex);
    rule_log.clear();
}

const char* settings_rule_that_changed(const void* field)
{
    std::lock_guard<std::mutex> lock(rule_log_mutex);
    const auto it = rule_log.find(field);
    return it == rule_log.end() ? nullptr : it->second;
}
