// The paced UDP sender on loopback: its flow rate held over the run (measured by a
// receiving socket), its queue limit, the unpaced path, host lookup and a clean
// stop that leaves no worker behind.
#include "core/settings.h"
#include "core/thread_registry.h"
#include "outputs/udp_sender.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// A UDP socket on 127.0.0.1 that records when each datagram arrived.
class udp_receiver {
public:
    udp_receiver()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        // A large receive buffer (16 MiB requested) lets bursts wait in the kernel while the test
        // is still queueing or checking. The system may grant less.
        int size = 16 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, which getsockname then reads back for port().
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~udp_receiver() { ::close(fd_); }
    uint16_t port() const { return port_; }

    struct arrival {
        std::chrono::steady_clock::time_point at;
        int bytes;
    };
    // Receives until count datagrams arrived or nothing came for quiet_ms.
    std::vector<arrival> receive(size_t count, int quiet_ms)
    {
        std::vector<arrival> got;
        std::vector<uint8_t> buf(65536);
        while (got.size() < count) {
            // The timeout starts afresh for each datagram, so quiet_ms limits the silence between
            // arrivals and not the total time. A short result therefore means the sender went
            // quiet.
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, quiet_ms) <= 0)
                break;
            ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
            if (n >= 0)
                got.push_back({std::chrono::steady_clock::now(), int(n)});
        }
        return got;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Declared ahead because wait_for_threads uses it before its definition.
int udp_sender_threads();

