/*
 * Keeps a table of running threads, a count of the TCP ones and the latest media times, and
 * renders them as one XML document. Each thread enters and removes itself, because the key is the
 * id of whoever makes the call. One mutex guards the table and the count, while the time stamps
 * are separate atomics that are set without it. Pass the same tcp value to register and
 * unregister, or the count drifts.
 */
#include "core/thread_registry.h"

#include <atomic>
#include <map>
#include <mutex>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct thread_record {
    int32_t pid;
    int32_t tid;
    std::string name;
};

struct registry {
    std::recursive_mutex mutex;
    std::map<int32_t, thread_record> threads;
    int32_t tcp_threads = 0;
};

// Created on first use, so that threads started from other static
// constructors find it ready; never destroyed.
registry& the_registry()
{
    static registry* r = new registry;
    return *r;
}

// Written by the pump and the audio encoders, read by the report; atomic words
// so a report never reads a half-written value.
std::atomic<uint64_t> video_ts[16];
std::atomic<uint64_t> audio_ts[16];
std::atomic<uint64_t> audio_ts_cal[16];

void store_ts(std::atomic<uint64_t>* table, int index, uint64_t ts)
{
    if (index >= 0 && index < 16)
        table[index].store(ts, std::memory_order_relaxed);
}

void insert_self(const std::string& name, int tcp)
{
    prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    registry& r = the_registry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    int32_t tid = current_thread_id();
    // emplace does nothing when the id is already there, though the kernel name has changed by
    // then. Ids can be reused, so a thread that ends without unregistering could leave its record
    // in a successor's place.
    r.threads.emplace(tid, thread_record{static_cast<int32_t>(getpid()), tid, name});
    if (tcp == 1)
        ++r.tcp_threads;
}

std::string ts_text(const std::atomic<uint64_t>& ts)
{
    // Loaded once so that both parts come from the same value: 1500042 gives "1,500042".
    uint64_t v = ts.load(std::memory_order_relaxed);
    return std::to_string(v / 1000000) + "," + std::to_string(v % 1000000);
}

} // namespace

int32_t current_thread_id()
{
    return static_cast<int32_t>(syscall(SYS_gettid));
}

void thread_register(const std::string& name)
{
    insert_self(name, 0);
}

void thread_register_id(const std::string& name, uint32_t number, int tcp)
{
    insert_self(name + std::to_string(number), tcp);
}

void thread_unregister(int tcp)
{
    registry& r = the_registry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    r.threads.erase(current_thread_id());
    if (tcp == 1)
        --r.tcp_threads;
}

void set_video_ts_now(int channel, uint64_t ts) { store_ts(video_ts, channel, ts); }
void set_audio_ts_now(int channel, uint64_t ts) { store_ts(audio_ts, channel, ts); }
void set_audio_ts_cal(int index, uint64_t ts) { store_ts(audio_ts_cal, index, ts); }

std::string thread_report_xml()
{
    registry& r = the_registry();
    // Held until the text is complete, so count and list belong to the same moment; the map order
    // sorts the threads by id.
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    std::string xml = "<list>\r\n";
    xml += "<tcp>" + std::to_string(r.tcp_threads) + "</tcp>";
    xml += "<video_ts_now>" + ts_text(video_ts[0]) + "</video_ts_now>";
    xml += "<audio_ts_now>" + ts_text(audio_ts[0]) + "</audio_ts_now>";
    xml += "<audio_ts_cal>" + ts_text(audio_ts_cal[0]) + "</audio_ts_cal>";
    for (const auto& entry : r.threads) {
        const thread_record& t = entry.second;
        xml += "<thread>\r\n";
        xml += "<name>" + t.name + "</name>\r\n";
        xml += "<pid>" + std::to_string(t.pid) + "</pid>\r\n";
        xml += "<tid>" + std::to_string(t.tid) + "</tid>\r\n";
        xml += "</thread>\r\n";
    }
    xml += "</list>\r\n";
    return xml;
}
