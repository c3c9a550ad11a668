// The hand-over of encoded audio frames: the audio encoders and the G.711 path
// give each frame here with its audio code, and it goes on to the receivers that
// the layers above registered.
#pragma once

#include "core/media_words.h"

#include <cstdint>
#include <functional>

// Hand-over of encoded audio frames, on the main thread.
void emit_aac_frame(int group, const uint8_t* data, int length, int64_t pts);
void emit_mp2_frame(int group, const uint8_t* data, int length, int64_t pts);
void emit_mp3_frame(int group, const uint8_t* data, int length, int64_t pts);
void emit_ac3_frame(int group, const uint8_t* data, int length, int64_t pts);
void emit_opus_frame(int group, const uint8_t* data, int length, int64_t pts);
void emit_g711_frame(int group, const uint8_t* data, int length, int64_t pts, int sample_rate);

// The receivers of encoded audio frames, registered by the layers above at
// start-up, in the order in which a frame reaches them: the output manager (G.711
// only for groups with rtsp_g711 set, or with GB28181 on at 8 kHz), then the
// private stream.
enum class audio_receiver_role { outputs, private_stream };
using audio_receiver =
    std::function<void(int code, int group, const uint8_t* data, int length, int64_t pts, int rate)>;
void set_audio_receiver(audio_receiver_role role, audio_receiver receiver);

// For tests: sees every encoded frame (code, group, bytes, length, time stamp,
// G.711 rate) just before it goes to the private stream, after the output manager.
typedef void (*audio_emit_observer)(int code, int group, const uint8_t* data, int length, int64_t pts, int rate);
void set_audio_emit_observer(audio_emit_observer observer);