// Waits (up to 10 s) until the registry holds n sender threads.
bool wait_for_threads(int n)
{
    for (int i = 0; i < 1000; ++i) {
        if (udp_sender_threads() == n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int udp_sender_threads()
{
    // Counts the sender's name entries in the registry's XML report, so the result covers all
    // udp_sender workers in the process, not those of one object.
    const std::string report = thread_report_xml();
    int n = 0;
    for (size_t at = report.find("<name>udp_sender</name>"); at != std::string::npos;
         at = report.find("<name>udp_sender</name>", at + 1))
        ++n;
    return n;
}

class udp_sender_test : public ::testing::Test {
protected:
    void SetUp() override { g_system_config.udp_sock_buf_size = 4 << 20; }
    // The resolver is shared by all senders, and one test installs a lambda that refers to its own
    // local counter. Clearing it here keeps it from being called after that counter is gone.
    void TearDown() override { udp_sender::set_resolver(nullptr); }
};

TEST_F(udp_sender_test, flow_rate_is_the_bit_rate_in_kbit_plus_80)
{
    // 2000000 bit/s becomes 2000 kbit/s plus 80. The 80 remains even at zero.
    udp_sender s;
    s.set_flow(2000000);
    EXPECT_EQ(s.flow_kbps(), 2080);
    s.set_flow(0);
    EXPECT_EQ(s.flow_kbps(), 80);
}

TEST_F(udp_sender_test, paced_queue_holds_8000_datagrams_and_drops_the_next)
{
    udp_sender s;
    ASSERT_EQ(s.open("", 0), 1);
    s.set_flow(1000000);
    const uint8_t datagram[100] = {};
    // No worker has been started, so nothing leaves the queue. The 8001st send also returns 0: a
    // drop doesn't show in the return value, only in queued().
    for (int i = 0; i < 8001; ++i)
        EXPECT_EQ(s.send(datagram, sizeof datagram), 0);
    EXPECT_EQ(s.queued(), udp_sender::queue_limit);
    s.stop();
}

TEST_F(udp_sender_test, paced_sender_holds_its_flow_rate_on_loopback)
{
    udp_receiver rx;
    udp_sender s;
    ASSERT_EQ(s.open("127.0.0.1", 0), 1);
    s.set_flow(8000000); // 8080 kbit/s
    const int datagram_size = 1316, count = 2000; // about 2.6 s at that rate
    std::vector<uint8_t> datagram(datagram_size, 0x47);
    // The whole load is queued before start, and 2000 is below the queue limit. The measured rate
    // is thus the worker's own, with no waiting for the caller.
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(s.send(datagram.data(), datagram_size), 0);
    s.start("127.0.0.1", rx.port(), 1);
    std::vector<udp_receiver::arrival> got = rx.receive(count, 30000);
    s.stop();
    ASSERT_EQ(got.size(), size_t(count)) << "every queued datagram arrives";

    // The first window's allowance may leave at once; the rest follows the rate.
    const double allowance = 8080.0 * 1000 / 8 * 0.2;
    const double seconds = std::chrono::duration<double>(got.back().at - got.front().at).count();
    ASSERT_GT(seconds, 0.0);
    // 2632000 - 202000 bytes are 19440 kbit, which take about 2.4 s at the full rate. The bounds
    // below accept 4040 to 8888 kbit/s, with more room on the slow side for a busy machine.
    const double kbps = (double(count) * datagram_size - allowance) * 8 / 1000 / seconds;
    RecordProperty("measured_kbps", std::to_string(int(kbps)));
    EXPECT_LE(kbps, 8080 * 1.10) << "never faster than the flow rate";
    EXPECT_GE(kbps, 8080 * 0.50) << "not far below it either";
}

TEST_F(udp_sender_test, stop_ends_the_worker_and_empties_the_queue)
{
    udp_receiver rx;
    udp_sender s;
    ASSERT_EQ(s.open("", 0), 1);
    s.set_flow(1000000); // 1080 kbit/s: 4000 datagrams take several seconds
    std::vector<uint8_t> datagram(1000, 1);
    for (int i = 0; i < 4000; ++i)
        s.send(datagram.data(), int(datagram.size()));
    s.start("127.0.0.1", rx.port(), 1);
    // Waiting for 100 arrivals proves that the worker is in the middle of its queue when stop is
    // called.
    std::vector<udp_receiver::arrival> first = rx.receive(100, 10000);
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(udp_sender_threads(), 1);
    // The queue and the registry are checked right after this call without waiting, so stop must
    // not return before the worker has finished.
    s.stop();
    EXPECT_EQ(s.queued(), 0u) << "the worker empties the queue when it leaves";
    EXPECT_EQ(udp_sender_threads(), 0) << "the worker left the thread registry";
    // Collects what was already in the socket when the worker stopped, until 300 ms pass in
    // silence.
    std::vector<udp_receiver::arrival> rest = rx.receive(4000, 300);
    EXPECT_LT(first.size() + rest.size(), 4000u) << "stopped before the queue ran dry";
    // The flow rate outlives stop, so send still takes the queueing path and returns 0, where an
    // unpaced sender would return -1.
    EXPECT_EQ(s.send(datagram.data(), 10), 0) << "queued, never sent: no worker";
    s.stop(); // repeated: harmless
}

TEST_F(udp_sender_test, a_second_start_replaces_the_first_worker)
{
    udp_receiver rx;
    udp_sender s;
    ASSERT_EQ(s.open("", 0), 1);
    s.set_flow(2000000);
    s.start("127.0.0.1", rx.port(), 1);
    // Two workers on one queue would show up as a thread count that never settles at 1.
    s.start("127.0.0.1", rx.port(), 1);
    EXPECT_TRUE(wait_for_threads(1));
    const uint8_t datagram[200] = {7};
    for (int i = 0; i < 50; ++i)
        s.send(datagram, sizeof datagram);
    EXPECT_EQ(rx.receive(50, 10000).size(), 50u);
    // Another 300 ms of silence rules out late duplicates.
    EXPECT_TRUE(rx.receive(1, 300).empty()) << "each datagram leaves once";
    s.stop();
    EXPECT_EQ(udp_sender_threads(), 0);
}

TEST_F(udp_sender_test, unpaced_datagrams_leave_at_once_on_the_callers_thread)
{
    udp_receiver rx;
    udp_sender s;
    // set_flow is never called here, which selects the unpaced path: send returns the number of
    // bytes sent, or -1, and leaves the queue empty.
    ASSERT_EQ(s.open("", 0), 1);
    const uint8_t datagram[300] = {1, 2, 3};
    EXPECT_EQ(s.send(datagram, sizeof datagram), -1) << "no destination yet";
    s.start("127.000.000.001", rx.port(), 1); // leading zeros are decimal
    ASSERT_TRUE(s.has_destination());
    EXPECT_EQ(s.send(datagram, sizeof datagram), int(sizeof datagram));
    auto got = rx.receive(1, 5000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, int(sizeof datagram));
    EXPECT_EQ(s.queued(), 0u);
    s.stop();
    EXPECT_EQ(s.send(datagram, sizeof datagram), -1) << "socket closed";
}

TEST_F(udp_sender_test, host_names_are_resolved_once_at_start)
{
    udp_receiver rx;
    {
        // A separate sender covers the case without a resolver, before one is installed for the
        // rest of the test.
        udp_sender s;
        ASSERT_EQ(s.open("", 0), 1);
        s.start("encoder-peer", rx.port(), 1);
        EXPECT_FALSE(s.has_destination()) << "no resolver registered: the name stays unresolved";
        s.stop();
    }
    std::atomic<int> lookups{0};
    // Counts its calls and answers an unknown host with an empty string.
    udp_sender::set_resolver([&](const std::string& host) {
        ++lookups;
        return host == "encoder-peer" ? std::string("127.0.0.1") : std::string();
    });
    udp_sender s;
    ASSERT_EQ(s.open("", 0), 1);
    s.start("encoder-peer", rx.port(), 1);
    ASSERT_TRUE(s.has_destination());
    const uint8_t datagram[64] = {};
    EXPECT_EQ(s.send(datagram, sizeof datagram), int(sizeof datagram));
    EXPECT_EQ(s.send(datagram, sizeof datagram), int(sizeof datagram));
    EXPECT_EQ(rx.receive(2, 5000).size(), 2u);
    // One lookup for a start and two sends, so the address is kept and not looked up per datagram.
    EXPECT_EQ(lookups.load(), 1);
    s.start("127.0.0.1", rx.port(), 1);
    EXPECT_EQ(lookups.load(), 1) << "a dotted address needs no lookup";
    s.stop();
    udp_sender bad;
    ASSERT_EQ(bad.open("", 0), 1);
    // 256 is too large for an address part, and the resolver knows only "encoder-peer", so no
    // destination is set.
    bad.start("256.1.1.1", rx.port(), 1);
    EXPECT_FALSE(bad.has_destination()) << "not an address and not a known name";
    bad.stop();
    // Here the unknown name goes to open itself, which reports failure with 0 where the calls
    // above return 1.
    EXPECT_EQ(bad.open("no-such-host.invalid", 0), 0);
}

} // namespace
