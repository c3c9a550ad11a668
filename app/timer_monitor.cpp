#include "app/timer_monitor.h"

#include "app/gb28181_watch.h"
#include "app/push_check.h"
#include "app/timer_schedule.h"
#include "core/settings.h"
#include "core/status_leds.h"
#include "core/system_clock.h"
#include "core/system_utils.h"
#include "core/thread_registry.h"
#include "media/hw_numbering.h"
#include "media/input_frames.h"
#include "media/no_signal.h"
#include "media/pipeline.h"
#include "network/network_timer.h"
#include "outputs/carriage_watch.h"
#include "outputs/rtsp_server.h"
#include "outputs/sap_announcer.h"
#include "platform/mpp/mpp_vi.h"
#include "web/web_server.h"

#include <atomic>
#include <boost/thread.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

struct timer_state {
    std::atomic<bool> running{false};
    uint32_t last_activity = 0;
    uint32_t last_frames[4] = {};
    uint32_t nosignal_seconds[4] = {};
    clock_jump_check clock;
    scheduled_reboot reboot;
    unsigned wifi_blink = 0;
};

timer_state& state()
{
    static timer_state s;
    return s;
}

// Frames the group's capture channel delivered: interrupts less the lost ones;
// 0 when the query fails.
uint32_t captured_frames(int group)
{
    vi_chn_stat stat;
    if (HI_MPI_VI_Query(hw_vi_chn(group), &stat) != 0)
        return 0;
    return stat.int_cnt - stat.lost_int;
}

void check_signal(timer_state& s)
{
    for (int i = 0; i < 4; ++i) {
        group_config& cap = g_group_config[i];
        const uint32_t frames = captured_frames(i);
        const bool advanced = frames != s.last_frames[i];
        if (advanced && cap.vi_signal) {
            s.last_frames[i] = frames;
            cap.nosig_shown = 0;
            hide_nosignal_picture(i);
            s.nosignal_seconds[i] = 0;
        } else {
            s.last_frames[i] = frames;
            cap.nosig_shown = 1;
            cap.signal_lost = 1;
            show_nosignal_picture(i);
            ++s.nosignal_seconds[i];
        }
        set_led_cached(i, cap.vi_signal && advanced ? 1 : 0);
    }
    for (int j = 0; j < 4; ++j) {
        if (s.nosignal_seconds[j] % 20 == 8) {
            printf("action_x4 RestartVi %d\n", j);
            RestartVi(j, g_group_config[j], g_group_config[j].stream[0], g_system_config);
        }
    }
}

void every_fifth_second(timer_state& s, time_t now)
{
    sample_cpu_usage();
    const system_config& sys = g_system_config;
    if (s.reboot.due(sys.schedule_restart_enable != 0, sys.schedule_restart_time, minutes_of_day_at(now), now)) {
        printf("scheduled reboot\n");
        reboot_system_slow();
    }
    if (s.clock.jumped(now, start_time())) {
        mark_start_time();
        request_pipeline_restart();
    }
}

} // namespace

void timer_monitor::pass(unsigned n, time_t now)
{
    timer_state& s = state();
    check_signal(s);
    const uint32_t activity = input_frame_count(0);
    set_activity_led_state(activity != s.last_activity ? 1 : 0);
    s.last_activity = activity;
    kick_watchdog();
    const system_config& sys = g_system_config;
    if (sys.wifi_enable && sys.wifi_dev_exist && sys.wifi_ap_mode)
        set_net_led(++s.wifi_blink & 1);
    // The modem step, DHCP results, serial-over-IP, reverse tunnel and NTP.
    network_timer_step(n);
    if (timer_due_at(n).fifth)
        every_fifth_second(s, now);
    // RTSP sessions whose description went out of date end; settings that change
    // what RTSP and RTP carry rebuild the pipeline.
    rtsp_check_sessions();
    // Live viewers of an output switched off, or of an encoder that failed, end.
    web_end_refused_viewers();
    sap_tick();
    if (carriage_changed())
        request_pipeline_restart();
    // New GB28181 platform settings: the group's agent unregisters and registers anew.
    for (int g = 0; g < 4; ++g) {
        if (gb28181_platform_changed(g) && g_group_config[g].gb28181_enable) {
            printf("GB28181 platform of group %d changed: rebuilding the group\n", g);
            request_group_reset(g, 1);
        }
    }
    // Resolver reload and connectivity probe while a stream publishes over RTMP.
    run_push_check(n);
}

void timer_monitor::run()
{
    thread_register("timer");
    kick_watchdog();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    unsigned n = 0;
    while (state().running.load()) {
        ++n;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        pass(n, time(nullptr));
    }
    thread_unregister(0);
}

void timer_monitor::start()
{
    if (state().running.exchange(true))
        return;
    boost::thread(run).detach();
}
