// The whole unit against a platform that plays random sequences
// (platform_play.py): calls for any channel over UDP and TCP, ACK or none, BYE,
// CANCEL, re-INVITE, silence, refusals and lost answers to its REGISTERs,
// restarts of the platform, and stops of the unit by SIGTERM or SIGINT and
// starts again between rounds. The platform checks what the unit tells it as it
// goes; the test checks that the unit's sockets and threads are back to idle
// after each round's calls. GB_PLAY_SEED repeats a run: the seed is printed on
// failure.
#include "platform_process.h"
#include "tests/support/test_length.h"
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

using namespace unit_support;

constexpr int rounds = 3;
constexpr int steps_per_round = 30;

// The entries of a /proc directory; with a prefix, only those whose link starts
// with it (the sockets of /proc/PID/fd).
size_t entries_of(const std::string& dir_path, const std::string& prefix = "")
{
    size_t count = 0;
    if (DIR* dir = opendir(dir_path.c_str())) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            char link[256] = {};
            const std::string path = dir_path + "/" + e->d_name;
            count += prefix.empty() || (readlink(path.c_str(), link, sizeof link - 1) > 0 &&
                                        std::string(link).compare(0, prefix.size(), prefix) == 0);
        }
        closedir(dir);
    }
    return count;
}

// A unit's sockets and threads, and their idle level: the counts the same for three
// samples in a row (its encoders and servers all started).
struct unit_counts {
    std::string proc;
    size_t idle_fds = 0, idle_threads = 0;

    explicit unit_counts(pid_t pid) : proc("/proc/" + std::to_string(pid)) {}
    size_t sockets() const { return entries_of(proc + "/fd", "socket:"); }
    size_t threads() const { return entries_of(proc + "/task"); }
    bool wait_for_idle()
    {
        int same = 0;
        return wait_until(
            [&] {
                same = sockets() == idle_fds && threads() == idle_threads ? same + 1 : 0;
                idle_fds = sockets();
                idle_threads = threads();
                return same >= 3;
            },
            60000, 1000);
    }
    bool back_to_idle() const
    {
        return wait_until([&] { return sockets() <= idle_fds && threads() <= idle_threads; }, 30000, 200);
    }
    std::string text() const
    {
        return "sockets " + std::to_string(sockets()) + " (idle " + std::to_string(idle_fds) + "), threads " +
               std::to_string(threads()) + " (idle " + std::to_string(idle_threads) + ")\n";
    }
};

// Input 0 small, GB28181 on for it, its platform at 192.168.1.1:5060.
const std::string play_settings = "ip:192.168.1.100\nnetmask:255.255.255.0\ngateway:192.168.1.1\n"
                                  "g0_vi_cap_width:320\ng0_vi_cap_height:180\ng0_s0_venc_bitrate:400\n"
                                  "g0_gb28181_enable:1\ng0_gb28181_server_addr:192.168.1.1\n"
                                  "g0_gb28181_server_port:5060\ng0_gb28181_server_id:34020000002000000001\n"
                                  "g0_gb28181_user_id:34020000001320000001\ng0_gb28181_user_pwd:tulip-gb\n"
                                  "g0_gb28181_heartbeat_time:5\ng0_gb28181_hbt_max_count:3\n";

unsigned seed_of_run()
{
    const char* given = std::getenv("GB_PLAY_SEED");
    return given && *given ? unsigned(std::strtoul(given, nullptr, 10)) : std::random_device{}();
}

