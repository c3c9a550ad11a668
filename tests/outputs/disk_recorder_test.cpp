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

// The recorder's settings and a mounted stand-in disk.
void recorder_on_disk()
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
}

} // namespace

TEST(disk_recorder, gate_and_same_second_files)
{
    ASSERT_NO_FATAL_FAILURE(recorder_on_disk());
    auto& sys = g_system_config;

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

namespace {

// A 188-byte transport packet of PID 0x100: a frame's first packet (unit-start flag,
// payload that opens a PES packet) or one that goes on with it. The rest of the
// payload holds sync-and-flag byte pairs off the packet grid, which must not be taken
// for a packet's start.
std::string ts_packet(bool frame_start, char mark)
{
    std::string p = {char(0x47), char(frame_start ? 0x41 : 0x01), 0x00, 0x10};
    if (frame_start)
        p += std::string("\x00\x00\x01\xe0", 4);
    p += mark;
    while (p.size() < 188)
        p += p.size() % 2 ? char(0x47) : char(0x40);
    return p.substr(0, 188);
}

// A table's packet (PID 0, unit-start flag, pointer field and table id 0), as the
// muxer repeats it between the packets of a frame.
std::string table_packet(char mark)
{
    std::string p = {char(0x47), char(0x40), 0x00, 0x10, 0x00, 0x00, char(0xb0), mark};
    return p + std::string(188 - p.size(), char(0xff));
}

} // namespace

// A stop ends the file just before the next frame starts, so the frames under way
// are whole, tables repeated inside them included; the bytes can come cut anywhere
// across packets.
TEST(disk_recorder, a_stop_ends_the_file_before_the_next_frame_starts)
{
    ASSERT_NO_FATAL_FAILURE(recorder_on_disk());
    auto& sys = g_system_config;
    const std::string a = ts_packet(true, 'a'), b = ts_packet(false, 'b'), b2 = ts_packet(false, 'B'),
                      c = ts_packet(true, 'c'), c2 = ts_packet(false, 'C'), t = table_packet('t');
    struct {
        const char* name;
        std::vector<std::string> before, after;   // chunks before and after the stop
        std::string recorded;
    } cases[] = {
        {"unit start in a chunk of its own", {a + b}, {b2, c, c2}, a + b + b2},
        {"unit start inside a chunk", {a}, {b + b2 + c + c2}, a + b + b2},
        {"chunks cut across packets",
         {a + b.substr(0, 100)},
         {b.substr(100) + b2 + c.substr(0, 1), c.substr(1) + c2},
         a + b + b2},
        {"chunks cut after a sync byte",
         {a},
         {b.substr(0, 1), b.substr(1) + c.substr(0, 1), c.substr(1) + c2},
         a + b},
        {"chunks cut inside a frame's first bytes",
         {a},
         {b + c.substr(0, 3), c.substr(3, 3), c.substr(6) + c2},
         a + b},
        {"a table inside a frame is kept with it", {a}, {b + t + b2, c + c2}, a + b + t + b2},
        {"a table cut inside its first bytes", {a}, {b + t.substr(0, 5), t.substr(5) + b2 + c}, a + b + t + b2},
        {"no frame start follows: closed after a short wait", {a}, {b, t}, a + b + t},
    };
    for (const auto& c : cases) {
        unit_support::shell_output("rm -f /tmp/disk/*_*.ts");
        record_request(1);
        ASSERT_TRUE(wait_until([&] { return sys.recording.load() == 1; })) << c.name;
        sys.record_start_pts = 1000;
        for (const auto& piece : c.before)
            chunk(0, piece);
        record_stop_at_frame_end();
        for (const auto& piece : c.after)
            chunk(0, piece);
        ASSERT_TRUE(wait_until([&] { return sys.recording.load() == 0 && disk_read_only(); })) << c.name;
        EXPECT_EQ(recorded_bytes(), c.recorded) << c.name;
    }
}

// A start that comes while a stop waits for its frame takes the stop back: the
// recording goes on in the same file.
TEST(disk_recorder, a_start_during_a_stop_goes_on_recording)
{
    ASSERT_NO_FATAL_FAILURE(recorder_on_disk());
    auto& sys = g_system_config;
    unit_support::shell_output("rm -f /tmp/disk/*_*.ts");
    record_request(1);
    ASSERT_TRUE(wait_until([&] { return sys.recording.load() == 1; }));
    sys.record_start_pts = 1000;
    const std::string a = ts_packet(true, 'a'), b = ts_packet(true, 'b');
    chunk(0, a);
    record_stop_at_frame_end();
    EXPECT_TRUE(record_cancel_stop());
    chunk(0, b);
    EXPECT_TRUE(wait_until([&] { return recorded_bytes() == a + b; })) << recorded_bytes().size();
    EXPECT_EQ(sys.recording.load(), 1u);
    EXPECT_FALSE(record_cancel_stop());
    record_request(0);
    ASSERT_TRUE(wait_until([&] { return sys.recording.load() == 0 && disk_read_only(); }));
}

// The writer's thread sleeps until there is work: over a recording's start, its bytes,
// its stop (which waits up to a second for a frame to end) and the idle time between
// them, it never wakes with nothing to do (a poll of the queue would wake about a
// thousand times a second).
TEST(disk_recorder, the_writer_wakes_only_for_work)
{
    ASSERT_NO_FATAL_FAILURE(recorder_on_disk());
    auto& sys = g_system_config;
    ASSERT_TRUE(wait_until([&] { return sys.recording.load() == 0 && disk_read_only(); }));
    const uint64_t idle_before = record_writer_idle_wakeups();

    record_request(1);
    ASSERT_TRUE(wait_until([&] { return sys.recording.load() == 1; }));
    sys.record_start_pts = 1000;
    const std::string a = ts_packet(true, 'a');
    chunk(0, a);
    ASSERT_TRUE(wait_until([&] { return recorded_bytes().find(a) != std::string::npos; }));
    record_request(0);
    ASSERT_TRUE(wait_until([&] { return sys.recording.load() == 0 && disk_read_only(); }));
    EXPECT_EQ(record_writer_idle_wakeups(), idle_before);
}
