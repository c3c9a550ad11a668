/*
 * Builds the two-byte AudioSpecificConfig for AAC and measures the ADTS header in front of a
 * frame, using only the caller's buffers.
 */
#include "codec/aac_config.h"

#include "core/media_words.h"

int aac_sample_rate_index(int rate)
{
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};
    // Starts at 1 because index 0, 96000 Hz, is also the answer for an unknown rate.
    for (int i = 1; i < 13; ++i)
        if (rates[i] == rate)
            return i;
    return 0;
}

void aac_audio_specific_config(int audio_codec, int sample_rate, int channels, uint8_t out[2])
{
    // HE-AAC signals its core, which runs at half the output rate; v2 also has a mono core.
    const bool he = audio_codec == audio_codec_he_aac || audio_codec == audio_codec_he_aac_v2;
    int rate = he ? sample_rate / 2 : sample_rate;
    int index = aac_sample_rate_index(rate);
    int config = audio_codec == audio_codec_he_aac_v2 ? 1 : channels;
    // Object type 2 (AAC LC) fills the top five bits: 48000 Hz stereo, index 3, gives 0x11 0x90.
    out[0] = uint8_t(0x10 | (index >> 1));
    out[1] = uint8_t(((index & 1) << 7) | (config << 3));
}

int adts_header_length(const uint8_t* data, int length)
{
    if (length < 7 || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0)
        return 0;
    int header = (data[1] & 0x01) ? 7 : 9;  // protection_absent clear: a CRC follows
    // A header with no payload after it also yields 0.
    return length > header ? header : 0;
}
