// The connectivity probe and the push-target check in the sandbox: the probe pings
// hosts on the sandbox's LAN side only (its host lists point there), and the check
// connects to listeners on the loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/settings.h"
#include "core/system_clock.h"
#include "network/connectivity_probe.h"
#include "network/modem_status.h"
#include "push_test_support.h"
#include "tests/support/unit_process.h"

namespace {

// Addresses on the LAN side that answer, and ones that nothing holds.
constexpr const char* web_address = "192.168.1.61";
constexpr const char* dns_address = "192.168.1.62";
constexpr const char* silent_a = "192.168.1.201";
constexpr const char* silent_b = "192.168.1.202";

// A process whose exit takes a while after the probe's own objects are gone: this
// object is made before the library's (the test's file comes first in the link), so
// it is destroyed after them, and waits there when asked to.
struct slow_exit {
    int wait_ms = 0;
    ~slow_exit() { std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms)); }
} slow_exit_of_process;

class probe_test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(add_lan_address(web_address));
        ASSERT_TRUE(add_lan_address(dns_address));
        ASSERT_TRUE(add_host_name("web.probe.test", web_address));
        ASSERT_TRUE(add_host_name("silent.probe.test", silent_a));
    }
    void TearDown() override { ping_status::set_targets(default_probe_targets()); }
};

TEST_F(probe_test, each_result_follows_what_answers)
{
    struct {
        const char* name;
        std::vector<std::string> web, dns;
        std::string gateway;
        int expected;
    } cases[] = {
        {"a web host by name", {"silent.probe.test", "web.probe.test"}, {silent_b}, lan_address, 1},
        {"only a DNS server", {silent_a}, {silent_b, dns_address}, lan_address, 2},
        {"only the gateway", {silent_a}, {silent_b}, lan_address, 3},
        {"a gateway that does not answer", {silent_a}, {silent_b}, silent_b, 4},
        {"no gateway known", {silent_a}, {silent_b}, "", 4},
    };
    for (const auto& c : cases) {
        probe_targets t;
        t.web_hosts = c.web;
        t.dns_servers = c.dns;
        std::string gateway = c.gateway;
        t.gateway = [gateway] { return gateway; };
        ping_status::set_targets(t);
        EXPECT_EQ(ping_status::probe(), c.expected) << c.name;
    }
}

TEST_F(probe_test, the_status_is_unset_until_a_probe_thread_ends_and_the_gateway_is_the_default_route)
{
    // The default route of the unit's side leads to the LAN peer.
    ASSERT_EQ(unit_support::run_command({"ip", "route", "replace", "default", "via", lan_address}).status, 0);
    probe_targets t = default_probe_targets();
    EXPECT_EQ(t.gateway(), lan_address);
    t.web_hosts = {silent_a};
    t.dns_servers = {silent_b};
    ping_status::set_targets(t);
    EXPECT_EQ(ping_status::status(), -1);
    ping_status::restart();
    EXPECT_TRUE(wait_for([] { return ping_status::status() != -1; }, 60000));
    EXPECT_EQ(ping_status::status(), 3);
    // The next restart joins the ended probe and keeps the result meanwhile.
    testing::internal::CaptureStdout();
    ping_status::restart();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ping done 0"), std::string::npos) << out;
    EXPECT_EQ(ping_status::status(), 3);
    unit_support::run_command({"ip", "route", "del", "default"});
}

