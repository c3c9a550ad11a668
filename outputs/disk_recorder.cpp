#include "outputs/disk_recorder.h"

#include "core/media_words.h"
#include "core/settings.h"
#include "core/shared_buffer.h"
#include "outputs/record_controller.h"
#include "outputs/recording_disk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <boost/thread.hpp>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr uint32_t queue_limit = 0xA00000;   // 10 MiB

std::mutex restart_mutex;
std::function<void()> restart_request;

// The queue of recording items and the "disk.writer" thread that writes them into
// the current file; an item without bytes closes the file.
class disk_writer {
public:
    static disk_writer& instance()
    {
        static disk_writer* writer = make();   // lives until the process ends
        return *writer;
    }
    // The writer when it exists, else none: a wake-up creates no writer.
    static disk_writer* existing() { return live_.load(); }

    // Wakes the thread for a step of the record controller (a request or an event).
    void wake();
    uint64_t idle_wakeups() const { return idle_wakeups_.load(); }

    void enqueue(int id, const uint8_t* data, int length);
    void set_init_segment(const uint8_t* data, int length);
    void begin_stop();
    bool cancel_stop();
    // Ends a stop that has waited its limit: true when it did.
    bool stop_tick();

private:
    disk_writer() : thread_([this] { run(); }) {}
    static disk_writer* make()
    {
        auto* writer = new disk_writer;
        live_ = writer;
        return writer;
    }
    void run();
    // When a stop that waits for its frame must end at the latest; the far future
    // when no stop waits.
    std::chrono::steady_clock::time_point stop_deadline();
    void write_item(const orla::shared_buffer& item);
    void open_file();
    void close_file();
    void push(orla::shared_buffer item, uint32_t length);
    void stop_recording(const char* what);
    void finish_stop_locked();
    // The offset of the first packet in data that starts a frame, on the packet grid
    // that phase_ gives; length when there is none. split: the data ends inside the
    // head of a packet (from that offset on) that does not tell yet.
    size_t frame_start(const uint8_t* data, size_t length, bool& split) const;
    // Pushes the packet head held back at the end of the last chunk.
    void release_held();

    FILE* file_ = nullptr;
    std::string file_name_;
    std::mutex queue_mutex_;
    // Signalled when an item is queued or wake() is called; the thread waits on it
    // instead of polling the queue.
    std::condition_variable work_;
    bool woken_ = false;   // under queue_mutex_
    std::atomic<uint64_t> idle_wakeups_{0};
    static std::atomic<disk_writer*> live_;
    std::deque<orla::shared_buffer> queue_;
    std::atomic<uint32_t> queued_bytes_{0};
    bool need_new_file_ = true;
    std::atomic<bool> running_{true};
    std::mutex init_mutex_;
    orla::shared_buffer init_segment_;
    // A stop that waits for the frames under way to end; guarded by stop_mutex_,
    // which enqueue takes only while a stop waits.
    std::atomic<bool> stopping_{false};
    std::mutex stop_mutex_;
    std::chrono::steady_clock::time_point stop_since_;
    // Bytes of the current file past the last whole 188-byte packet.
    std::atomic<size_t> phase_{0};
    // While a stop waits: a chunk ended inside the head of a packet, held back until
    // the next chunk tells whether that packet starts a frame. Under stop_mutex_.
    std::string held_;
    boost::thread thread_;
};

std::atomic<disk_writer*> disk_writer::live_{nullptr};

constexpr size_t ts_packet = 188;
constexpr auto stop_wait_limit = std::chrono::seconds(1);

enum class packet_head { undecided, frame_start, other };

