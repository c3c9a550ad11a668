#include "media/audio_dispatch.h"

#include "core/media_words.h"

#include "core/receiver_slot.h"
#include "core/settings.h"
#include "core/shared_buffer.h"
#include "core/thread_registry.h"
#include "media/input_frames.h"
#include "media/audio_encoder.h"
#include "media/audio_pairing.h"
#include "media/g711.h"
#include "platform/mpp/mpp_audio.h"

#include <atomic>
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
    const int length = int(frame.buf->size & ~1u);
    apply_pcm_gain(samples, length, g_group_config[group].digital_vol);
    if (channel % 2 == 1) {
        count_input_frame(group);
        encode_g711_audio(group, samples, length, frame.pts);
    }
    if (group >= 2 && g_group_config[group].aenc_input == 1 && length > 0)
        memset(samples, 0, size_t(length));
    pair_audio_channels(frame);
    return 0;
}

namespace {
std::atomic<audio_emit_observer> observer{nullptr};
receiver_slot<audio_receiver> receivers[2];

void hand_to(audio_receiver_role role, int code, int group, const uint8_t* data, int length, int64_t pts, int rate)
{
    std::shared_ptr<const audio_receiver> receiver = receivers[int(role)].get();
    if (receiver)
        (*receiver)(code, group, data, length, pts, rate);
}

// The output manager first, then the private stream.
void emit(int code, int group, const uint8_t* data, int length, int64_t pts, int rate, bool to_outputs = true)
{
    if (to_outputs)
        hand_to(audio_receiver_role::outputs, code, group, data, length, pts, rate);
    if (audio_emit_observer o = observer.load())
        o(code, group, data, length, pts, rate);
    hand_to(audio_receiver_role::private_stream, code, group, data, length, pts, rate);
}
} // namespace

void set_audio_receiver(audio_receiver_role role, audio_receiver receiver)
{
    receivers[int(role)].set(std::move(receiver));
}

void set_audio_emit_observer(audio_emit_observer o) { observer.store(o); }

void emit_aac_frame(int group, const uint8_t* data, int length, int64_t pts)
{
    emit(audio_code_aac, group, data, length, pts, 0);
}

void emit_mp2_frame(int group, const uint8_t* data, int length, int64_t pts)
{
    emit(audio_code_mp2, group, data, length, pts, 0);
}

void emit_mp3_frame(int group, const uint8_t* data, int length, int64_t pts)
{
    emit(audio_code_mp3, group, data, length, pts, 0);
}

void emit_ac3_frame(int group, const uint8_t* data, int length, int64_t pts)
{
    emit(audio_code_ac3, group, data, length, pts, 0);
}

void emit_opus_frame(int group, const uint8_t* data, int length, int64_t pts)
{
    emit(audio_code_opus, group, data, length, pts, 0);
}

void emit_g711_frame(int group, const uint8_t* data, int length, int64_t pts, int sample_rate)
{
    const bool to_outputs = group >= 0 && group < 4 && g_group_config[group].rtsp_g711;
    emit(audio_code_g711, group, data, length, pts, sample_rate, to_outputs);
}
