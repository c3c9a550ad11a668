// Registration of libsurvsip through its C API against a small platform on the
// sandbox's LAN side (platform.py) that refuses, redirects, answers garbage,
// grants short or odd expiry times, stops answering Keepalives, goes down and
// comes back: the agent retries from its one SIP port with a bounded back-off,
// refreshes before its grant runs out, registers again after unanswered
// Keepalives, and reads registered only while it is.
#include "gbagent/survsip.h"
#include "platform_process.h"
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace unit_support;

constexpr const char* server_ip = "192.168.1.1";
constexpr const char* server_id = "34020000002000000001";
constexpr const char* device_id = "34020000001320000001";

int thread_count()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 8, "Threads:") == 0)
            return std::atoi(line.c_str() + 8);
    return -1;
}

std::string agent_log()
{
    return read_file("/sdcard/libsip." + shell_output("date +%Y-%m-%d | tr -d '\\n'") + ".log");
}

class registration_test : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (handle > 0) {
            GB28181_stop(handle);
            GB28181_delete(handle);
        }
    }
    void start_agent(int register_seconds, int keepalive_seconds, int hbt_max_count = 3)
    {
        handle = GB28181_new();
        ASSERT_GT(handle, 0);
        ASSERT_EQ(GB28181_start(handle, server_ip, "5060", server_id, device_id, "pw", 96, hbt_max_count), 0);
        EXPECT_EQ(GB28181_registertime(handle, register_seconds), register_seconds);
        EXPECT_EQ(GB28181_heartbeattime(handle, keepalive_seconds), keepalive_seconds);
    }
    int handle = -1;
};

struct refusal_case {
    const char* plan;
    const char* logged;  // what the agent's log says of the refusal
};

// A refused or redirected REGISTER is tried again, from the same port and in the
// same registration, until the platform accepts; the state reads registered
// only once it did, and retrying starts no thread.
TEST_F(registration_test, refusals_are_retried_until_accepted)
{
    for (const refusal_case& c : {refusal_case{"403,403,ok", "registration failed (403)"},
                                  refusal_case{"302,302,ok", "registration failed (302)"},
                                  refusal_case{"503,ok", "registration failed (503)"}}) {
        SCOPED_TRACE(c.plan);
        platform_process platform;
        ASSERT_TRUE(platform.start(c.plan)) << platform.output();
        start_agent(1, 30);
        const int threads = thread_count();
        bool registered_early = false;
        ASSERT_TRUE(wait_until(
            [&] {
                // The state is read first: the platform prints its step before it
                // answers, so an accepted REGISTER is already in its output here.
                const bool registered = GB28181_getstate(handle) == 1;
                bool accepted = false;
                for (auto& r : platform.seen("REGISTER"))
                    accepted |= r.field["step"] == "ok";
                registered_early |= registered && !accepted;
                return registered;
            },
            120000))
            << platform.output();
        EXPECT_FALSE(registered_early);
        EXPECT_EQ(thread_count(), threads);
        const auto registers = platform.seen("REGISTER");
        ASSERT_GE(registers.size(), 2u);
        for (auto& r : registers) {
            EXPECT_EQ(r.field.at("port"), registers.front().field.at("port"));
            EXPECT_EQ(r.field.at("callid"), registers.front().field.at("callid"));
            EXPECT_EQ(r.field.at("uri"), "sip:192.168.1.1:5060");
        }
        EXPECT_NE(agent_log().find(c.logged), std::string::npos);
        ASSERT_EQ(GB28181_stop(handle), 0);
        EXPECT_EQ(GB28181_getstate(handle), 0);
        EXPECT_EQ(GB28181_delete(handle), 0);
        handle = -1;
    }
}