// What the first `have` bytes of a packet tell a stop that waits for the next frame.
// A frame starts with a packet whose payload begins a PES packet (its start code).
// A table also sets the unit-start flag, but the muxer repeats its tables between
// the packets of a frame, so a table does not end the frame under way.
packet_head classify(const uint8_t* packet, size_t have)
{
    if (have < 2)
        return packet_head::undecided;
    if (!(packet[1] & 0x40))
        return packet_head::other;
    if (have < 4)
        return packet_head::undecided;
    const int control = (packet[3] >> 4) & 3;   // adaptation field, payload
    if (!(control & 1))
        return packet_head::other;
    size_t payload = 4;
    if (control & 2) {
        if (have < 5)
            return packet_head::undecided;
        payload = 5 + size_t(packet[4]);
    }
    if (payload + 3 > ts_packet)
        return packet_head::other;
    if (have < payload + 3)
        return packet_head::undecided;
    const uint8_t* p = packet + payload;
    return p[0] == 0 && p[1] == 0 && p[2] == 1 ? packet_head::frame_start : packet_head::other;
}

size_t disk_writer::frame_start(const uint8_t* data, size_t length, bool& split) const
{
    split = false;
    const size_t phase = phase_.load();
    for (size_t p = phase == 0 ? 0 : ts_packet - phase; p < length; p += ts_packet) {
        if (data[p] != 0x47)
            continue;
        switch (classify(data + p, length - p)) {
        case packet_head::frame_start:
            return p;
        case packet_head::undecided:
            split = true;
            return p;
        case packet_head::other:
            break;
        }
    }
    return length;
}

void disk_writer::release_held()
{
    if (held_.empty())
        return;
    orla::shared_buffer item;
    if (item.buf->assign(reinterpret_cast<const uint8_t*>(held_.data()), uint32_t(held_.size())))
        push(std::move(item), uint32_t(held_.size()));
    held_.clear();
}

void disk_writer::begin_stop()
{
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        stop_since_ = std::chrono::steady_clock::now();
        stopping_ = true;
    }
    // The thread learns the stop's deadline.
    wake();
}

void disk_writer::wake()
{
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        woken_ = true;
    }
    work_.notify_one();
}

std::chrono::steady_clock::time_point disk_writer::stop_deadline()
{
    std::lock_guard<std::mutex> lock(stop_mutex_);
    if (!stopping_.load())
        return std::chrono::steady_clock::time_point::max();
    return stop_since_ + stop_wait_limit;
}

bool disk_writer::cancel_stop()
{
    std::lock_guard<std::mutex> lock(stop_mutex_);
    release_held();
    return stopping_.exchange(false);
}

bool disk_writer::stop_tick()
{
    if (!stopping_.load())
        return false;
    std::lock_guard<std::mutex> lock(stop_mutex_);
    if (!stopping_.load() || std::chrono::steady_clock::now() - stop_since_ < stop_wait_limit)
        return false;
    finish_stop_locked();
    return true;
}

void disk_writer::finish_stop_locked()
{
    if (!stopping_.exchange(false))
        return;
    // A held packet head begins a packet that does not belong to the file.
    held_.clear();
    phase_ = 0;
    // The recording ends before the close item is queued: the writer, woken by
    // the item, remounts the disk read-only only once it sees no recording.
    g_system_config.recording = 0;
    push(orla::shared_buffer(), 0);
}

void disk_writer::push(orla::shared_buffer item, uint32_t length)
{
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        queue_.push_back(std::move(item));
        queued_bytes_ += length;
    }
    work_.notify_one();
}

