// The whole unit in the sandbox through a storm: /set_output calls in a row (some of
// them refused, the others rebuilding group 0) and clients in hundreds or thousands
// (test_length.h) that connect and go
// (some read a reply or a live stream, some leave half a request, some close at
// once). Afterwards the unit's threads and descriptors come back to their level
// before the storm, and its resident memory to within a margin of that level.
#include <gtest/gtest.h>

#include "tests/support/test_length.h"
#include "tests/support/unit_process.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace unit_support;

// Small pictures keep the simulated encoders cheap; group 0 is the one the storm rebuilds.
const char* settings = "g0_vi_cap_width:320\ng0_vi_cap_height:180\ng0_vi_cap_framerate:25\n"
                       "g0_s0_venc_bitrate:300\ng0_s1_venc_codec:96\n"
                       "g1_vi_cap_width:160\ng1_vi_cap_height:90\n"
                       "g2_vi_cap_width:160\ng2_vi_cap_height:90\n"
                       "g3_vi_cap_width:160\ng3_vi_cap_height:90\n";
const char* inputs = "320x180@25,160x90@5,off,off";

// The settings each round of changes ends with, so that the group is built as before.
const char* restore_0 = "/set_output?input=0&output=0&venc_bitrate=300&venc_gop=50";
const char* restore_1 = "/set_output?input=0&output=1&venc_codec=96";

struct unit_levels {
    int threads = 0;
    int fds = 0;
    long rss_kb = 0;
};

unit_levels levels_of(pid_t pid)
{
    const process_counts counts = counts_of(pid);
    unit_levels l;
    l.threads = counts.threads;
    l.fds = counts.fds;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) l.rss_kb = strtol(line.c_str() + 6, nullptr, 10);
    return l;
}

std::string text_of(const unit_levels& l)
{
    return "threads=" + std::to_string(l.threads) + " fds=" + std::to_string(l.fds) +
           " rss_kb=" + std::to_string(l.rss_kb);
}

std::string api(const std::string& path_and_query)
{
    return run_command({"curl", "-s", "-m", "60", "--digest", "-u", "admin:tulip", "http://127.0.0.1" + path_and_query})
        .output;
}

bool group_0_streams()
{
    return run_command({"curl", "-s", "-o", "/dev/null", "-m", "5", "-w", "%{size_download}", "http://127.0.0.1/0.ts"})
               .output != "0";
}

// The unit with nothing going on: the threads and descriptors of the last changes and
// clients are gone. Its level is taken once the counts hold still for a while.
unit_levels settled_levels(pid_t pid)
{
    settled_counts(pid, 20, 120000);
    return levels_of(pid);
}

// One client of the crowd, by kind: a whole request read to its reply, a live stream
// read for a moment, half a request head left behind, or a connection closed at once.
void one_client(int kind)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const char* requests[] = {"GET /get_sys HTTP/1.1\r\nHost: unit\r\n\r\n",
                                  "GET /0.ts HTTP/1.1\r\nHost: unit\r\n\r\n", "GET /get_sys HTTP/1.1\r\nHost: u",
                                  ""};
        const char* request = requests[kind % 4];
        send(fd, request, strlen(request), MSG_NOSIGNAL);
        if (kind % 4 < 2) {
            char buf[4096];
            recv(fd, buf, sizeof buf, 0);
        }
    }
    close(fd);
}

TEST(storm_unit, threads_descriptors_and_memory_come_back_after_a_storm)
{
    setenv("ENCODERD_SIM_INPUTS", inputs, 1);
    // A small quarantine, so that a sanitizer build gives freed memory back as the unit does.
    setenv("ASAN_OPTIONS", "quarantine_size_mb=16", 1);
    unit_process unit(settings);
    ASSERT_TRUE(unit.start()) << unit.output();
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    ASSERT_TRUE(wait_until(group_0_streams, 120000, 200)) << unit.output();

    // Changes in a row: every fifth one a codec the unit cannot encode, every fifth
    // one sizes that are no numbers (both refused); the others rebuild group 0 (the
    // codec changes on its second stream: an MJPEG first stream would end its TS output).
    auto changes = [&](int count, int& refused) {
        refused = 0;
        for (int i = 1; i <= count; ++i) {
            std::string query;
            switch (i % 5) {
            case 0: query = "output=0&venc_bitrate=" + std::to_string(200 + (i * 37) % 600); break;
            case 1: query = std::string("output=1&venc_codec=") + (i % 2 ? "1002" : "96"); break;
            case 2: query = "output=0&venc_gop=" + std::to_string(10 + i % 50); break;
            case 3: query = "output=0&venc_codec=265"; break;
            case 4: query = "output=0&venc_width=abc&venc_height=-1"; break;
            }
            const std::string reply = api("/set_output?input=0&" + query);
            ASSERT_TRUE(reply.rfind("succeed", 0) == 0 || reply.rfind("failed", 0) == 0) << query << ": " << reply;
            refused += reply.rfind("failed", 0) == 0;
        }
        ASSERT_EQ(api(restore_0), "succeed");
        ASSERT_EQ(api(restore_1), "succeed");
    };
    // Clients in thousands: 50 at a time, each of them coming and going.
    auto crowd = [](int count) {
        std::atomic<int> next{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < 50; ++w)
            workers.emplace_back([&] {
                for (int i; (i = next++) < count;) one_client(i);
            });
        for (std::thread& t : workers) t.join();
    };

    // A first, smaller round warms the unit up (allocator arenas, encoder buffers,
    // connection threads); its level after that round is the one to come back to.
    int refused = 0;
    changes(10, refused);
    ASSERT_FALSE(HasFatalFailure());
    crowd(200);
    ASSERT_TRUE(wait_until(group_0_streams, 120000, 200)) << unit.output();
    const unit_levels before = settled_levels(unit.pid());

    // 40 changes and 500 clients at the CI length, 100 and 2000 at the full length.
    const int change_count = int(test_length::count(40, 100));
    changes(change_count, refused);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(refused, change_count * 2 / 5);
    crowd(int(test_length::count(500, 2000)));
    ASSERT_TRUE(unit.running()) << unit.output();
    ASSERT_TRUE(wait_until(group_0_streams, 120000, 200)) << unit.output();

    // Back to the level: the storm's threads and descriptors end; the memory comes back
    // to within 10% (plus 8 MB) of the level before the storm.
    const long rss_limit = before.rss_kb + before.rss_kb / 10 + 8 * 1024;
    unit_levels after;
    const bool back = wait_until(
        [&] {
            after = levels_of(unit.pid());
            return after.threads <= before.threads && after.fds <= before.fds && after.rss_kb <= rss_limit;
        },
        180000, 250);
    EXPECT_TRUE(back) << "before the storm: " << text_of(before) << "\nafter it: " << text_of(after);
    printf("before the storm: %s\nafter it: %s\n", text_of(before).c_str(), text_of(after).c_str());

    // The unit still answers and ends cleanly.
    EXPECT_NE(api("/get_output?input=0&output=0").find("<venc_bitrate>300</venc_bitrate>"), std::string::npos);
    unit.stop(30000);
    const std::string log = unit.output();
    EXPECT_EQ(log.find("ERROR: AddressSanitizer"), std::string::npos) << log.substr(log.find("ERROR: AddressSanitizer"));
    EXPECT_EQ(log.find("runtime error:"), std::string::npos);
}

} // namespace
