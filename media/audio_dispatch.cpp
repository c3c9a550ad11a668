/*
 * Moves a captured PCM frame from the platform to the encoders. SaveAudioStream takes the frame
 * and wrap_audio_frame copies it into a packet; process_audio_frame then applies the gain in
 * place, feeds G.711 and passes the packet to the pairing. Channel numbers carry the group
 * (channel / 2) and the side (odd is right).
 */
#include "media/audio_dispatch.h"

#include "core/media_words.h"

#include "core/settings.h"
#include "core/shared_buffer.h"
#include "core/thread_registry.h"
#include "media/input_frames.h"
#include "media/audio_encoder.h"
#include "media/audio_pairing.h"
#include "media/g711.h"
#include "platform/mpp/mpp_audio.h"

#include <cstdio>
#include <cstring>

int SaveAudioStream(int channel)
{
    AUDIO_STREAM_S stream;
    int32_t r = HI_MPI_AENC_GetStream(channel, &stream, 0);
    if (r != 0) {
        printf("%s: HI_MPI_AENC_GetStream(%d), failed with %#x!\n", "SaveAudioStream", channel, unsigned(r));
        return 0;
    }
    wrap_audio_frame(channel, stream.pStream, int(stream.u32Len), stream.u64TimeStamp);
    // The samples were copied before this, so the platform may reuse its buffer.
    return HI_MPI_AENC_ReleaseStream(channel, &stream);
}

int wrap_audio_frame(int channel, const uint8_t* data, int length, uint64_t pts)
{
    if (length < 0 || (length > 0 && !data))
        return 0;
    orla::shared_buffer frame;
    if (!frame.buf->assign(data, uint32_t(length)))
        return 0;
    frame.channel = channel;
    frame.type = 50;
    frame.kind = frame_other;
    frame.pts = int64_t(pts);
    return process_audio_frame(frame);
}

int process_audio_frame(orla::shared_buffer& frame)
{
    if (g_system_config.debug_off_stream || g_system_config.video_only)
        return 0;
    const int channel = frame.channel;
    if (channel < 0 || channel > 7)
        return 0;
    const int group = channel / 2;
    set_audio_ts_now(channel, uint64_t(frame.pts));
    int16_t* samples = reinterpret_cast<int16_t*>(frame.buf->data);
    // Drops an odd last byte: 2049 becomes 2048, whole 16-bit samples.
    const int length = int(frame.buf->size & ~1u);
    apply_pcm_gain(samples, length, g_group_config[group].digital_vol);
    // Once per pair, so each group counts one frame.
    if (channel % 2 == 1) {
        count_input_frame(group);
        encode_g711_audio(group, samples, length, frame.pts);
    }
    // Must follow G.711 encoding, which still needs the sound; the pairing gets silence.
    if (group >= 2 && g_group_config[group].aenc_input == 1 && length > 0)
        memset(samples, 0, size_t(length));
    pair_audio_channels(frame);
    return 0;
}