void disk_writer::enqueue(int id, const uint8_t* data, int length)
{
    auto& sys = g_system_config;
    uint32_t n = data && length > 0 ? uint32_t(length) : 0;
    if (id != 0 || !sys.recording.load() || sys.disk_slow.load() == 1)
        return;
    // A close item of a running recording always passes: when the disk has just gone
    // (unmounted, its words cleared) the open file must still be closed.
    if (n && (sys.record_start_pts.load() == 0 || !sys.disk_exist.load()))
        return;
    if (n && !sys.audio_only && sys.no_record_no_sig && g_group_config[0].nosig_shown.load() == 1)
        return;
    if (queued_bytes_.load() > queue_limit) {
        // The disk cannot keep up: recording stops rather than letting memory grow.
        sys.recording = 0;
        if (sys.disk_slow.exchange(1) == 0)
            push(orla::shared_buffer(), 0);
        return;
    }
    std::unique_lock<std::mutex> stop_lock(stop_mutex_, std::defer_lock);
    size_t keep = n;
    bool split = false;
    if (stopping_.load()) {
        stop_lock.lock();
        if (!n) {
            // A close marker of its own ends the stop there.
            finish_stop_locked();
            return;
        }
        if (stopping_.load() && !held_.empty()) {
            // The held head and the start of this chunk tell together.
            std::string head = held_;
            head.append(reinterpret_cast<const char*>(data), std::min<size_t>(n, ts_packet - held_.size()));
            switch (classify(reinterpret_cast<const uint8_t*>(head.data()), head.size())) {
            case packet_head::frame_start:
                // The held packet starts the next frame: the file ends before it.
                finish_stop_locked();
                return;
            case packet_head::undecided:
                // Still too short to tell (the whole chunk went into the head).
                held_ = head;
                phase_ = (phase_.load() + n) % ts_packet;
                return;
            case packet_head::other:
                release_held();
                break;
            }
        }
        if (stopping_.load())
            keep = frame_start(data, n, split);
    }
    orla::shared_buffer item;
    if (keep && !item.buf->assign(data, uint32_t(keep)))
        return;
    if (keep || !n)
        push(std::move(item), uint32_t(keep));
    phase_ = n ? (phase_.load() + n) % ts_packet : 0;
    if (split)
        held_.assign(reinterpret_cast<const char*>(data) + keep, n - keep);
    else if (stop_lock.owns_lock() && keep < n)
        finish_stop_locked();
}

void disk_writer::set_init_segment(const uint8_t* data, int length)
{
    orla::shared_buffer copy;
    if (data && length > 0 && !copy.buf->assign(data, uint32_t(length)))
        return;
    std::lock_guard<std::mutex> lock(init_mutex_);
    init_segment_ = copy;
}

// The thread sleeps until an item is queued, a request or event wakes it, a waiting
// stop reaches its deadline or the controller's next periodic check is due; after
// each turn it steps the stop and the controller.
void disk_writer::run()
{
    prctl(PR_SET_NAME, "disk.writer");
    bool first_check = false;
    auto next_check = record_controller::instance().step(first_check);
    while (running_.load()) {
        const auto due = std::min(next_check, stop_deadline());
        orla::shared_buffer item;
        bool have = false;
        bool woken = false;
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            work_.wait_until(lock, due, [this] { return !queue_.empty() || woken_; });
            woken = woken_;
            woken_ = false;
            if (!queue_.empty()) {
                item = queue_.front();
                queue_.pop_front();
                queued_bytes_ -= item.buf->size;
                have = true;
            }
        }
        if (have)
            write_item(item);
        const bool stopped = stop_tick();
        bool checked = false;
        next_check = record_controller::instance().step(checked);
        if (!have && !woken && !stopped && !checked)
            ++idle_wakeups_;   // woke with nothing to do
    }
}

void disk_writer::close_file()
{
    if (file_)
        fclose(file_);
    file_ = nullptr;
}

// A write that fails means the disk is gone, full or read-only: the file is closed
// and the recording stops, so that it does not go on dropping every byte unseen.
void disk_writer::stop_recording(const char* what)
{
    const int error = errno;
    printf("%s %s failed: %s, recording stops\n", what, file_name_.c_str(), strerror(error));
    // The status says why: a disk that ran out of room shows as full.
    if (error == ENOSPC)
        g_system_config.disk_full = 1;
    close_file();
    record_controller::instance().request_start(0);
}

