// The vendor MP3 (MPEG-1 Layer III) encoder library as the unit's audio kit offers
// it: default configuration, open, one 1152-sample frame per call (left samples
// followed by right samples), close. On a PC it runs libmp3lame through FFmpeg.
#pragma once

#include <cstdint>

constexpr int32_t MP3_ERR_ILLEGAL_PARAM = int32_t(0xA0178003);
constexpr int32_t MP3_ERR_NULL_PTR = int32_t(0xA0178006);
constexpr int32_t MP3_ERR_OPEN = int32_t(0xA017800C);
constexpr int32_t MP3_ERR_ENCODE = int32_t(0xA0178014);
constexpr int MP3_FRAME_SAMPLES = 1152;

struct MP3ENC_CONFIG {
    int32_t bitRate = 128000;
    int32_t channels = 2;
    int32_t sampleRate = 44100;
    int32_t bitsPerSample = 16;
    // Two tuning words of the unit's library; the stand-in keeps them unused.
    int16_t quality = 3;
    int16_t mode = 0;
};

struct mp3_library_encoder;

int32_t mp3_library_default_config(MP3ENC_CONFIG* config);
// Accepts 32000, 44100 and 48000 Hz, 1 or 2 channels, 16 bits and 32000 to
// 320000 bit/s; at 32000 Hz a higher bit rate is lowered to 256000.
int32_t mp3_library_open(mp3_library_encoder** handle, const MP3ENC_CONFIG* config);
// `pcm` holds 1152 left samples followed by 1152 right ones (or 1152 mono
// samples). *out_length holds the room of `out` on entry and the bytes written on
// return, which may be 0.
int32_t mp3_library_encode(mp3_library_encoder* handle, const int16_t* pcm, uint8_t* out, uint16_t* out_length);
void mp3_library_close(mp3_library_encoder* handle);
