/*
 * Checks a process-wide registry of named threads and the XML report built from it. A thread
 * registers and unregisters itself, and the report lists the registered ones by thread id, after a
 * TCP counter and the time stamps. These values outlive a single test, so tests that change them
 * put them back to zero, which the exact comparison of the report relies on.
 */
#include "core/thread_registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <unistd.h>

namespace {

// Reads the name the kernel holds for a thread of this process, without its final newline; a
// thread that has ended gives an empty string.
std::string kernel_name(int32_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Runs body on a thread that stays alive (registered) until release() is called.
class parked_thread {
public:
    // Returns only once body has run and the id has been handed over, so the thread is already
    // registered when the test goes on.
    explicit parked_thread(std::function<void()> body)
        : thread_([this, body] {
              body();
              tid_.set_value(current_thread_id());
              release_.get_future().wait();
              thread_unregister(0);
          })
    {
        tid = tid_.get_future().get();
    }
    ~parked_thread()
    {
        // The thread waits on this promise, so it has to be set before join() or the join would
        // not return.
        release_.set_value();
        thread_.join();
    }
    int32_t tid = 0;

private:
    std::promise<int32_t> tid_;
    std::promise<void> release_;
    // Declared last because members are built in this order: the thread uses both promises as soon
    // as it starts.
    std::thread thread_;
};

std::string thread_block(const std::string& name, int32_t tid)
{
    return "<thread>\r\n<name>" + name + "</name>\r\n<pid>" + std::to_string(getpid()) +
           "</pid>\r\n<tid>" + std::to_string(tid) + "</tid>\r\n</thread>\r\n";
}

} // namespace

TEST(thread_registry, report_is_byte_exact_in_thread_id_order)
{
    parked_thread a([] { thread_register("long_progress.write_file"); });
    parked_thread b([] { thread_register_id("accept0_", 8086, 0); });

    // The kernel keeps 15 characters; the registry keeps the whole name.
    EXPECT_EQ(kernel_name(a.tid), "long_progress.w");
    EXPECT_EQ(kernel_name(b.tid), "accept0_8086");

    std::string first = thread_block("long_progress.write_file", a.tid);
    std::string second = thread_block("accept0_8086", b.tid);
    // Thread ids can wrap around, so the thread started later may have the lower id; the report
    // follows the ids, not the order of registration.
    if (b.tid < a.tid)
        std::swap(first, second);
    EXPECT_EQ(thread_report_xml(),
              "<list>\r\n<tcp>0</tcp>"
              "<video_ts_now>0,0</video_ts_now><audio_ts_now>0,0</audio_ts_now>"
              "<audio_ts_cal>0,0</audio_ts_cal>" +
                  first + second + "</list>\r\n");
}

TEST(thread_registry, time_stamps_split_into_seconds_and_remainder)
{
    // Stamps are split at one million: 12345678901 gives 12345 and 678901. The remainder is not
    // padded, so 1000000 prints as "1,0".
    set_video_ts_now(0, 12345678901ull);
    set_audio_ts_now(0, 1000000ull);
    set_audio_ts_cal(0, 999999ull);
    set_video_ts_now(16, 5);   // out of range: ignored
    set_video_ts_now(-1, 5);
    std::string xml = thread_report_xml();
    EXPECT_NE(xml.find("<video_ts_now>12345,678901</video_ts_now>"), std::string::npos);
    EXPECT_NE(xml.find("<audio_ts_now>1,0</audio_ts_now>"), std::string::npos);
    EXPECT_NE(xml.find("<audio_ts_cal>0,999999</audio_ts_cal>"), std::string::npos);
    set_video_ts_now(0, 0);
    set_audio_ts_now(0, 0);
    set_audio_ts_cal(0, 0);
}

TEST(thread_registry, second_registration_keeps_first_name_and_tcp_count_follows_flag)
{
    std::string xml;
    std::thread t([&xml] {
        thread_register("rtmp3");
        // The name "rtmp3" stays, yet the flag of 1 still raises the TCP count to 1.
        thread_register_id("tcp_", 16777343u, 1);
        xml = thread_report_xml();
        thread_unregister(1);
        thread_unregister(1);   // flag 1 decrements even without a matching registration
    });
    t.join();
    EXPECT_NE(xml.find("<tcp>1</tcp>"), std::string::npos);
    EXPECT_NE(xml.find("<name>rtmp3</name>"), std::string::npos);
    EXPECT_EQ(xml.find("tcp_16777343"), std::string::npos);
    std::string after = thread_report_xml();
    // The two unregistrations took the count from 1 to 0 and then to -1; the counter is not held
    // at zero.
    EXPECT_NE(after.find("<tcp>-1</tcp>"), std::string::npos);
    EXPECT_EQ(after.find("<thread>"), std::string::npos);
    // Registering with flag 1 lifts the count from -1 to 0, and unregistering with flag 0 leaves
    // it there while removing the thread.
    std::thread restore([] {
        thread_register_id("restore", 0, 1);
        thread_unregister(0);
    });
    restore.join();
    EXPECT_NE(thread_report_xml().find("<tcp>0</tcp>"), std::string::npos);
}
