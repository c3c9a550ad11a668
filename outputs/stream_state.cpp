/*
 * Decides a stream's state from its settings first and then from the registered probes, so a
 * stream that is switched off never reaches a probe. The first test that matches wins: off, then
 * failed, then live, with restarting for whatever is left.
 */
#include "outputs/stream_state.h"

#include <atomic>

#include "core/settings.h"

namespace {

std::atomic<bool (*)(int, int)> g_started{nullptr};
std::atomic<bool (*)(int, int)> g_failed{nullptr};
std::atomic<bool (*)(int)> g_outputs_running{nullptr};

} // namespace

void set_encoder_state_probes(encoder_state_probes probes)
{
    g_started.store(probes.started);
    g_failed.store(probes.failed);
    g_outputs_running.store(probes.outputs_running);
}

stream_state stream_state_of(int id)
{
    if (id < 0 || id >= 16)
        return stream_state::off;
    const int group = id / 4, stream = id % 4;
    const stream_config& st = g_group_config[group].stream[stream];
    if (st.venc_enable.load() == 0 || st.no_use.load() != 0)
        return stream_state::off;
    // Loaded once, so that the null test and the call use the same pointer.
    bool (*failed)(int, int) = g_failed.load();
    if (failed && failed(group, stream))
        return stream_state::failed;
    bool (*started)(int, int) = g_started.load();
    bool (*outputs_running)(int) = g_outputs_running.load();
    if (started && started(group, stream) && outputs_running && outputs_running(id))
        return stream_state::live;
    return stream_state::restarting;
}