// The unit can end while a probe runs (its pings take seconds): the probe thread
// goes on through the process's exit and must find its targets still there. At
// every moment of a probe (while it pings the web hosts, between them, at the DNS
// servers), the process exits and waits 6 s past the probe's own objects.
TEST_F(probe_test, a_probe_running_while_the_process_exits_ends_cleanly)
{
    // Starts a probe through silent hosts and exits after_ms into it.
    const auto exit_during_a_probe = [](int after_ms) {
        probe_targets t;
        t.web_hosts = {silent_a};
        t.dns_servers = {silent_b, silent_a};
        t.gateway = [] { return std::string(silent_b); };
        ping_status::set_targets(t);
        ping_status::restart();
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        slow_exit_of_process.wait_ms = 6000;
        std::exit(0);
    };
    for (int after_ms : {0, 1000, 2300, 3500}) {
        EXPECT_EXIT(exit_during_a_probe(after_ms), testing::ExitedWithCode(0), "")
            << "exit " << after_ms << " ms into the probe";
    }
}

// A TCP listener on the loopback at a given port (0: any free one).
class listener {
public:
    explicit listener(int port = 0)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0;
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~listener() { close(fd_); }
    bool ok() const { return ok_; }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
};

TEST(push_target_check, host_and_port_from_the_url)
{
    listener rtmp_default(1935), rtsp_default(554), other;
    ASSERT_TRUE(rtmp_default.ok() && rtsp_default.ok() && other.ok());
    const std::string port = std::to_string(other.port());
    std::string closed_port;
    {
        listener gone;
        closed_port = std::to_string(gone.port());
    }
    struct {
        std::string url;
        bool reachable;
    } cases[] = {
        {"rtmp://user:secret@127.0.0.1:" + port + "/live/key", true},
        {"rtmp://127.0.0.1/live/key", true},
        {"rtmps://localhost/live/key", true},
        {"rtmpt://127.0.0.1:/live", true},
        {"rtsp://127.0.0.1/live", true},
        {"RTSP is named inside: rtsp://127.0.0.1/x", true},
        {"rtmp://127.0.0.1:" + closed_port + "/live", false},
        {"rtmpe://127.0.0.1/live", false},
        {"rtmpte://127.0.0.1:" + port + "/live", false},
        {"http://127.0.0.1:" + port + "/", false},
        {"rtmp:///live", false},
        {"rtmp://user@:1935/live", false},
        {"rtmp://no-such-host.invalid/live", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_push_target(c.url.c_str()), c.reachable) << c.url;
    EXPECT_FALSE(check_push_target(nullptr));

    // A URL without a usable scheme or host is named in the log, without its key.
    for (const char* url : {"rtmpe://127.0.0.1/live/key1", "rtmp:///live/key1", "rtmp://user@:1935/live/key1"}) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(check_push_target(url));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("push url is not rtmp, rtmps, rtmpt or rtsp with a host"), std::string::npos) << url;
        EXPECT_EQ(out.find("key1"), std::string::npos) << out;
    }
}

TEST(push_target_check, nothing_is_reachable_early_or_while_a_preferred_modem_is_offline)
{
    listener target;
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(target.port()) + "/live";
    ASSERT_TRUE(check_push_target(url.c_str()));

    g_system_config.g4_dev_exist = 1;
    g_system_config.g4_enable = 1;
    g_system_config.route_order = 2;
    EXPECT_FALSE(check_push_target(url.c_str()));
    g4_status_edit([](g4_status_values& v) { v.status = 1; });  // the modem comes online
    EXPECT_TRUE(check_push_target(url.c_str()));
    g4_status_edit([](g4_status_values& v) { v.status = 0; });
    EXPECT_FALSE(check_push_target(url.c_str()));
    g_system_config.route_order = 1;  // the wired route is preferred
    EXPECT_TRUE(check_push_target(url.c_str()));
    g_system_config.g4_dev_exist = g_system_config.g4_enable = 0;

    // The first 24 s after start-up.
    mark_start_time();
    EXPECT_FALSE(check_push_target(url.c_str()));
}

TEST(resolve_host, names_and_failures)
{
    EXPECT_EQ(resolve_host("localhost"), "127.0.0.1");
    EXPECT_EQ(resolve_host("192.168.1.1"), "192.168.1.1");
    EXPECT_EQ(resolve_host("no-such-host.invalid"), "");
}

} // namespace
