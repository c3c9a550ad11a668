// The recorder in one process, on a stand-in disk of the sandbox: which chunks pass
// its gate, and a file name that comes twice within one second is appended to.
#include <gtest/gtest.h>

#include "core/settings.h"
#include "outputs/disk_recorder.h"
#include "outputs/recording_disk.h"
#include "tests/support/unit_process.h"

#include <chrono>
#include <functional>
#include <thread>

namespace {

bool wait_until(const std::function<bool()>& done) { return unit_support::wait_until(done, 30000); }

// Every recording of the disk, joined in name order.
std::string recorded_bytes()
{
    return unit_support::shell_output("cat /tmp/disk/*_*.ts 2>/dev/null");
}

void chunk(int stream, const std::string& bytes)
{
    record_ts_write(stream, reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()));
}

} // namespace

TEST(disk_recorder, gate_and_same_second_files)
{
    default_config(device_probes{[](const char*, std::string&) { return -1; }, [] { return 0; }});
    auto& sys = g_system_config;
    sys.file_record_type = 0;
    sys.no_record_no_sig = 1;
    g_group_config[0].stream[0].http_ts_enable = 1;
    auto r = unit_support::run_command({unit_support::source_dir() + "/sandbox/disk", "insert", "sda", "vfat", "32768"});
    ASSERT_EQ(r.status, 0) << r.output;
    disk_startup();
    ASSERT_EQ(sys.disk_mounted.load(), 1u);

    record_request(1);
    ASSERT_TRUE(wait_until([&] { return sys.recording.load() == 1; }));
    chunk(0, "early");   // before the recorded output's first parameter-set unit
    sys.record_start_pts = 1000;
    chunk(0, "AAAA");
    chunk(1, "other");   // only stream 0 is recorded
    g_group_config[0].nosig_shown = 1;
    chunk(0, "nosig");   // nothing while input 0 shows the no-signal picture
    sys.audio_only = 1;
    chunk(0, "BBBB");    // ... unless the stream carries audio only
    sys.audio_only = 0;
    g_group_config[0].nosig_shown = 0;
    // Two cuts in a row: files opened within one second share a name.
    record_close_segment();
    chunk(0, "CCCC");
    record_close_segment();
    chunk(0, "DDDD");
    EXPECT_TRUE(wait_until([] { return recorded_bytes().size() >= 16; }));
    EXPECT_EQ(recorded_bytes(), "AAAABBBBCCCCDDDD");

    record_request(0);
    ASSERT_TRUE(wait_until([&] { return sys.recording.load() == 0 && disk_read_only(); }));
    chunk(0, "late");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(recorded_bytes(), "AAAABBBBCCCCDDDD");
}
