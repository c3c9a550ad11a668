// Settings validation: brings every setting into the ranges the pipeline and outputs
// can use and derives the encoder words from the stored preferences (validate_config,
// declared with the records). Passes from several threads are serialised.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

struct stream_config;

// The video bitrate (kbit/s) that leaves room for the audio in a fixed transport
// rate: muxrate (kbit/s) * 10 / factor (tenths) minus the audio (bit/s). Computed
// without wrapping; a transport share that the audio fills alone gives 1 kbit/s.
uint32_t video_bitrate_for_muxrate(uint32_t muxrate_kbps, uint32_t factor_tenths, uint32_t audio_bps);

// A request set the stream's output switch named field itself: the MJPEG rule no
// longer holds it (a switch set on while the stream is MJPEG is held again, one set
// off stays off when the stream leaves MJPEG).
void release_mjpeg_hold(stream_config& st, const std::string& field);

// The rules of a validation pass that change a setting, each as the reply to a setter
// names it when it changed a setting there ("KEY: stored 0, off while rtsp_g711 is
// off"); the reference lists a key's rules joined by "; ".
namespace settings_rule {
inline constexpr const char* g711_8k_off = "off while rtsp_g711 is off";
inline constexpr const char* g711_8k_on = "on while gb28181_enable is on";
inline constexpr const char* g711_for_ac3 = "on for AC-3 audio (the RTSP audio falls back to G.711)";
inline constexpr const char* rate_of_input =
    "follows the input's rate while samplerate_same_as_input is on, at the nearest rate the codec takes";
inline constexpr const char* rate_for_opus = "48000 for Opus";
inline constexpr const char* rate_for_codec = "a rate the codec does not take becomes the nearest one it takes";
inline constexpr const char* rate_unset = "48000 when none is set";
inline constexpr const char* input_rate_digital = "48000 while aenc_input is 1";
inline constexpr const char* codec_bitrates = "within the codec's bitrates";
inline constexpr const char* cap_width = "at most 1920 with input 2 or 3";
inline constexpr const char* cap_height = "1080 for a value above 1200 with input 2 or 3";
inline constexpr const char* mjpeg_off = "off for an MJPEG stream";
inline constexpr const char* mjpeg_back = "back on when it leaves MJPEG";
inline constexpr const char* mjpeg_multicast_off = "off for an MJPEG stream unless rtp_multicast carries RTP";
inline constexpr const char* h265_rtmp_off = "off for an H.265 stream";
inline constexpr const char* rtmp_off_while_publish = "off while rtmp_publish_enable is on";
inline constexpr const char* hls_for_publish = "on while hls_publish_enable is on";
inline constexpr const char* hls_time_for_publish = "4 while a stream's hls_publish_enable is on";
inline constexpr const char* hls_buffers_for_publish = "3 while a stream's hls_publish_enable is on";
inline constexpr const char* no_fmp4 = "the fragmented-MP4 outputs are not offered: only 0";
inline constexpr const char* mjpeg_only = "on for an MJPEG stream, off for the others";
inline constexpr const char* ts_for_users = "on while multicast or SRT uses it";
inline constexpr const char* ts_for_recording = "on while the recording writes the first stream's MPEG-TS";
inline constexpr const char* size_of_input = "only the first two streams of a group follow the input";
inline constexpr const char* qp_above_min = "must be above min_qp";
inline constexpr const char* qp_at_most_50 = "at most 50";
inline constexpr const char* profile_h264 = "at most 2 for H.264";
inline constexpr const char* profile_h265 = "0 for H.265";
inline constexpr const char* start_pid = "differs from ts_pmt_start_pid (its value + 1 when equal)";
inline constexpr const char* rc_constant_for_muxrate = "constant (0) while ts_muxrate is set";
inline constexpr const char* rc_known = "0 or 1 (another value is stored as 1)";
inline constexpr const char* ts_rc_for_muxrate = "11 to 30 while ts_muxrate is set (13 when out of that range)";
inline constexpr const char* bitrate_for_muxrate = "follows ts_muxrate while ts_muxrate is set";
inline constexpr const char* large_picture = "0 while a stream of the input is encoded above 1920x1200";
inline constexpr const char* channel_a = "36 or above in hw_mode a";
inline constexpr const char* channel_bg = "at most 14 otherwise";
inline constexpr const char* bottom_field = "1 (bottom field only) while field_to_frame is on";
inline constexpr const char* slice_size = "128 to 65535 while slice_split_enable is on";
inline constexpr const char* csc_off = "50 while csc_enable is 0";
inline constexpr const char* framerate_unset = "30 when 0";
} // namespace settings_rule

// The rules joined as the reference lists them ("A; B").
std::string settings_rules_joined(std::initializer_list<const char*> rules);

// Which rule of a validation pass last changed a setting: validation notes it for
// each field it changes, and a setter's reply reads it to name the rule that applied.
// settings_rules_forget() before a request; settings_rule_that_changed(field) after
// it (nullptr: no rule changed that field since).
void settings_rules_forget();
// Notes a change that code outside validation made by a rule.
void settings_rule_note(const void* field, const char* rule);
const char* settings_rule_that_changed(const void* field);
