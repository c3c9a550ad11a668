// The vendor AAC encoder library (AAC-LC, HE-AAC, HE-AAC v2) as the unit's audio
// kit offers it: default configuration, check, open, one frame per call, close.
// On a PC it encodes AAC-LC with FFmpeg and frames it in a 7-byte ADTS header;
// HE-AAC and HE-AAC v2 are encoded as their AAC-LC core (half rate; mono for v2).
#pragma once

#include <cstdint>

enum : int32_t {
    AAC_FORMAT_LC = 0,
    AAC_FORMAT_EAAC = 1,     // HE-AAC
    AAC_FORMAT_EAACPLUS = 2, // HE-AAC v2
};

constexpr int32_t AAC_ERR_ILLEGAL_PARAM = int32_t(0xA0178003);
constexpr int32_t AAC_ERR_NULL_PTR = int32_t(0xA0178006);
constexpr int32_t AAC_ERR_OPEN = int32_t(0xA017800C);
constexpr int32_t AAC_ERR_ENCODE = int32_t(0xA0178014);

struct AACENC_CONFIG {
    int32_t quality = 1;
    int32_t coderFormat = AAC_FORMAT_LC;
    int16_t bitsPerSample = 16;
    int32_t sampleRate = 48000;
    int32_t bitRate = 128000;
    int16_t nChannelsIn = 2;
    int16_t nChannelsOut = 2;
    int16_t bandWidth = 18000;
};

struct aac_library_encoder;

// Stereo sample pairs one encode call takes for the coder format.
int aac_library_frame_samples(int32_t coder_format);
int32_t aac_library_default_config(int32_t coder_format, AACENC_CONFIG* config);
// The library's own check: 0 or AAC_ERR_ILLEGAL_PARAM.
int32_t aac_library_check_config(const AACENC_CONFIG* config);
int32_t aac_library_open(aac_library_encoder** handle, const AACENC_CONFIG* config);
// Encodes one block of interleaved stereo 16-bit samples (aac_library_frame_samples
// pairs). *out_length holds the room of `out` on entry and the ADTS frame's length
// on return; 0 while the encoder is still filling its look-ahead.
int32_t aac_library_encode(aac_library_encoder* handle, const int16_t* pcm, uint8_t* out, int32_t* out_length);
void aac_library_close(aac_library_encoder* handle);

// Writes the 7-byte ADTS header of an AAC-LC frame of `payload` bytes.
void adts_header(uint8_t header[7], int sample_rate, int channels, int payload);
