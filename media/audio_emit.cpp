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

// G.711 frames reach the outputs for the RTSP audio (rtsp_g711) and for the
// group's GB28181 agent, whose program stream map always announces a G.711 track
// (gb28181_enable, which keeps rtsp_g711_8k set), whatever the RTSP audio is.
void emit_g711_frame(int group, const uint8_t* data, int length, int64_t pts, int sample_rate)
{
    bool to_outputs = false;
    if (group >= 0 && group < 4) {
        const group_config& g = g_group_config[group];
        to_outputs = g.rtsp_g711 || (g.gb28181_enable && g.rtsp_g711_8k);
    }
    emit(audio_code_g711, group, data, length, pts, sample_rate, to_outputs);
}
