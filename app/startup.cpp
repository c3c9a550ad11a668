/*
 * Wires the layers, arms the goodbye for stop signals, then runs the start-up table step by step
 * on the calling thread. The order of the table matters: the settings are loaded before the steps
 * that test them, such as NTP and telnetd, and callbacks are registered before the service that
 * uses them starts.
 */
#include "app/startup.h"

#include "app/layer_wiring.h"

#include "app/timer_monitor.h"
#include "app/unit_goodbye.h"
#include "core/run_timer.h"
#include "core/settings.h"
#include "core/system_clock.h"
#include "core/system_utils.h"
#include "core/thread_registry.h"
#include "media/g711.h"
#include "media/input_monitor.h"
#include "media/pipeline.h"
#include "network/modem.h"
#include "network/ntp.h"
#include "network/remserial.h"
#include "network/tty.h"
#include "network/wifi.h"
#include "network/wired_network.h"
#include "outputs/disk_recorder.h"
#include "outputs/muxer_manager.h"
#include "outputs/recording_disk.h"
#include "outputs/rtsp_server.h"
#include "outputs/usb_monitor.h"
#include "platform/os/shell.h"
#include "web/lan_finder.h"
#include "web/ws_discovery.h"
#include "web/http_auth.h"
#include "web/http_request.h"
#include "web/upload_target.h"
#include "web/web_server.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <unistd.h>

// The ampersand puts telnetd in the background, so the shell that launches it need not wait for it
// to end.
void start_telnetd() { shell_system("telnetd &"); }
void stop_telnetd() { shell_system("killall telnetd"); }

void apply_telnetd_switch()
{
    if (g_system_config.telnetd_enable)
        start_telnetd();
    else
        stop_telnetd();
}

// The handler only prints and returns, so a signal it takes does not end the process.
void handle_sig(int signal)
{
    // Only async-signal-safe calls here: write(), not stdio.
    static const char text[] = "handle_sig\n";
    if (signal == SIGINT || signal == SIGTERM) {
        // The length leaves out the terminating NUL: 11 of the array's 12 bytes are written.
        ssize_t written = write(STDOUT_FILENO, text, sizeof text - 1);
        (void)written;
    }
}

// A signal has one handler per process: calling this after start_goodbye_on_signals would replace
// the goodbye's handlers, and SIGINT and SIGTERM would then only print.
void install_signal_handlers()
{
    // Zeroing leaves sa_flags without SA_RESTART, so a blocking call interrupted by the signal can
    // fail with EINTR.
    struct sigaction action = {};
    action.sa_handler = handle_sig;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The steps capture nothing and read the settings when they run, so the table can be built before
// load_config has run.
step_table default_startup_steps()
{
    return {
        {"register_main", [] { thread_register("main"); }},
        {"load_config",
         [] {
             load_config();
             // remserial runs with the settings of this start (the API says: next start).
             remserial_keep_settings();
         }},
        {"write_time_zone", [] { write_time_zone(); }},
        {"init_system_clock", [] { init_system_clock(); }},
        {"mark_start_time", [] { mark_start_time(); }},
        {"run_timer", [] { run_timer::start(); }},
        {"disk_startup",
         [] {
             // Registered before disk_startup, so that the recording code has its way to ask for a
             // pipeline restart from the start.
             set_record_restart_request(request_pipeline_restart);
             disk_startup();
             tty_init();
         }},
        {"input_monitor", [] { it66021_monitor::start(); }},
        {"usb_monitor", [] { usb_monitor::start(); }},
        {"apply_wired_network", [] { apply_wired_network(); }},
        {"g711_init", [] { g711_init(); }},
        {"ntp_start",
         [] {
             if (g_system_config.ntp_enable)
                 ntp_start();
         }},
        {"apply_telnetd_switch", [] { apply_telnetd_switch(); }},
        {"wifi_start", [] { wifi_start(); }},
        {"web_server_start",
         [] {
             // No upload can be under way before the server listens.
             remove_upload_leftovers();
             web_server_start();
         }},
        {"rtsp_server_start",
         [] {
             // DESCRIBE's Basic credentials are the web server's account.
             rtsp_set_credentials_check([](const std::string& authorization) {
                 std::string user, password;
                 split_basic_credentials(authorization, user, password);
                 return check_credentials(user, password);
             });
             // Started after the credentials check is set, so that the first client already meets
             // it.
             rtsp_server_start();
         }},
        {"discovery",
         [] {
             discover_start();
             broadcast_start();
         }},
        {"timer_monitor", [] { timer_monitor::start(); }},
        {"g4_init", [] { g4_init(); }},
    };
}

void run_startup()
{
    // Wiring comes before any step starts a thread or server, so that none of them runs without
    // its receivers. The goodbye follows, still ahead of the steps, so a stop signal during a slow
    // start-up is handled too.
    wire_layers();
    // Told to stop, the unit takes no more web requests, ends its GB28181 calls and
    // registrations meanwhile, and ends once the replies to the requests it took
    // have reached their clients: a request is carried out only with its reply.
    start_goodbye_on_signals([] {
        // The deadline is fixed before the agents are ended, so their time comes out of the wait
        // for the web replies: if they take 1200 ms, 1800 ms are left. The steady clock keeps this
        // true when the wall clock is set meanwhile.
        const auto answered_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(goodbye_reply_wait_ms);
        web_stop_taking_requests();
        muxer_manager::instance().end_gb28181_agents();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(answered_by -
                                                                                std::chrono::steady_clock::now());
        // Agents that outlast the deadline make the rest negative: after 3500 ms it is -500,
        // passed on as 0.
        if (!web_wait_until_answered(int(std::max<int64_t>(left.count(), 0))))
            puts("handle_sig: web replies still on their way");
    });
    run_steps(default_startup_steps());
}
