#include "outputs/record_controller.h"

#include "core/media_words.h"
#include "core/settings.h"
#include "core/settings_validate.h"
#include "core/status_leds.h"
#include "outputs/disk_recorder.h"
#include "outputs/recording_disk.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

// How often the free space is measured and a vanished disk unmounted.
constexpr auto space_check_period = std::chrono::seconds(3);

const char* const unformat_refusal = "disk has no file system the unit reads";
const char* const write_protected_refusal = "disk is write-protected";

// Only the MPEG-TS output's bytes reach the recorder: any other type would record
// nothing while saying it records.
std::string type_refusal(uint32_t type)
{
    return "file_record_type " + std::to_string(type) + " is not recorded (only 0, MPEG-TS)";
}

// Measures the mounted disk: "" when it has room to record, else why not.
std::string space_refusal()
{
    disk_check_space();
    const uint32_t total = disk_total_space_mb();
    const uint32_t available = disk_free_space_mb();
    if (total < 900)
        return "disk too small: " + std::to_string(total) + " MiB (900 needed)";
    if (available < 300)
        return "disk full: " + std::to_string(available) + " MiB free (300 needed)";
    return std::string();
}

} // namespace

record_controller& record_controller::instance()
{
    static record_controller controller;
    return controller;
}

void record_controller::request_start(uint32_t value)
{
    start_value_ = value;
    start_pending_ = true;
    record_writer_wake();
}

std::string record_controller::request_start_wait(int limit_ms)
{
    const std::string refusal = start_refusal();
    if (!refusal.empty()) {
        printf("recording does not start: %s\n", refusal.c_str());
        return refusal;
    }
    std::unique_lock<std::mutex> lock(applied_mutex_);
    const uint64_t ticket = ++requested_;
    request_start(1);
    if (!applied_wake_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return applied_ >= ticket; }))
        return std::string();
    return refusal_;
}

std::string record_controller::start_refusal()
{
    auto& sys = g_system_config;
    if (sys.recording.load())
        return std::string();
    if (sys.file_record_type != output_http_ts)
        return type_refusal(sys.file_record_type);
    // A mount under way settles the disk words only when it ends: the recorder,
    // which mounts before it starts, answers then.
    if (disk_mount_under_way())
        return std::string();
    if (!is_mount_point(record_disk_dir)) {
        if (!disk_present())
            return "no disk";
        if (disk_unmountable())
            return unformat_refusal;
        return std::string();
    }
    if (disk_write_protected())
        return write_protected_refusal;
    return space_refusal();
}

uint64_t record_controller::requests_made()
{
    std::lock_guard<std::mutex> lock(applied_mutex_);
    return requested_;
}

void record_controller::applied(uint64_t answered, const std::string& refusal)
{
    {
        std::lock_guard<std::mutex> lock(applied_mutex_);
        if (answered > applied_)
            applied_ = answered;
        refusal_ = refusal;
    }
    applied_wake_.notify_all();
}

void record_controller::request_mount(uint32_t value)
{
    mount_value_ = value;
    mount_pending_ = true;
    record_writer_wake();
}

void record_controller::post_disk_event(int inserted, int is_usb)
{
    {
        std::lock_guard<std::mutex> lock(events_mutex_);
        events_.push_back({inserted, is_usb});
    }
    record_writer_wake();
}

std::chrono::steady_clock::time_point record_controller::step(bool& checked)
{
    checked = false;
    // Mounts and disk events first: a start asked for right after a disk came finds
    // it mounted.
    if (mount_pending_.exchange(false)) {
        if (mount_value_.load())
            disk_check_mount();
        else if (!g_system_config.recording.load())
            disk_umount();
    }
    handle_disk_events();
    apply_start_request();
    read_record_button();
    set_record_led(g_system_config.recording.load() != 0);

    const auto now = std::chrono::steady_clock::now();
    if (next_space_check_ == std::chrono::steady_clock::time_point{})
        next_space_check_ = now + space_check_period;
    if (now >= next_space_check_) {
        if (disk_check_free_space() != 0) {
            if (g_system_config.recording.load())
                printf("disk has less than 300 MiB free, recording stops\n");
            request_start(0);
        }
        disk_umount_if_removed();
        next_space_check_ = now + space_check_period;
        checked = true;
    }
    return next_space_check_;
}

void record_controller::apply_start_request()
{
    // The web requests made up to here are the ones this step answers: a later one
    // waits for the next step.
    const uint64_t answered = requests_made();
    if (!start_pending_.exchange(false))
        return;
    auto& sys = g_system_config;
    uint32_t value = start_value_.exchange(0);
    const uint32_t before = sys.record.load();
    sys.record = value;
    if (value)
        sys.disk_slow = 0;
    const std::string refusal = apply_record_switch();
    // A start that cannot record leaves the switch as it was.
    if (!refusal.empty())
        sys.record = before;
    applied(answered, refusal);
    if (!refusal.empty())
        disk_remount_ro();
}

// The button is read at every step. On this board it never reports a press, so it
// wakes nothing; a board with a button would wake the thread on its interrupt.
void record_controller::read_record_button()
{
    int reading = record_button_pressed();
    if (reading == button_last_)
        return;
    button_older_ = button_previous_;
    button_previous_ = button_last_;
    button_last_ = reading;
    if (reading == 0 && button_previous_ == 1 && button_older_ == 0) {
        printf("record_button %d\n", 0);
        auto& sys = g_system_config;
        sys.record = sys.record.load() ? 0 : 1;
        if (!apply_record_switch().empty())
            disk_remount_ro();
    }
}

void record_controller::handle_disk_events()
{
    for (;;) {
        disk_event event;
        {
            std::lock_guard<std::mutex> lock(events_mutex_);
            if (events_.empty())
                return;
            event = events_.front();
            events_.pop_front();
        }
        handle_disk_event(event);
    }
}

void record_controller::handle_disk_event(const disk_event& event)
{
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
        // A start that comes while a stop waits for its frame to end goes on recording.
        record_cancel_stop();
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
    if (sys.file_record_type == output_http_ts && !stream.http_ts_enable) {
        settings_rule_note(&stream.http_ts_enable, settings_rule::ts_for_recording);
        stream.http_ts_enable = 1;
        record_restart_request();
    } else if (sys.file_record_type == output_fmp4 && !stream.http_fmp4_enable) {
        stream.http_fmp4_enable = 1;
        record_restart_request();
    }
}

std::string record_controller::goto_recording()
{
    auto& sys = g_system_config;
    if (sys.file_record_type != output_http_ts) {
        printf("file_record_type %u is written by no output, recording does not start\n",
               unsigned(sys.file_record_type));
        return type_refusal(sys.file_record_type);
    }
    ensure_record_output();
    disk_check_mount();
    printf("goto_recording %d %d %d %d\n", int(sys.disk_exist.load()), int(sys.disk_unformat.load()),
           int(sys.disk_full.load()), int(sys.disk_slow.load()));
    if (!sys.disk_exist.load())
        return "no disk";
    if (sys.disk_unformat.load())
        return unformat_refusal;
    if (sys.disk_full.load()) {
        const std::string why = space_refusal();
        return why.empty() ? "disk full" : why;
    }
    if (sys.disk_slow.load())
        return "disk too slow";
    // A write-protected disk cannot be made writable: recording would only lose
    // every byte, so it does not start.
    if (disk_remount_rw() != 0) {
        printf("disk cannot be written, recording does not start\n");
        return write_protected_refusal;
    }
    sys.record_start_pts = 0;
    sys.recording = 1;
    return std::string();
}
