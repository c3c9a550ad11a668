// Build, teardown and restarts of the media pipeline. The platform-changing steps
// (build, teardown, group rebuild, capture restart, live encoder change) run under
// one lock, since they come from the main, timer and web threads; the pump's wait
// and its frame taking run outside it.
#include "media/pipeline.h"

#include "core/heap_bounds.h"
#include "core/receiver_slot.h"
#include "core/settings.h"
#include "media/audio_capture.h"
#include "media/audio_encoder.h"
#include "media/g711.h"
#include "media/hw_numbering.h"
#include "media/media_system.h"
#include "media/no_signal.h"
#include "media/osd.h"
#include "media/stream_pump.h"
#include "media/video_capture.h"
#include "media/video_encoder.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// The pump runs while this reads 1.
std::atomic<int> pipeline_running{0};
// A full-restart request made while no pump ran: served by the next turn's pump.
std::atomic<int> pipeline_restart_pending{0};
std::atomic<int> group_reset[4];
std::atomic<int> encoder_started_flag[4][4];
// Set while a wanted stream's encoder failed its last start (the status report shows it).
std::atomic<int> encoder_failed_flag[4][4];

// Made readable by a restart request so that the pump's wait ends at once.
int wake_fd()
{
    static int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

std::mutex& platform_lock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

bool stream_wanted(const stream_config& st)
{
    return st.venc_enable.load() != 0 && st.no_use.load() == 0;
}

// Starts every wanted encoder of the group; lock held.
void start_group_encoders(int g)
{
    group_config& cap = g_group_config[g];
    for (int s = 0; s < 4; ++s) {
        encoder_failed_flag[g][s].store(0);
        if (!stream_wanted(cap.stream[s]))
            continue;
        encoder_failed_flag[g][s].store(StartVenc(g, s, cap, cap.stream[s], g_system_config) != 0 ? 1 : 0);
        encoder_started_flag[g][s].store(1); // also after a failed start: the stop reports it
    }
}

void stop_group_encoders(int g)
{
    for (int s = 0; s < 4; ++s)
        if (encoder_started_flag[g][s].load())
            StopVenc(g, s);
}

} // namespace

void request_pipeline_restart()
{
    pipeline_restart_pending.store(1);
    pipeline_running.store(0);
    uint64_t one = 1;
    if (wake_fd() >= 0 && write(wake_fd(), &one, sizeof one) < 0) {
        // The counter is full: the pump is woken already.
    }
}

void request_group_reset(int group, int value)
{
    if (group >= 0 && group < 4)
        group_reset[group].exchange(value);
}

int take_group_reset(int group)
{
    if (group < 0 || group >= 4)
        return 0;
    return group_reset[group].exchange(0);
}

bool encoder_started(int group, int stream)
{
    return group >= 0 && group < 4 && stream >= 0 && stream < 4 && encoder_started_flag[group][stream].load();
}

bool encoder_start_failed(int group, int stream)
{
    return group >= 0 && group < 4 && stream >= 0 && stream < 4 && encoder_failed_flag[group][stream].load();
}

void build_media_pipeline()
{
    std::lock_guard<std::mutex> guard(platform_lock());
    // Every group is built from the settings as they are now, so the group rebuilds
    // asked for before (by a setting that also restarts the whole pipeline, say) are
    // done: served by the next pump, each would restart its group once more, ending its
    // viewers' connections and its GB28181 agent's registration and call.
    for (auto& reset : group_reset)
        reset.store(0);
    StartSys();
    osd_enable();
    load_nosignal_picture();
    for (auto& group : encoder_started_flag)
        for (auto& flag : group)
            flag.store(0);
    for (int g = 0; g < 4; ++g) {
        group_config& cap = g_group_config[g];
        g711_channel_init(g, cap.ai_samplerate, cap.aenc_samplerate);
        StartVi(g, cap, cap.stream[0], g_system_config);
        set_nosignal_picture(g);
        if (!g_system_config.recording.load())
            show_nosignal_picture(g);
        start_group_encoders(g);
        StartAi(g, cap.ai_samplerate, 0, cap.aenc_codec);
        StartAenc(g, g_system_config);
    }
}

void teardown_media_pipeline()
{
    std::lock_guard<std::mutex> guard(platform_lock());
    for (int g = 0; g < 4; ++g) {
        StopAenc(g, g_system_config);
        StopAi(g);
        stop_group_encoders(g);
        StopVi(g);
    }
    free_nosignal_picture();
    osd_disable();
    StopSys();
}

int run_stream_pump()
{
    pipeline_running.store(1);
    if (pipeline_restart_pending.exchange(0))
        return 0; // asked for while no pump ran: this turn ends at once
    int ret = stream_pump_loop(pipeline_running, wake_fd());
    pipeline_restart_pending.store(0); // the turn that ends now serves any request made during it
    return ret;
}

namespace {
receiver_slot<group_output_hooks> output_hooks;

void run_hook(std::function<void(int)> group_output_hooks::*hook, int g)
{
    std::shared_ptr<const group_output_hooks> hooks = output_hooks.get();
    if (hooks && (*hooks).*hook)
        ((*hooks).*hook)(g);
}
} // namespace

void set_group_output_hooks(group_output_hooks hooks) { output_hooks.set(std::move(hooks)); }

void RestartGroup(int g)
{
    if (g < 0 || g > 3)
        return;
    {
        std::lock_guard<std::mutex> guard(platform_lock());
        group_config& cap = g_group_config[g];
        run_hook(&group_output_hooks::stop_outputs, g);
        close_group_audio_encoders(g);
        run_hook(&group_output_hooks::reset_splitters, g);
        open_group_audio_encoders(g);
        run_hook(&group_output_hooks::start_outputs, g);
        g711_channel_init(g, cap.ai_samplerate, cap.aenc_samplerate);
        stop_group_encoders(g); // the flags stay set
        StopVi(g);
        osd_invalidate();
        StartVi(g, cap, cap.stream[0], g_system_config);
        start_group_encoders(g);
        printf("Restart Group %d\n", g);
    }
    // The group's old encoders and muxers are freed: give their memory back.
    release_free_heap();
}

void RestartVi(int g, group_config& cap, const stream_config& first, system_config& sys)
{
    if (g < 0 || g > 3)
        return;
    std::lock_guard<std::mutex> guard(platform_lock());
    hide_nosignal_picture(g);
    StopVi(g);
    StartVi(g, cap, first, sys);
    for (int s = 0; s < 4; ++s) {
        const stream_config& st = cap.stream[s];
        if (stream_wanted(st))
            SetVpssMode(hw_vpss_grp(g), s, st.venc_width.load(), st.venc_height.load());
    }
}

int ReSetGroupEncRcParam(int group, int stream)
{
    if (group < 0 || group > 3 || stream < 0 || stream > 3)
        return -1;
    std::lock_guard<std::mutex> guard(platform_lock());
    // A stream without a running encoder takes its limits when its encoder starts.
    if (!encoder_started(group, stream) || encoder_start_failed(group, stream))
        return -1;
    return SetRcParam(hw_venc_chn(group, stream), g_group_config[group].stream[stream], g_system_config);
}

int ReSetGroupEncChnAttr(int group, int stream, const stream_config& st)
{
    if (group < 0 || group > 3 || stream < 0 || stream > 3)
        return -1;
    std::lock_guard<std::mutex> guard(platform_lock());
    return ReSetEncChnAttr(hw_venc_chn(group, stream), st);
}
