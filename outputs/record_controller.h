// The recorder's controller: the start/stop and mount requests of the web API, the
// disk monitor's events, the free-space check and the record button, applied on the
// "disk.writer" thread, which steps it after every item, whenever a request or an event
// wakes it, and when the next periodic check is due.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

// Asks for the pipeline rebuild that set_record_restart_request registered.
void record_restart_request();

class record_controller {
public:
    static record_controller& instance();

    void request_start(uint32_t value);
    // A start of the web API: refused at once for what can be seen from here (the
    // record type, the disk's presence, file system, write protection and space),
    // else asked and waited for up to limit_ms. "" when recording starts (or the
    // recorder has not answered in time: the status tells then), else why it cannot.
    std::string request_start_wait(int limit_ms);
    // Why a recording cannot start, as far as it can be told without the recorder's
    // thread; "" when nothing speaks against it. Callable from any thread.
    static std::string start_refusal();
    void request_mount(uint32_t value);
    void post_disk_event(int inserted, int is_usb);
    // One step of the "disk.writer" thread: applies the pending requests and disk
    // events, reads the record button, sets the record LED and runs the free-space
    // check when it is due (checked: whether it ran). Returns when the next check is
    // due: the thread need not step again before then unless something wakes it.
    std::chrono::steady_clock::time_point step(bool& checked);

private:
    record_controller() = default;
    // "" when recording runs (or stopped as asked), else why it cannot start; the
    // caller makes the disk read-only again after a refusal.
    std::string apply_record_switch();
    std::string goto_recording();
    // The count of web start requests made so far; a step that applies the pending
    // request answers all of them, with its refusal ("" when it started).
    uint64_t requests_made();
    void applied(uint64_t answered, const std::string& refusal);
    void ensure_record_output();
    struct disk_event {
        int inserted;
        int is_usb;
    };
    void handle_disk_events();
    void handle_disk_event(const disk_event& event);

    std::atomic<uint32_t> start_value_{0};
    std::atomic<bool> start_pending_{false};
    std::atomic<uint32_t> mount_value_{0};
    std::atomic<bool> mount_pending_{false};
    void apply_start_request();
    void read_record_button();

    int button_older_ = 0, button_previous_ = 0, button_last_ = 0;
    // When the free-space check (and the test for a vanished disk) runs next.
    std::chrono::steady_clock::time_point next_space_check_{};
    std::mutex events_mutex_;
    std::deque<disk_event> events_;
    // Requests of the web API counted, and the last one applied with its answer.
    std::mutex applied_mutex_;
    std::condition_variable applied_wake_;
    uint64_t requested_ = 0;
    uint64_t applied_ = 0;
    std::string refusal_;
};
