// The whole unit in the sandbox with a stream's SRT listener on, through restarts of
// the stream (a change of its picture size rebuilds the input group) while a caller on
// the LAN side is connected: the listener closed at each restart holds its port for a
// moment, and the new one waits for it with one line at most, instead of a failed bind
// per chunk of the stream; after each restart srt-live-transmit is served again.
#include <gtest/gtest.h>

#include "tests/support/unit_process.h"

#include <cstdlib>
#include <string>

namespace {

using unit_support::background_process;
using unit_support::lan_argv;
using unit_support::run_command;
using unit_support::run_in_lan;

const char* const settings = "g0_vi_cap_width:320\ng0_vi_cap_height:180\n"
                             "g0_s0_venc_bitrate:300\ng0_s0_srt_enable:1\ng0_s0_srt_port:9150\n";

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Lines that tell of the port being held: the bind's error, libsrt's own conflict
// line, and the unit's line that it waits.
size_t port_lines(const std::string& log)
{
    return count_of(log, "srt_bind error") + count_of(log, "conflicts") + count_of(log, "srt_server waits for port");
}

// Bytes that srt-live-transmit on the LAN side receives from the listener in 4 s.
long bytes_served()
{
    const auto result = run_in_lan({"sh", "-c",
                                    "timeout -k 2 4 srt-live-transmit -q srt://192.168.1.168:9150 file://con | wc -c"});
    return strtol(result.output.c_str(), nullptr, 10);
}

std::string api(const std::string& path)
{
    return run_command({"curl", "-s", "-m", "60", "--digest", "-u", "admin:tulip", "http://127.0.0.1" + path}).output;
}

TEST(srt_restart_unit, the_listener_serves_again_after_each_restart_without_a_line_per_try)
{
    unit_support::unit_process unit(settings);
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    ASSERT_TRUE(unit_support::wait_until([] { return bytes_served() > 10000; }, 90000, 500)) << unit.output();

    const char* const sizes[] = {"256x144", "288x160", "320x176"};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("restart " + std::to_string(round + 1));
        // A caller stays connected through the restart: its socket holds the port too.
        const size_t callers_before = count_of(unit.output(), "new connection: 192.168.1.1:");
        background_process caller;
        ASSERT_TRUE(caller.start(
            lan_argv({"sh", "-c", "exec srt-live-transmit -q srt://192.168.1.168:9150 file://con >/dev/null"})));
        ASSERT_TRUE(unit_support::wait_until(
            [&] { return count_of(unit.output(), "new connection: 192.168.1.1:") > callers_before; }, 90000, 100))
            << unit.output();
        const std::string before = unit.output();
        const size_t ready_before = count_of(before, "srt_server is ready at port: 9150");
        const std::string size = sizes[round];
        const std::string reply = api("/set_output?input=0&output=0&venc_width_height_same_as_input=0&venc_width=" +
                                      size.substr(0, size.find('x')) + "&venc_height=" + size.substr(size.find('x') + 1));
        ASSERT_EQ(reply.rfind("succeed", 0), 0u) << reply;
        ASSERT_TRUE(unit_support::wait_until(
            [&] { return count_of(unit.output(), "srt_server is ready at port: 9150") > ready_before; }, 60000, 100))
            << unit.output().substr(before.size());
        EXPECT_TRUE(unit_support::wait_until([] { return bytes_served() > 10000; }, 60000, 500))
            << unit.output().substr(before.size());
        caller.stop();
        const std::string during = unit.output().substr(before.size());
        EXPECT_LE(port_lines(during), 2u) << during;
    }
    unit.stop();
}

} // namespace