// An answer that is no SIP at all counts as none: once the REGISTER's
// transaction gives up, the agent tries again.
TEST_F(registration_test, an_unreadable_answer_is_given_up_and_retried)
{
    platform_process platform;
    ASSERT_TRUE(platform.start("garbage,ok")) << platform.output();
    start_agent(1, 30);
    bool registered_early = false;
    ASSERT_TRUE(wait_until(
        [&] {
            const bool registered = GB28181_getstate(handle) == 1;
            registered_early |= registered && platform.seen("REGISTER").size() < 2;
            return registered;
        },
        120000))
        << platform.output();
    EXPECT_FALSE(registered_early);
    const auto registers = platform.seen("REGISTER");
    ASSERT_GE(registers.size(), 2u) << platform.output();
    for (auto& r : registers)
        EXPECT_EQ(r.field.at("port"), registers[0].field.at("port"));
    EXPECT_NE(agent_log().find("registration failed (no answer)"), std::string::npos);
}

struct grant_case {
    const char* plan;
    int register_seconds;
};

// Whatever the platform grants (less than the refresh interval, a number too
// big to hold, nothing at all), the registration is refreshed before it lapses.
TEST_F(registration_test, refreshes_come_before_the_grant_runs_out)
{
    for (const grant_case& c : {grant_case{"ok:8", 3600}, grant_case{"ok-huge", 4}, grant_case{"ok-none", 4}}) {
        SCOPED_TRACE(c.plan);
        platform_process platform;
        ASSERT_TRUE(platform.start(c.plan)) << platform.output();
        start_agent(c.register_seconds, 3600);
        ASSERT_TRUE(wait_until([&] { return platform.seen("REGISTER").size() >= 4; }, 120000)) << platform.output();
        for (auto& r : platform.seen("REGISTER"))
            EXPECT_EQ(r.field.at("lapsed"), "0") << platform.output();
        // The refreshes ask for twice the refresh interval.
        EXPECT_EQ(platform.seen("REGISTER").back().field.at("expires"), std::to_string(2 * c.register_seconds));
        EXPECT_EQ(GB28181_getstate(handle), 1);
        ASSERT_EQ(GB28181_stop(handle), 0);
        EXPECT_EQ(GB28181_delete(handle), 0);
        handle = -1;
    }
}

// A platform that stops answering Keepalives has lost the device: after three
// unanswered ones the agent registers again. When the platform is down the
// state says so, and when it comes back the agent registers with it from the
// same port and its Keepalives are answered again.
TEST_F(registration_test, lost_keepalives_and_a_platform_that_comes_back)
{
    platform_process deaf;
    ASSERT_TRUE(deaf.start("ok", {"--keepalive", "drop"})) << deaf.output();
    start_agent(3600, 1, 3);
    ASSERT_TRUE(wait_until([&] { return deaf.seen("REGISTER").size() >= 2 && deaf.keepalives() >= 4; }, 120000))
        << deaf.output();
    const auto seen = deaf.seen();
    size_t between = 0;
    bool inside = false;
    for (auto& r : seen) {
        if (r.method == "REGISTER" && inside)
            break;
        if (r.method == "REGISTER")
            inside = true;
        else if (inside && r.field.at("keepalive") == "1")
            ++between;
    }
    EXPECT_EQ(between, 3u) << deaf.output();
    const std::string port = seen.front().field.at("port");
    deaf.stop();

    // Down: nothing is answered.
    platform_process down;
    ASSERT_TRUE(down.start("drop", {"--keepalive", "drop"})) << down.output();
    ASSERT_TRUE(wait_until([&] { return !down.seen("REGISTER").empty(); }, 120000)) << down.output();
    EXPECT_EQ(GB28181_getstate(handle), 0);
    down.stop();

    platform_process back;
    ASSERT_TRUE(back.start("ok")) << back.output();
    ASSERT_TRUE(wait_until([&] { return GB28181_getstate(handle) == 1 && back.keepalives() >= 2; }, 120000))
        << back.output();
    for (const platform_process* p : {&down, &back})
        for (auto& r : p->seen())
            EXPECT_EQ(r.field.at("port"), port);
}

} // namespace
