#include "outputs/record_controller.h"

#include "core/settings.h"
#include "core/status_leds.h"
#include "outputs/disk_recorder.h"
#include "outputs/recording_disk.h"

#include <chrono>
#include <cstdio>
#include <string>

record_controller& record_controller::instance()
{
    static record_controller controller;
    return controller;
}

void record_controller::request_start(uint32_t value)
{
    start_value_ = value;
    start_pending_ = true;
}

std::string record_controller::request_start_wait(uint32_t value, int limit_ms)
{
    std::unique_lock<std::mutex> lock(applied_mutex_);
    const uint64_t ticket = ++requested_;
    request_start(value);
    if (!applied_wake_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return applied_ >= ticket; }))
        return std::string();
    return refusal_;
}

void record_controller::applied(const std::string& refusal)
{
    {
        std::lock_guard<std::mutex> lock(applied_mutex_);
        // Every request made before this step is answered by it.
        applied_ = requested_;
        refusal_ = refusal;
    }
    applied_wake_.notify_all();
}

void record_controller::request_mount(uint32_t value)
{
    mount_value_ = value;
    mount_pending_ = true;
}

void record_controller::post_disk_event(int inserted, int is_usb)
{
    std::lock_guard<std::mutex> lock(events_mutex_);
    events_.push_back({inserted, is_usb});
}

void record_controller::tick()
{
    auto& sys = g_system_config;
    uint32_t n = ++ticks_;
    if (n % 50 == 35) {
        if (start_pending_.exchange(false)) {
            uint32_t value = start_value_.exchange(0);
            const uint32_t before = sys.record.load();
            sys.record = value;
            if (value)
                sys.disk_slow = 0;
            const std::string refusal = apply_record_switch();
            // A start that cannot record leaves the switch as it was.
            if (!refusal.empty())
                sys.record = before;
            applied(refusal);
        }
        int reading = record_button_pressed();
        if (reading != button_last_) {
            button_older_ = button_previous_;
            button_previous_ = button_last_;
            button_last_ = reading;
            if (reading == 0 && button_previous_ == 1 && button_older_ == 0) {
                printf("record_button %d\n", 0);
                sys.record = sys.record.load() ? 0 : 1;
                apply_record_switch();
            }
        }
        set_record_led(sys.recording.load() != 0);
    }
    if (n % 3 == 2) {
        if (mount_pending_.exchange(false)) {
            if (mount_value_.load())
                disk_check_mount();
            else if (!sys.recording.load())
                disk_umount();
        }
        handle_disk_event();
    }
    if (n % 3000 == 2800) {
        if (disk_check_free_space() != 0) {
            if (sys.recording.load())
                printf("disk has less than 300 MiB free, recording stops\n");
            request_start(0);
        }
        disk_umount_if_removed();
    }
}

void record_controller::handle_disk_event()
{
    disk_event event;
    {
        std::lock_guard<std::mutex> lock(events_mutex_);
        if (events_.empty())
            return;
        event = events_.front();
        events_.pop_front();
    }
    auto& sys = g_system_config;
    if (event.inserted) {
        printf("insert %d\n", event.is_usb);
        disk_check_mount();
        return;
    }
    printf("remove %d\n", event.is_usb);
    if (uint32_t(event.is_usb) != sys.is_usb.load())
        return;
    disk_umount();
    request_start(0);
    disk_check_mount();
}

std::string record_controller::apply_record_switch()
{
    auto& sys = g_system_config;
    if (sys.record.load()) {
        if (!sys.recording.load())
            return goto_recording();
        return std::string();
    }
    if (sys.recording.load())
        record_stop_at_frame_end();
    else
        sys.recording = 0;
    return std::string();
}

void record_controller::ensure_record_output()
{
    auto& stream = g_group_config[0].stream[0];
    auto& sys = g_system_config;
    if (sys.file_record_type == 0 && !stream.http_ts_enable) {
        stream.http_ts_enable = 1;
        record_restart_request();
    } else if (sys.file_record_type == 9 && !stream.http_fmp4_enable) {
        stream.http_fmp4_enable = 1;
        record_restart_request();
    }
}

std::string record_controller::goto_recording()
{
    auto& sys = g_system_config;
    // Only the MPEG-TS output's bytes reach the recorder: any other type would
    // record nothing while saying it records.
    if (sys.file_record_type != 0) {
        printf("file_record_type %u is written by no output, recording does not start\n",
               unsigned(sys.file_record_type));
        return "file_record_type " + std::to_string(sys.file_record_type) +
               " is written by no output (0 MPEG-TS is)";
    }
    ensure_record_output();
    disk_check_mount();
    printf("goto_recording %d %d %d %d\n", int(sys.disk_exist.load()), int(sys.disk_unformat.load()),
           int(sys.disk_full.load()), int(sys.disk_slow.load()));
    if (!sys.disk_exist.load() || sys.disk_unformat.load() || sys.disk_full.load() || sys.disk_slow.load()) {
        disk_remount_ro();
        return !sys.disk_exist.load()     ? "no disk"
               : sys.disk_unformat.load() ? "disk has no file system the unit reads"
               : sys.disk_full.load()     ? "disk full"
                                          : "disk too slow";
    }
    // A write-protected disk cannot be made writable: recording would only lose
    // every byte, so it does not start.
    if (disk_remount_rw() != 0) {
        printf("disk cannot be written, recording does not start\n");
        disk_remount_ro();
        return "disk is read-only";
    }
    sys.record_start_pts = 0;
    sys.recording = 1;
    return std::string();
}
