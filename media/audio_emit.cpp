#include "media/audio_emit.h"

#include "core/receiver_slot.h"
#include "core/settings.h"

#include <atomic>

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