TEST(unit_play, random_platform_sequences_get_the_truth_from_the_unit)
{
    setenv("ENCODERD_SIM_INPUTS", "320x180@25,off,off,off", 1);
    const unsigned seed = seed_of_run();
    SCOPED_TRACE("GB_PLAY_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    const std::string settings = play_settings;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string go_file = scratch_path("play-go-" + std::to_string(round));
        background_process play;
        ASSERT_TRUE(play.start(lan_argv({"python3", source_dir() + "/tests/gbagent/platform_play.py",
                                         std::to_string(seed + unsigned(round)), std::to_string(steps_per_round),
                                         go_file})));
        ASSERT_TRUE(play.wait_for_output("listening", 30000)) << play.output();
        unit_process unit(settings);
        ASSERT_TRUE(unit.start());
        ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
        ASSERT_TRUE(play.wait_for_output("ready", 600000)) << play.output() << unit.output();

        // Idle: registered, no call, and the unit's sockets and threads the same
        // for three samples in a row (its encoders and servers all started).
        unit_counts counts(unit.pid());
        const std::string& proc = counts.proc;
        ASSERT_TRUE(counts.wait_for_idle());
        ASSERT_TRUE(write_file(go_file, "go"));
        ASSERT_TRUE(play.wait_for_output("done", 900000)) << play.output();
        EXPECT_TRUE(counts.back_to_idle())
            << counts.text()
            << run_command({"ls", "-l", proc + "/fd"}).output << read_file(proc + "/net/udp")
            << read_file(proc + "/net/tcp") << play.output();

        const int sig = random() % 2 ? SIGTERM : SIGINT;
        ASSERT_EQ(kill(unit.pid(), sig), 0);
        ASSERT_TRUE(wait_until([&] { return !unit.running(); }, 15000, 50));
        EXPECT_EQ(unit.stop(), 128 + sig);
        send_marker_to_platform();
        EXPECT_TRUE(play.wait_for_output("callid=marker", 10000)) << play.output();
        play.stop();
        const std::string seen = play.output();
        EXPECT_EQ(seen.find("VIOLATION"), std::string::npos) << seen;
        const size_t done = seen.find("done violations=0");
        EXPECT_NE(done, std::string::npos) << seen;
        if (done != std::string::npos)
            printf("round %d: %s\n", round, seen.substr(done, seen.find('\n', done) - done).c_str());
        if (HasFailure())
            break;
    }
}


// The whole unit against a platform that plays offers of the format space
// (platform_offers.py): to the device's id, its Catalog's channel and an unknown
// id, as new INVITEs and re-INVITEs, over UDP and TCP, then a call whose 200 it
// never ACKs while 100 INVITEs for unknown ids come. The platform checks each
// answer and the media that follows; the test checks that the unit's sockets
// and threads are back to idle after all. GB_OFFERS_SEED repeats a run,
// GB_OFFERS_CASES sets the number of cases (ENCODERD_TEST_LENGTH=full: 200).
TEST(unit_play, offers_get_answers_of_offered_formats_and_an_unacknowledged_call_ends)
{
    setenv("ENCODERD_SIM_INPUTS", "320x180@25,off,off,off", 1);
    const char* given = std::getenv("GB_OFFERS_SEED");
    const unsigned seed = given && *given ? unsigned(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    printf("GB_OFFERS_SEED=%u\n", seed);
    SCOPED_TRACE("GB_OFFERS_SEED=" + std::to_string(seed));
    const long cases = test_length::count(16, 200, "GB_OFFERS_CASES");
    const std::string go_file = scratch_path("offers-go");
    background_process offers;
    ASSERT_TRUE(offers.start(lan_argv({"python3", source_dir() + "/tests/gbagent/platform_offers.py",
                                       std::to_string(seed), std::to_string(cases), go_file})));
    ASSERT_TRUE(offers.wait_for_output("listening", 30000)) << offers.output();
    // Key pictures every 10 frames: each call's first picture comes soon.
    unit_process unit(play_settings + "g0_s0_venc_gop:10\n");
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    ASSERT_TRUE(offers.wait_for_output("ready", 600000)) << offers.output() << unit.output();

    unit_counts counts(unit.pid());
    const std::string& proc = counts.proc;
    ASSERT_TRUE(counts.wait_for_idle());
    ASSERT_TRUE(write_file(go_file, "go"));
    ASSERT_TRUE(offers.wait_for_output("done", 900000)) << offers.output();
    EXPECT_TRUE(counts.back_to_idle())
        << counts.text()
        << run_command({"ls", "-l", proc + "/fd"}).output << offers.output();
    offers.stop();
    const std::string seen = offers.output();
    EXPECT_EQ(seen.find("VIOLATION"), std::string::npos) << seen << unit.output();
    EXPECT_NE(seen.find("done violations=0"), std::string::npos) << seen;
    const size_t bye = seen.find("no-ACK call: BYE after");
    if (bye != std::string::npos)
        printf("%s\n", seen.substr(bye, seen.find('\n', bye) - bye).c_str());
}

} // namespace
