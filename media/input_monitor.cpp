/*
 * Turns receiver reports into group settings. A detached thread reads the report socket and hands
 * each parsed report to on_report, which normalises size and rate, compares them with the group's
 * stored format and, only on a difference, stores them and requests a rebuild. On the FPGA variant
 * start runs the pin commands and the registered opener instead, and no thread is created.
 */
#include "media/input_monitor.h"

#include "core/receiver_slot.h"
#include "core/settings.h"
#include "core/settings_files.h"
#include "media/pipeline.h"
#include "platform/device/receiver_registers.h"
#include "platform/os/shell.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::atomic<bool> monitor_running{false};
receiver_slot<std::function<void()>> status_port_opener;

// The measured rate, rounded to the rates the encoders are set up for.
uint32_t rounded_rate(uint32_t rate)
{
    // The limits are lower bounds: 59 gives 60, 50 gives 50, and anything under 36, such as 24,
    // gives 30.
    if (rate >= 66)
        return 75;
    if (rate >= 53)
        return 60;
    if (rate >= 36)
        return 50;
    return 30;
}

// Heights of a single field, half of 1080, 720, 576 and 480 lines. A report with such a size is
// taken as interlaced even if it does not say so.
bool is_field_size(int32_t w, int32_t h)
{
    return (w == 1920 && h == 540) || (w == 1280 && h == 360) || (w == 720 && h == 288) ||
           (w == 720 && h == 240);
}

} // namespace

void it66021_monitor::on_report(receiver_report r)
{
    // Report indexes run in reverse to the groups: index 3 is group 0.
    const int g = 3 - r.index;
    if (g < 0 || g > 3)
        return;
    group_config& cap = g_group_config[g];
    // Only the signal flag changes; the stored format stays, so the same format coming back does
    // not by itself cause a rebuild.
    if (r.width == 0) {
        cap.vi_signal = 0;
        return;
    }
    // A negative or absurd size is no format to build a group with.
    if (r.width < 0 || r.height <= 0 || r.width > 4096 || r.height > 4096)
        return;
    cap.vi_signal = 1;
    if (r.interlaced || is_field_size(r.width, r.height))
        r.interlaced = 1;
    uint32_t rate = rounded_rate(r.rate);
    // Groups 0 and 1 use 48000 whatever the report says; the others take the reported rate, where
    // 0 means no audio.
    const int32_t audio_rate = g < 2 ? 48000 : r.audio_rate;
    printf("%d.v:%dx%d%s@%u a:%d\n", g, r.width, r.height, r.interlaced ? "i" : "p", rate, audio_rate);
    uint32_t width = uint32_t(r.width);
    uint32_t height = uint32_t(r.height);
    // A field report carries half the picture's lines: 1920x540 at 60 is stored as 1920x1080 at
    // 30, or at 60 when field_to_frame is set.
    if (r.interlaced) {
        height *= 2;
        if (!g_system_config.field_to_frame)
            rate /= 2;
    }
    // Has to precede the comparison below, which sees the stored 3840; otherwise every 4096x2160
    // report would look like a change.
    if (width == 4096 && height == 2160)
        width = 3840;
    const uint32_t interlaced = r.interlaced ? 1 : 0;
    // The audio rate counts only while aenc_input is not 1. A set signal_lost forces the rebuild
    // even for an unchanged format, and is cleared once the format is stored.
    const bool changed = interlaced != cap.vi_cap_interlaced || width != cap.vi_cap_width ||
                         height != cap.vi_cap_height || rate != cap.vi_cap_framerate ||
                         (cap.aenc_input != 1 && uint32_t(audio_rate) != cap.ai_samplerate) ||
                         cap.signal_lost == 1;
    if (!changed)
        return;
    cap.ai_samplerate = uint32_t(audio_rate);
    cap.vi_cap_interlaced = interlaced;
    cap.vi_cap_width = width;
    cap.vi_cap_height = height;
    cap.vi_cap_framerate = rate;
    cap.hdmi_audio_exist = audio_rate != 0 ? 1 : 0;
    cap.signal_lost = 0;
    validate_config();
    request_group_reset(g, 1);
    printf("Request Reset Group %d\n", g);
}

void it66021_monitor::run()
{
    // Opening is retried every second; once a socket is open, the inner loop keeps reading from
    // it.
    while (monitor_running.load()) {
        const int fd = receiver_report_socket();
        if (fd < 0) {
            printf("create netlink socket error\n");
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        uint8_t buffer[1040];
        for (;;) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            receiver_report r;
            if (n < 0 && errno != EINTR) {
                // A failing socket must not make this loop spin.
                std::this_thread::sleep_for(std::chrono::seconds(1));
                continue;
            }
            if (n > 0 && parse_receiver_report(buffer, size_t(n), r))
                on_report(r);
        }
    }
}

void set_status_port_opener(std::function<void()> opener) { status_port_opener.set(std::move(opener)); }

void it66021_monitor::start()
{
    if (has_fpga_version_flag()) {
        for (const char* command : {"himm 0x120f0218 1", "himm 0x120f021c 1", "himm 0x120f01bc 1"})
            shell_system(command);
        if (auto open_status_port = status_port_opener.get())
            (*open_status_port)();
        return;
    }
    // The exchange lets only the first call through, so a repeated start creates no second thread.
    if (monitor_running.exchange(true))
        return;
    std::thread(run).detach();
    apply_receiver_config();
}

int it66021_monitor::apply_receiver_config()
{
    const int fd = receiver_device_open();
    if (fd < 0)
        return 0;
    // The receiver's audio routing registers: 6 and 7 for input group 0, 8 and 9
    // for group 1, by the group's audio input.
    const uint32_t in0 = g_group_config[0].aenc_input, in1 = g_group_config[1].aenc_input;
    // Both registers of a group get the same letter: for group 0, aenc_input 0 gives B, 1 gives H
    // and any other value J.
    const uint8_t group0 = in0 == 0 ? 'B' : in0 == 1 ? 'H' : 'J';
    const uint8_t group1 = in1 == 0 ? 'A' : in1 == 1 ? 'D' : 'E';
    receiver_register_write(fd, 6, group0);
    receiver_register_write(fd, 7, group0);
    receiver_register_write(fd, 8, group1);
    receiver_register_write(fd, 9, group1);
    close(fd);
    return 0;
}
