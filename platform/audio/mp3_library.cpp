/*
 * Runs planar 16-bit samples through an FFmpeg MP3 encoder, one fixed-size frame per call. The
 * reused frame owns no sample memory: each encode call points it at the caller's block and clears
 * the pointers afterwards. The caller keeps the handle until it closes it.
 */
#include "platform/audio/mp3_library.h"

#include "platform/audio/ff_audio_encode.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

struct mp3_library_encoder {
    MP3ENC_CONFIG config;
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
};

int32_t mp3_library_default_config(MP3ENC_CONFIG* config)
{
    if (!config)
        return MP3_ERR_NULL_PTR;
    *config = MP3ENC_CONFIG();
    return 0;
}

int32_t mp3_library_open(mp3_library_encoder** handle, const MP3ENC_CONFIG* config)
{
    if (!handle || !config)
        return MP3_ERR_NULL_PTR;
    *handle = nullptr;
    const MP3ENC_CONFIG& c = *config;
    if ((c.sampleRate != 32000 && c.sampleRate != 44100 && c.sampleRate != 48000) ||
        (c.channels != 1 && c.channels != 2) || c.bitsPerSample != 16 || c.bitRate < 32000 ||
        c.bitRate > 320000)
        return MP3_ERR_ILLEGAL_PARAM;
    auto* e = new mp3_library_encoder;
    e->config = c;
    // Only the encoder's own copy is lowered; the caller's configuration keeps its value.
    if (c.sampleRate == 32000 && e->config.bitRate > 256000)
        e->config.bitRate = 256000;
    e->ctx = ff_audio_open("libmp3lame", AV_SAMPLE_FMT_S16P, c.sampleRate, c.channels, e->config.bitRate);
    e->frame = av_frame_alloc();
    // Encoding describes every block as 1152 samples, so an encoder with another frame size is
    // refused.
    if (!e->ctx || !e->frame || e->ctx->frame_size != MP3_FRAME_SAMPLES) {
        mp3_library_close(e);
        return MP3_ERR_OPEN;
    }
    e->frame->format = AV_SAMPLE_FMT_S16P;
    e->frame->sample_rate = c.sampleRate;
    e->frame->nb_samples = MP3_FRAME_SAMPLES;
    av_channel_layout_copy(&e->frame->ch_layout, &e->ctx->ch_layout);
    *handle = e;
    return 0;
}

int32_t mp3_library_encode(mp3_library_encoder* e, const int16_t* pcm, uint8_t* out, uint16_t* out_length)
{
    if (!e || !pcm || !out || !out_length)
        return MP3_ERR_NULL_PTR;
    const int room = *out_length;
    *out_length = 0;
    // The block is already planar: the frame's planes point into it.
    for (int ch = 0; ch < e->config.channels; ++ch) {
        // For stereo the right plane starts at pcm + 1152, and each plane is 2304 bytes long. The
        // cast is needed because AVFrame has no const data pointers.
        e->frame->data[ch] = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm + ch * MP3_FRAME_SAMPLES));
        e->frame->linesize[ch] = MP3_FRAME_SAMPLES * 2;
    }
    e->frame->extended_data = e->frame->data;
    int length = 0;
    // The frame is not reference-counted, so FFmpeg copies the samples and the caller may reuse
    // pcm after the call.
    int r = ff_audio_encode(e->ctx, e->frame, out, room, &length);
    // Done before the result is tested, so a failed call leaves no pointer to the caller's block
    // either.
    for (int ch = 0; ch < e->config.channels; ++ch)
        e->frame->data[ch] = nullptr;
    if (r < 0)
        return MP3_ERR_ENCODE;
    *out_length = uint16_t(length);
    return 0;
}

void mp3_library_close(mp3_library_encoder* e)
{
    if (!e)
        return;
    ff_audio_close(&e->ctx);
    av_frame_free(&e->frame);
    delete e;
}
