// The words that every layer uses for coded media, with the values that the
// media platform, the stored settings and the private stream format fix: what a
// frame is, which codec a payload carries, the audio codes of encoded frames, the
// audio codec setting, a stream's rate control, what the multicast outputs carry and
// what kind of output a muxer feeds.
#pragma once

#include <cstdint>

// What one dispatched frame holds.
enum frame_kind : int {
    frame_other = 0,          // a coded picture that is not a key unit
    frame_key = 1,            // the key unit (IDR slice) of an H.264/H.265 frame
    frame_parameter_sets = 2, // a key frame that starts with its parameter sets
    frame_audio = 3,          // an audio frame in a push worker's queue
    frame_picture = 10,       // a whole MJPEG/JPEG picture
};

// Payload types of the encoder channels: the media platform's codec numbers.
enum payload_type : int {
    payload_jpeg = 26,
    payload_h264 = 96,
    payload_h265 = 265,
    payload_mjpeg = 1002,
};

// Audio codes of encoded audio frames (the private stream's type codes).
enum audio_code : int {
    audio_code_g711 = 110,
    audio_code_aac = 111,
    audio_code_mp2 = 112,
    audio_code_mp3 = 113,
    audio_code_ac3 = 114,
    audio_code_opus = 115,
};

// The stored audio codec setting (aenc_codec) and an output's audio codec.
enum audio_codec : int {
    audio_codec_aac_lc = 0,
    audio_codec_he_aac = 1,
    audio_codec_he_aac_v2 = 2,
    audio_codec_mp3 = 4,
    audio_codec_mp2 = 6,
    audio_codec_ac3 = 7,
    audio_codec_alaw = 8,
    audio_codec_mulaw = 9,
    audio_codec_opus = 10,
};

// The stored rate-control setting of a stream (venc_rc_mode); read from the setting
// with rate_control_of and stored with stored_value.
enum class rate_control : uint32_t {
    constant_bitrate = 0,
    variable_bitrate = 1,
    fixed_qp = 4,
};
constexpr rate_control rate_control_of(uint32_t stored) { return static_cast<rate_control>(stored); }
constexpr uint32_t stored_value(rate_control mode) { return static_cast<uint32_t>(mode); }

// What the streams' multicast outputs carry: the stored system setting
// rtp_multicast.
enum multicast_format : uint32_t {
    multicast_udp_ts = 0,  // MPEG-TS over plain UDP
    multicast_rtp_ts = 1,  // MPEG-TS over RTP (payload type 33)
    multicast_private = 3, // the private stream's UDP fragments
};

// Which container and byte sink one output of a stream uses.
enum output_kind : int {
    output_http_ts = 0,
    output_hls_ts = 1,
    output_http_flv = 2,
    output_rtmp = 3,
    output_rtp_video = 4,
    output_rtp_audio = 5,
    output_rtp_ts = 6,
    output_rtsp_push = 7,
    output_hls_fmp4 = 8,
    output_fmp4 = 9,
};
