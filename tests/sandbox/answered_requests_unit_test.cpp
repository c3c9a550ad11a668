// A request is carried out only with its reply, through the unit's whole life: clients
// on the LAN side send setters on kept connections while pipeline restarts close every
// connection (kick_all), and /reboot, /reset, the sandbox's normal reboot (SIGTERM) and
// its forced one (SIGKILL, as the watchdog's reset) come at random moments, on a
// machine kept busy by stress-ng (at the CI length with the time the other tests
// leave: test_length::cpu_load_argv). The clients and their checks are
// tests/sandbox/answered_requests_driver.py; the unit runs under sandbox/boot.
#include "tests/support/test_length.h"
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

using namespace unit_support;

namespace {

// The unit's address, small pictures and kick_all in the file that a reset keeps;
// the streams of groups 1-3, which have no input, encode their no-signal picture at 5
// pictures a second.
const std::string persistent_settings = [] {
    std::string text = "ip:192.168.1.100\nnetmask:255.255.255.0\ngateway:192.168.1.1\n"
                       "g0_vi_cap_width:320\ng0_vi_cap_height:180\ng0_vi_cap_framerate:10\n"
                       "g0_s0_venc_bitrate:400\nkick_all:1\n";
    for (const std::string g : {"g1_", "g2_", "g3_"}) {
        text += g + "vi_cap_width:160\n" + g + "vi_cap_height:90\n" + g + "vi_cap_framerate:5\n";
        for (const std::string s : {"s0", "s1", "s2", "s3"})
            text += g + s + "_venc_prefer_framerate:5\n";
    }
    return text;
}();

std::string last_lines(const std::string& output, size_t size = 6000)
{
    return output.size() > size ? "..." + output.substr(output.size() - size) : output;
}

} // namespace

// Events: at the CI length each kind once (in an order from the seed), more at the
// full length (ANSWERED_REQUESTS_EVENTS sets the number; ENCODERD_TEST_SEED the seed).
TEST(answered_requests_unit, a_request_changes_the_settings_exactly_when_its_reply_arrives)
{
    const char* given = getenv("ENCODERD_TEST_SEED");
    const unsigned seed = given && *given ? unsigned(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    const long events = test_length::count(4, 12, "ANSWERED_REQUESTS_EVENTS");
    std::printf("seed %u (ENCODERD_TEST_SEED repeats it), %ld events\n", seed, events);
    SCOPED_TRACE("seed " + std::to_string(seed));

    setenv("ENCODERD_SIM_INPUTS", "320x180@10,off,off,off", 1);
    unit_process unit{persistent_settings, "/nodu/nodu_persistent.ini"};
    ASSERT_TRUE(unit.start_rebooting({}, {{"SANDBOX_REBOOT_LIMIT", "100:600"}})) << unit.output();
    background_process load;
    ASSERT_TRUE(load.start(test_length::cpu_load_argv(2, 1800)));

    background_process driver;
    ASSERT_TRUE(driver.start(lan_argv({"python3", source_dir() + "/tests/sandbox/answered_requests_driver.py",
                                       "--seed", std::to_string(seed), "--events", std::to_string(events),
                                       "--supervisor", std::to_string(unit.pid()), "--source", source_dir()})));
    const int status = driver.wait_exit(1700000);
    load.stop();
    const std::string seen = driver.output();
    std::printf("%s", last_lines(seen, 3000).c_str());
    EXPECT_EQ(status, 0) << seen << "\nthe unit's last lines:\n" << last_lines(unit.output());
    EXPECT_NE(seen.find("answered requests: ok"), std::string::npos);
    EXPECT_TRUE(unit.running()) << last_lines(unit.output());
    unit.stop();
}
