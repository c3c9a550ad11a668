/*
 * Encodes interleaved stereo 16-bit samples into ADTS frames through an FFmpeg encoder. Opening
 * checks the configuration and prepares one float frame that each encode call refills. The payload
 * is written behind seven reserved bytes, and the header follows once its length is known. The
 * handle belongs to the caller until it is closed.
 */
#include "platform/audio/aac_library.h"

#include "platform/audio/ff_audio_encode.h"

#include <atomic>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

struct aac_library_encoder {
    AACENC_CONFIG config;
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    // Rate and channels of the stream really encoded, not those asked for: HE-AAC v2 at 48000 Hz
    // gives 24000 and 1.
    int core_rate = 0;
    int core_channels = 0;
};

namespace {

// The position in this table is the index written into the ADTS header, so the order must not
// change.
const int adts_rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

int adts_rate_index(int rate)
{
    for (int i = 0; i < 13; ++i)
        if (adts_rates[i] == rate)
            return i;
    return 15;
}

bool rate_accepted(int32_t format, int32_t rate)
{
    static const int32_t lc[] = {16000, 22050, 24000, 32000, 44100, 48000};
    // Half of each of these rates is also in adts_rates, so the halved core rate always finds an
    // index.
    static const int32_t he[] = {32000, 44100, 48000};
    if (format == AAC_FORMAT_LC) {
        for (int32_t r : lc)
            if (r == rate)
                return true;
        return false;
    }
    for (int32_t r : he)
        if (r == rate)
            return true;
    return false;
}

void note_core_only_once(int32_t format)
{
    static std::atomic<bool> said{false};
    // exchange lets exactly one caller print, even when encoders open at the same time; the text
    // names the format of that first one.
    if (!said.exchange(true))
        printf("aac: no HE-AAC encoder on this system; HE-AAC%s is encoded as its AAC-LC core\n",
               format == AAC_FORMAT_EAACPLUS ? " v2" : "");
}

} // namespace

int aac_library_frame_samples(int32_t coder_format)
{
    return coder_format == AAC_FORMAT_LC ? 1024 : 2048;
}

int32_t aac_library_default_config(int32_t coder_format, AACENC_CONFIG* config)
{
    if (!config)
        return AAC_ERR_NULL_PTR;
    *config = AACENC_CONFIG();
    config->coderFormat = coder_format;
    if (coder_format == AAC_FORMAT_EAAC) {
        config->bitRate = 48000;
    } else if (coder_format == AAC_FORMAT_EAACPLUS) {
        config->bitRate = 24000;
        // aac_library_check_config demands exactly one output channel for this format and two for
        // the others.
        config->nChannelsOut = 1;
    }
    return 0;
}

int32_t aac_library_check_config(const AACENC_CONFIG* config)
{
    if (!config)
        return AAC_ERR_NULL_PTR;
    const int32_t f = config->coderFormat;
    // The input is stereo for every format, even where the output is mono. The format range is
    // tested before rate_accepted, which treats anything but AAC-LC as HE-AAC.
    if (f < AAC_FORMAT_LC || f > AAC_FORMAT_EAACPLUS || config->bitsPerSample != 16 ||
        config->nChannelsIn != 2 || config->nChannelsOut != (f == AAC_FORMAT_EAACPLUS ? 1 : 2) ||
        !rate_accepted(f, config->sampleRate) || config->bitRate <= 0)
        return AAC_ERR_ILLEGAL_PARAM;
    return 0;
}

