// The audio road of the stream pump: takes a captured PCM frame out of the media
// platform, applies gain, feeds G.711 and the channel pairing, and hands every
// encoded audio frame to the outputs with its audio code.
#pragma once

#include <cstdint>

namespace orla { class shared_buffer; }

// Audio codes of encoded frames where all codecs share one path.
enum audio_code : int {
    audio_code_g711 = 110,
    audio_code_aac = 111,
    audio_code_mp2 = 112,
    audio_code_mp3 = 113,
    audio_code_ac3 = 114,
    audio_code_opus = 115,
};

// Called by the pump when PCM channel `channel`'s descriptor is readable; returns
// the platform's release result, 0 after a failed take.
int SaveAudioStream(int channel);
// Copies one PCM frame into a packet and runs process_audio_frame on it.
int wrap_audio_frame(int channel, const uint8_t* data, int length, uint64_t pts);
int process_audio_frame(orla::shared_buffer& frame);

// Hand-over of encoded audio frames, on the main thread.
void emit_aac_frame(int group, const uint8_t* data, int length, int64_t pts);
void emit_mp2_frame(int group, const uint8_t* data, int length, int64_t pts);
void emit_mp3_frame(int group, const uint8_t* data, int length, int64_t pts);
void emit_ac3_frame(int group, const uint8_t* data, int length, int64_t pts);
void emit_opus_frame(int group, const uint8_t* data, int length, int64_t pts);
void emit_g711_frame(int group, const uint8_t* data, int length, int64_t pts, int sample_rate);

// For tests: sees every encoded frame (code, group, bytes, length, time stamp,
// G.711 rate) just before it goes to the private stream, after muxer_manager.
typedef void (*audio_emit_observer)(int code, int group, const uint8_t* data, int length, int64_t pts, int rate);
void set_audio_emit_observer(audio_emit_observer observer);
