#include "platform/audio/ff_audio_encode.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

AVCodecContext* ff_audio_open(const char* encoder, int sample_fmt, int rate, int channels, int bit_rate)
{
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
    if (!codec)
        return nullptr;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx)
        return nullptr;
    ctx->sample_fmt = AVSampleFormat(sample_fmt);
    ctx->sample_rate = rate;
    ctx->bit_rate = bit_rate;
    av_channel_layout_default(&ctx->ch_layout, channels);
    // AAC with FFmpeg's fast coder: the default two-loop quantiser search costs
    // several times its processor time for a quality the stand-in does not need
    // (what matters is the library's frames, sizes and timing), and every audio
    // group of a running unit has an encoder of its own.
    if (strcmp(encoder, "aac") == 0)
        av_opt_set(ctx->priv_data, "aac_coder", "fast", 0);
    if (avcodec_open2(ctx, codec, nullptr) < 0)
        avcodec_free_context(&ctx);
    return ctx;
}

void ff_audio_close(AVCodecContext** ctx)
{
    avcodec_free_context(ctx);
}

int ff_audio_encode(AVCodecContext* ctx, AVFrame* frame, uint8_t* out, int room, int* length)
{
    *length = 0;
    if (avcodec_send_frame(ctx, frame) < 0)
        return -1;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt)
        return -1;
    int result = 0;
    while (avcodec_receive_packet(ctx, pkt) == 0) {
        if (pkt->size <= room - *length) {
            memcpy(out + *length, pkt->data, size_t(pkt->size));
            *length += pkt->size;
        } else {
            result = -1;
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return result;
}