int32_t aac_library_open(aac_library_encoder** handle, const AACENC_CONFIG* config)
{
    if (!handle || !config)
        return AAC_ERR_NULL_PTR;
    *handle = nullptr;
    if (int32_t r = aac_library_check_config(config))
        return r;
    auto* e = new aac_library_encoder;
    e->config = *config;
    const bool he = config->coderFormat != AAC_FORMAT_LC;
    if (he)
        note_core_only_once(config->coderFormat);
    e->core_rate = he ? config->sampleRate / 2 : config->sampleRate;
    e->core_channels = config->coderFormat == AAC_FORMAT_EAACPLUS ? 1 : 2;
    e->ctx = ff_audio_open("aac", AV_SAMPLE_FMT_FLTP, e->core_rate, e->core_channels, config->bitRate);
    e->frame = av_frame_alloc();
    if (e->ctx && e->frame) {
        // av_frame_get_buffer below sizes the planes from the format, sample count and layout, so
        // they are set first.
        e->frame->format = AV_SAMPLE_FMT_FLTP;
        e->frame->sample_rate = e->core_rate;
        e->frame->nb_samples = e->ctx->frame_size;
        av_channel_layout_copy(&e->frame->ch_layout, &e->ctx->ch_layout);
    }
    // The encode loop writes 1024 samples per plane, so any other frame size is refused.
    // aac_library_close copes with a half-built encoder.
    if (!e->ctx || !e->frame || e->ctx->frame_size != 1024 || av_frame_get_buffer(e->frame, 0) < 0) {
        aac_library_close(e);
        return AAC_ERR_OPEN;
    }
    *handle = e;
    return 0;
}

int32_t aac_library_encode(aac_library_encoder* e, const int16_t* pcm, uint8_t* out, int32_t* out_length)
{
    if (!e || !pcm || !out || !out_length)
        return AAC_ERR_NULL_PTR;
    // The same variable brings the room in and takes the length out, so it is read before being
    // zeroed.
    const int room = *out_length;
    *out_length = 0;
    // The encoder may still hold a reference to the last frame's samples. Making the frame
    // writable can move its planes, so their addresses are taken only afterwards.
    if (room < 7 || av_frame_make_writable(e->frame) < 0)
        return AAC_ERR_ENCODE;
    // The AAC-LC core of HE-AAC runs at half rate: each output sample is the mean
    // of two input samples (and, for v2, of both sides).
    const int step = e->config.coderFormat == AAC_FORMAT_LC ? 1 : 2;
    float* left = reinterpret_cast<float*>(e->frame->data[0]);
    float* right = e->core_channels == 2 ? reinterpret_cast<float*>(e->frame->data[1]) : nullptr;
    for (int i = 0; i < 1024; ++i) {
        float l = 0, r = 0;
        for (int k = 0; k < step; ++k) {
            // With step 2, i = 1 reads pairs 2 and 3: pcm[4] and pcm[6] for the left, pcm[5] and
            // pcm[7] for the right.
            l += pcm[2 * (i * step + k)];
            r += pcm[2 * (i * step + k) + 1];
        }
        // Averages and scales to the float range in one division: two samples of 16384 give 32768
        // / 65536 = 0.5.
        l /= 32768.0f * step;
        r /= 32768.0f * step;
        if (right) {
            left[i] = l;
            right[i] = r;
        } else {
            left[i] = (l + r) / 2;
        }
    }
    int length = 0;
    if (ff_audio_encode(e->ctx, e->frame, out + 7, room - 7, &length) < 0)
        return AAC_ERR_ENCODE;
    // No packet yet is a success without output: no header is written and the reported length
    // stays 0.
    if (length == 0)
        return 0;
    adts_header(out, e->core_rate, e->core_channels, length);
    *out_length = length + 7;
    return 0;
}

void aac_library_close(aac_library_encoder* e)
{
    if (!e)
        return;
    ff_audio_close(&e->ctx);
    av_frame_free(&e->frame);
    delete e;
}

// The length field counts the header too and has 13 bits, so payload may be at most 8184. For
// 48000 Hz, stereo and 200 bytes, length is 207 and index 3, and h[2] to h[5] become 0x4C, 0x80,
// 0x19 and 0xFF.
void adts_header(uint8_t h[7], int sample_rate, int channels, int payload)
{
    const int length = payload + 7;
    const int index = adts_rate_index(sample_rate);
    const int profile = 1; // AAC LC (audio object type 2, minus one)
    h[0] = 0xFF;
    h[1] = 0xF1; // MPEG-4, layer 0, no CRC
    h[2] = uint8_t((profile << 6) | (index << 2) | ((channels >> 2) & 1));
    h[3] = uint8_t(((channels & 3) << 6) | ((length >> 11) & 3));
    h[4] = uint8_t((length >> 3) & 0xFF);
    h[5] = uint8_t(((length & 7) << 5) | 0x1F);
    h[6] = 0xFC; // buffer fullness 0x7FF (variable), one raw data block
}
