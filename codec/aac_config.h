// AAC's small headers: the AudioSpecificConfig that containers carry and the ADTS
// header that framed AAC starts with.
#pragma once

#include <cstdint>

// The ISO/IEC 14496-3 sampling-frequency index of a rate; 0 for unknown rates.
int aac_sample_rate_index(int rate);
// The two-byte AudioSpecificConfig (AAC LC; HE-AAC signalled as its core) of an
// audio codec setting (audio_codec_aac_lc, ...).
void aac_audio_specific_config(int audio_codec, int sample_rate, int channels, uint8_t out[2]);
// Where the ADTS header of an AAC frame ends: 7 or 9 (with CRC) when the frame
// begins with an ADTS header, else 0.
int adts_header_length(const uint8_t* data, int length);