void disk_writer::open_file()
{
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char name[64];
    snprintf(name, sizeof name, "%s%04d%02d%02d_%02d%02d%02d%s", record_disk_dir, local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
             g_system_config.file_record_type == output_http_ts ? ".ts" : ".mp4");
    file_name_ = name;
    printf("begin record %s\n", name);
    need_new_file_ = false;
    // Two files opened within one second share a name: the second one goes on at
    // the end of the first rather than destroying it.
    file_ = fopen(name, "ab");
    if (!file_) {
        stop_recording("open record file");
        return;
    }
    if (g_system_config.file_record_type == output_fmp4) {
        orla::shared_buffer init;
        {
            std::lock_guard<std::mutex> lock(init_mutex_);
            init = init_segment_;
        }
        if (fwrite(init.buf->data, 1, init.buf->size, file_) != init.buf->size)
            stop_recording("write record file");
    }
}

void disk_writer::write_item(const orla::shared_buffer& item)
{
    if (item.buf->size == 0) {
        close_file();
        need_new_file_ = true;
        puts("close record file");
        if (!g_system_config.recording.load())
            disk_remount_ro();
        return;
    }
    if (need_new_file_) {
        if (g_system_config.file_record_type == output_fmp4) {
            std::lock_guard<std::mutex> lock(init_mutex_);
            if (init_segment_.buf->size == 0)
                return;
        }
        open_file();
    }
    if (!file_)
        return;
    if (fwrite(item.buf->data, 1, item.buf->size, file_) != item.buf->size || fflush(file_) != 0)
        stop_recording("write record file");
}

} // namespace

void record_ts_write(int stream, const uint8_t* data, int length)
{
    if (g_system_config.file_record_type != output_http_ts)
        return;
    disk_writer::instance().enqueue(stream, data, length);
}

void record_fmp4_write(int stream, const uint8_t* data, int length, fmp4_unit_kind kind)
{
    if (g_system_config.file_record_type != output_fmp4)
        return;
    if (kind == fmp4_unit_init)
        disk_writer::instance().set_init_segment(data, length);
    else
        disk_writer::instance().enqueue(stream, data, length);
}

void record_close_segment()
{
    if (g_system_config.file_record_type == output_http_ts)
        disk_writer::instance().enqueue(0, nullptr, 0);
    else if (g_system_config.file_record_type == output_fmp4)
        record_fmp4_write(0, nullptr, 0, fmp4_unit_fragment); // no bytes: the close marker
}

void record_stop_at_frame_end()
{
    if (g_system_config.file_record_type != output_http_ts) {
        record_close_segment();
        g_system_config.recording = 0;
        return;
    }
    disk_writer::instance().begin_stop();
}

bool record_cancel_stop() { return disk_writer::instance().cancel_stop(); }

void record_request(uint32_t value) { record_controller::instance().request_start(value ? 1 : 0); }

std::string record_start_request(int limit_ms) { return record_controller::instance().request_start_wait(limit_ms); }

void mount_request(uint32_t value) { record_controller::instance().request_mount(value ? 1 : 0); }
void web_remove_records() { disk_remove_records(); }
std::string web_remove_record(const std::string& name)
{
    const int status = disk_remove_record(name);
    if (status == -1) return "not a recording's name";
    if (status == -2) return "no such recording on the disk";
    return "";
}
void disk_event_post(int inserted, int is_usb) { record_controller::instance().post_disk_event(inserted, is_usb); }

void record_writer_wake()
{
    if (disk_writer* writer = disk_writer::existing())
        writer->wake();
}

uint64_t record_writer_idle_wakeups()
{
    disk_writer* writer = disk_writer::existing();
    return writer ? writer->idle_wakeups() : 0;
}

void set_record_restart_request(std::function<void()> request)
{
    std::lock_guard<std::mutex> lock(restart_mutex);
    restart_request = std::move(request);
}

void record_restart_request()
{
    std::function<void()> request;
    {
        std::lock_guard<std::mutex> lock(restart_mutex);
        request = restart_request;
    }
    if (request)
        request();
}
