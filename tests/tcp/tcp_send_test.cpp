// The send path: per-session queues bounded by net_packet_drop_threshold,
// packets built from parts, close-after-send, and closing from the application.
#include "tcp_test_support.h"

#include <sys/ioctl.h>

#include <cstring>
#include <random>

using namespace tcp_test;

namespace {

unsigned only_session(recording_handle& handle)
{
    EXPECT_TRUE(wait_until([&] { return handle.accept_order().size() == 1; }));
    return handle.accept_order().front();
}

uint32_t counter(const uint32_t& word)
{
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
}

// Blocks the session's connection thread: it takes a packet far larger than the
// socket buffers from the queue and then sits in its write while the client
// (with a small receive buffer) reads nothing. Returns the packet's bytes.
std::string stall_connection(running_service& s, unsigned session, int client)
{
    std::string big(32 << 20, 'b');
    s.service->send_parts(session, big.data(), static_cast<int>(big.size()));
    EXPECT_TRUE(wait_until([&] {
        int pending = 0;
        ioctl(client, FIONREAD, &pending);
        return pending > 0;
    }));
    return big;
}

tcp_timing stalling_timing()
{
    tcp_timing timing = fast_timing();
    timing.io_timeout_s = 120;  // the stalled write must outlast the test
    // The clients send no request: on a busy machine the test may outlast the
    // request time-out, which would end the connections it watches.
    timing.request_timeout_s = 0;
    return timing;
}

// Rounds of a minute: a thread that only looked at its socket and queue once a
// round would keep its client waiting that long, so only a wake serves it.
tcp_timing minute_rounds()
{
    tcp_timing slow = fast_timing();
    slow.quiet_sleep_ms = 60000;
    slow.slow_poll_ms = 60000;
    return slow;
}

std::string numbered(int i)
{
    char text[16];
    snprintf(text, sizeof text, "<%06d>", i);
    return text;
}

}  // namespace

TEST(tcp_send, a_stalled_reader_gets_threshold_plus_one_packets_and_the_rest_is_dropped)
{
    running_service s(recording_handle::mode::record, false, stalling_timing());
    ASSERT_TRUE(s.started);
    drop_threshold_guard limit(50);
    int slow = connect_client(s.port, 4096);
    int other = connect_client(s.port);
    ASSERT_TRUE(wait_until([&] { return s.handle.accept_order().size() == 2; }));
    unsigned slow_session = s.handle.accept_order()[0];
    unsigned other_session = s.handle.accept_order()[1];

    std::string big = stall_connection(s, slow_session, slow);

    uint32_t sent = counter(g_system_config.net_packet_sent);
    uint32_t dropped = counter(g_system_config.net_packet_dropped);
    for (int i = 0; i < 60; ++i) {
        std::string p = numbered(i);
        s.service->send_parts(slow_session, p.data(), static_cast<int>(p.size()));
    }
    EXPECT_EQ(counter(g_system_config.net_packet_sent) - sent, 51u);
    EXPECT_EQ(counter(g_system_config.net_packet_dropped) - dropped, 9u);

    // Meanwhile another connection is served as usual.
    s.service->send_parts(other_session, "hello", 5);
    EXPECT_EQ(read_bytes(other, 5), "hello");

    // The stalled client finally reads: the big packet, then the first 51 small
    // ones in order; the connection stays open and carries later packets.
    std::string expected = big;
    for (int i = 0; i <= 50; ++i)
        expected += numbered(i);
    std::string got = read_bytes(slow, expected.size(), 60000);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    s.service->send_parts(slow_session, "more", 4);
    EXPECT_EQ(read_bytes(slow, 4), "more");
    EXPECT_EQ(s.handle.closes(), 0);
    close(slow);
    close(other);
}

TEST(tcp_send, senders_on_several_threads_together_keep_the_limit)
{
    running_service s(recording_handle::mode::record, false, stalling_timing());
    ASSERT_TRUE(s.started);
    drop_threshold_guard limit(50);
    int slow = connect_client(s.port, 4096);
    unsigned session = only_session(s.handle);
    stall_connection(s, session, slow);

    uint32_t sent = counter(g_system_config.net_packet_sent);
    uint32_t dropped = counter(g_system_config.net_packet_dropped);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                s.service->send_parts(session, "p", 1);
        });
    for (auto& t : senders)
        t.join();
    EXPECT_EQ(counter(g_system_config.net_packet_sent) - sent, 51u);
    EXPECT_EQ(counter(g_system_config.net_packet_dropped) - dropped, 349u);
    close(slow);
}

TEST(tcp_send, packets_are_built_from_the_given_parts)
{
    running_service s(recording_handle::mode::record);
    ASSERT_TRUE(s.started);
    int a = connect_client(s.port);
    int b = connect_client(s.port);
    int c = connect_client(s.port);
    ASSERT_TRUE(wait_until([&] { return s.handle.accept_order().size() == 3; }));
    auto ids = s.handle.accept_order();

    // One packet for a set of sessions; a session that is not open is skipped.
    s.service->send_many({ids[0], ids[1], 99999}, "ab", 2, nullptr, 0, "cd", 2, "e", 1);
    EXPECT_EQ(read_bytes(a, 5), "abcde");
    EXPECT_EQ(read_bytes(b, 5), "abcde");

    struct {
        const char* p[4];
        int n[4];
        std::string want;
    } cases[] = {
        {{"first", nullptr, nullptr, nullptr}, {5, 0, 0, 0}, "first"},
        {{"1", "22", "333", "4444"}, {1, 2, 3, 4}, "1223334444"},
        {{"x", nullptr, "y", nullptr}, {1, 0, 1, 0}, "xy"},
        {{"", "", "", "z"}, {0, 0, 0, 1}, "z"},
    };
    for (const auto& k : cases) {
        s.service->send_parts(ids[2], k.p[0], k.n[0], k.p[1], k.n[1], k.p[2], k.n[2], k.p[3], k.n[3]);
        EXPECT_EQ(read_bytes(c, k.want.size()), k.want);
    }
    // Invalid lengths and unknown sessions are ignored.
    s.service->send_parts(ids[2], "x", -1);
    s.service->send_parts(12345, "x", 1);
    s.service->send(ids[2], nullptr);
    s.service->send_parts(ids[2], "end", 3);
    EXPECT_EQ(read_bytes(c, 3), "end");
    for (int sock : {a, b, c})
        close(sock);
}

TEST(tcp_send, close_after_send_ends_a_quiet_connection_after_the_reply)
{
    running_service s(recording_handle::mode::record);
    ASSERT_TRUE(s.started);
    int c = connect_client(s.port);
    unsigned session = only_session(s.handle);
    s.service->send_parts_last(session, "bye", 3);
    EXPECT_EQ(read_bytes(c, 3), "bye");
    // The client stays silent: the connection ends by itself and is reported once.
    EXPECT_TRUE(sees_end(c));
    ASSERT_TRUE(wait_until([&] { return s.handle.closes() == 1; }));
    close(c);

    // Without the flag a quiet connection stays open.
    int d = connect_client(s.port);
    ASSERT_TRUE(wait_until([&] { return s.handle.accept_order().size() == 2; }));
    s.service->send_parts(s.handle.accept_order()[1], "hi", 2);
    EXPECT_EQ(read_bytes(d, 2), "hi");
    pollfd p{d, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0);
    close(d);
}

TEST(tcp_send, closing_send_ends_the_connection_once_written)
{
    // Quiet periods that never end a connection here: only the closing send can.
    tcp_timing timing = fast_timing();
    timing.close_after_send_rounds = 1000000000;
    timing.request_timeout_s = 0;
    running_service s(recording_handle::mode::record, false, timing);
    ASSERT_TRUE(s.started);
    int c = connect_client(s.port);
    unsigned session = only_session(s.handle);
    // Queued after other data, it ends the connection once everything is out.
    s.service->send_parts(session, "reply ", 6);
    s.service->send_parts_closing(session, "end", 3);
    EXPECT_EQ(read_bytes(c, 9), "reply end");
    EXPECT_TRUE(sees_end(c));
    ASSERT_TRUE(wait_until([&] { return s.handle.closes() == 1; }));
    close(c);
}

TEST(tcp_send, close_ends_the_connection_after_the_data_already_received)
{
    running_service s(recording_handle::mode::record);
    ASSERT_TRUE(s.started);
    int c = connect_client(s.port);
    unsigned session = only_session(s.handle);
    ASSERT_TRUE(send_all(c, "payload"));
    ASSERT_TRUE(wait_until([&] { return s.handle.sessions()[session].data == "payload"; }));
    s.service->close(session);
    EXPECT_TRUE(sees_end(c));
    ASSERT_TRUE(wait_until([&] { return s.handle.closes() == 1; }));
    s.service->close(session);  // already ended: nothing happens
    s.service->send_parts(session, "late", 4);
    auto log = s.handle.sessions()[session];
    EXPECT_EQ(log.events, (std::vector<std::string>{"accept:" + std::to_string(s.port), "data", "close"}));
    close(c);
}

TEST(tcp_send, close_all_ends_every_connection_once)
{
    running_service s(recording_handle::mode::echo);
    ASSERT_TRUE(s.started);
    std::vector<int> socks;
    for (int i = 0; i < 30; ++i)
        socks.push_back(connect_client(s.port));
    ASSERT_TRUE(wait_until([&] { return s.handle.open_connections() == 30; }));
    s.service->close_all();
    for (int sock : socks) {
        EXPECT_TRUE(sees_end(sock));
        close(sock);
    }
    ASSERT_TRUE(wait_until([&] { return s.handle.closes() == 30; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a wrong second close
    EXPECT_EQ(s.handle.closes(), 30);
    for (const auto& entry : s.handle.sessions())
        EXPECT_EQ(std::count(entry.second.events.begin(), entry.second.events.end(), "close"), 1);
}

// Clients that each send numbered requests, one or two at a time, and read their
// echoes until the service ends the connection; a close between requests, or the
// stop of taking requests (from another thread, as a stop signal's goodbye does),
// comes in the middle of it, at a moment drawn from the printed seed. Whatever
// request the application took was answered whole before the end, and nothing
// reached it after the close. After the stop, the answers are known to be out
// and a new connection is turned away without reaching the application.
TEST(tcp_send, a_close_between_requests_answers_every_request_the_application_took)
{
    unsigned seed = unsigned(std::chrono::steady_clock::now().time_since_epoch().count());
    if (const char* given = getenv("TCP_CLOSE_SEED"))
        seed = unsigned(strtoul(given, nullptr, 10));
    SCOPED_TRACE("TCP_CLOSE_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 8; ++round) {
        const bool stopping = round / 2 % 2 == 1;
        SCOPED_TRACE("round " + std::to_string(round) + (stopping ? ", stop taking requests" : ", close all"));
        running_service s(recording_handle::mode::echo);
        ASSERT_TRUE(s.started);
        const int clients = 12;
        const int in_flight = 1 + round % 2;
        std::vector<std::string> received(clients);
        std::vector<char> ended(clients, 0);
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                int sock = connect_client(s.port);
                timeval limit{20, 0};
                setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                std::string sent;
                int next = 0;
                bool sending = true;
                char buf[4096];
                for (;;) {
                    // Keeps in_flight requests unanswered, then reads.
                    while (sending && sent.size() - received[c].size() < size_t(in_flight) * 11) {
                        char request[16];
                        snprintf(request, sizeof request, "c%02d:%06d;", c, next++);
                        sending = send_all(sock, request);
                        sent += request;
                    }
                    const ssize_t n = recv(sock, buf, sizeof buf, 0);
                    if (n <= 0) {
                        ended[c] = n == 0 ? 1 : errno == ECONNRESET ? 2 : 0;
                        break;
                    }
                    received[c].append(buf, size_t(n));
                }
                close(sock);
            });
        ASSERT_TRUE(wait_until([&] { return s.handle.open_connections() == clients; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
        if (stopping)
            s.service->stop_taking_requests();
        else
            s.service->close_all_between_requests();
        for (auto& t : threads)
            t.join();
        ASSERT_TRUE(wait_until([&] { return s.handle.closes() == clients; }));
        if (stopping) {
            EXPECT_TRUE(s.service->wait_until_answered(20000));
            EXPECT_FALSE(s.service->taking_requests());
            const int late = connect_client(s.port);
            ASSERT_TRUE(send_all(late, "late;"));
            EXPECT_TRUE(sees_end(late));
            close(late);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a wrong accept
            EXPECT_EQ(s.handle.sessions().size(), size_t(clients));
        }
        std::vector<char> taken_from(clients, 0);
        for (const auto& entry : s.handle.sessions()) {
            const std::string& taken = entry.second.data;
            // A close before a connection's first request came (a busy machine may
            // run its client late): nothing was taken, nothing is owed.
            if (taken.empty())
                continue;
            ASSERT_GE(taken.size(), 4u);
            const int c = atoi(taken.c_str() + 1);
            ASSERT_TRUE(c >= 0 && c < clients) << taken.substr(0, 40);
            taken_from[c] = 1;
            EXPECT_TRUE(ended[c]) << "client " << c << " was not ended";
            EXPECT_EQ(received[c], taken) << "client " << c << " session " << entry.first << " ended " << int(ended[c]) << ": what the application took and what came back";
            EXPECT_EQ(std::count(entry.second.events.begin(), entry.second.events.end(), "close"), 1);
        }
        for (int c = 0; c < clients; ++c)
            EXPECT_TRUE(taken_from[c] || received[c].empty()) << "client " << c << " got an answer to nothing taken";
    }
}

// With the unit's own timing, a client told the end that keeps its side open is
// not waited for: the application hears of the close within seconds.
TEST(tcp_send, a_close_between_requests_ends_a_client_that_keeps_its_side_open)
{
    running_service s(recording_handle::mode::echo, false, tcp_timing{});
    ASSERT_TRUE(s.started);
    const int client = connect_client(s.port);
    ASSERT_TRUE(wait_until([&] { return s.handle.open_connections() == 1; }));
    s.service->close_all_between_requests();
    EXPECT_TRUE(sees_end(client));
    EXPECT_TRUE(wait_until([&] { return s.handle.closes() == 1; }, 20000)) << "the connection waited for its client";
    close(client);
}

TEST(tcp_send, closing_while_clients_stream_and_replies_are_queued_is_safe)
{
    running_service s(recording_handle::mode::echo);
    ASSERT_TRUE(s.started);
    const int clients = 40;
    int descriptors = open_descriptors();
    std::vector<int> socks;
    for (int i = 0; i < clients; ++i)
        socks.push_back(connect_client(s.port));
    ASSERT_TRUE(wait_until([&] { return s.handle.open_connections() == clients; }));

    // Clients write and read continuously; the echo queues replies; another
    // thread closes every session in the middle of it.
    std::atomic<bool> done{false};
    std::vector<std::thread> streams;
    for (int sock : socks)
        streams.emplace_back([sock, &done] {
            std::string chunk(3000, 'q');
            char sink[65536];
            while (!done) {
                if (!send_all(sock, chunk))
                    break;
                pollfd p{sock, POLLIN, 0};
                if (poll(&p, 1, 10) == 1 && recv(sock, sink, sizeof sink, 0) <= 0)
                    break;
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto ids = s.handle.accept_order();
    std::thread closer([&] {
        for (unsigned id : ids)
            s.service->close(id);
    });
    closer.join();
    ASSERT_TRUE(wait_until([&] { return s.handle.closes() == clients; }));
    done = true;
    for (auto& t : streams)
        t.join();
    for (int sock : socks)
        close(sock);
    for (const auto& entry : s.handle.sessions()) {
        EXPECT_EQ(entry.second.events.front().rfind("accept:", 0), 0u);
        EXPECT_EQ(entry.second.events.back(), "close");
        EXPECT_EQ(std::count(entry.second.events.begin(), entry.second.events.end(), "close"), 1);
    }
    // At most the ten most recently ended connections still hold their descriptor.
    EXPECT_LE(open_descriptors(), descriptors + 10);
}

TEST(tcp_send, a_quiet_connection_is_served_at_once_whatever_its_round_length)
{
    running_service s(recording_handle::mode::echo, false, minute_rounds());
    ASSERT_TRUE(s.started);
    int c = connect_client(s.port);
    unsigned session = only_session(s.handle);
    for (const char* word : {"ping", "again"}) {
        // Received, delivered to the application and its echo written back.
        ASSERT_TRUE(send_all(c, word));
        EXPECT_EQ(read_bytes(c, strlen(word), 20000), word);
    }
    // A packet queued by another thread on the quiet connection.
    std::thread([&] { s.service->send_parts(session, "late", 4); }).join();
    EXPECT_EQ(read_bytes(c, 4, 20000), "late");
    close(c);
}

TEST(tcp_send, a_burst_queued_on_many_quiet_connections_reaches_every_one_before_and_after_stop)
{
    // A burst queued chunk by chunk on every connection in turn (as the live feed
    // does) wakes two threads, which write it for all hundred, looking at their
    // own connections now and then; the connections stay served once the
    // service is stopped.
    tcp_timing timing = minute_rounds();
    timing.helpers = 2;
    running_service s(recording_handle::mode::echo, false, timing);
    ASSERT_TRUE(s.started);
    const size_t count = 100;
    std::vector<int> clients;
    for (size_t i = 0; i < count; ++i)
        clients.push_back(connect_client(s.port));
    ASSERT_TRUE(wait_until([&] { return s.handle.accept_order().size() == count; }));
    const std::vector<unsigned> sessions = s.handle.accept_order();
    for (const std::string burst : {"running", "stopped", "again"}) {
        std::string expected;
        for (int chunk = 0; chunk < 3; ++chunk) {
            const std::string text = burst + numbered(chunk);
            for (unsigned session : sessions)
                s.service->send_parts(session, text.data(), int(text.size()));
            expected += text;
        }
        for (size_t i = 0; i < count; ++i)
            EXPECT_EQ(read_bytes(clients[i], expected.size(), 20000), expected) << burst << " client " << i;
        s.service->stop();
    }
    for (int c : clients)
        close(c);
}

TEST(tcp_send, a_client_that_does_not_read_holds_up_neither_a_burst_nor_its_own_bytes)
{
    // One helper writes a burst of large chunks for eight connections, one of
    // whose clients reads nothing for now: as the helper (its own socket fills
    // first) or as one written for (its write stops part-way, perhaps in its
    // last packet), it leaves the rest to its own thread. The others get the
    // whole burst meanwhile; the stalled client, once it reads, every byte in
    // order.
    struct burst_case {
        size_t stalled;
        int chunks;
        int chunk_bytes;
    };
    for (const burst_case& run : {burst_case{0, 3, 1 << 20}, burst_case{3, 3, 1 << 20}, burst_case{3, 1, 12 << 20}}) {
        const size_t stalled = run.stalled;
        SCOPED_TRACE("stalled client " + std::to_string(stalled) + ", chunks " + std::to_string(run.chunks));
        tcp_timing timing = minute_rounds();
        timing.helpers = 1;
        timing.io_timeout_s = 120;   // the stalled write must outlast the test
        timing.request_timeout_s = 0;  // the clients send no request
        running_service s(recording_handle::mode::record, false, timing);
        ASSERT_TRUE(s.started);
        const size_t count = 8;
        std::vector<int> clients;
        for (size_t i = 0; i < count; ++i) {
            clients.push_back(connect_client(s.port, i == stalled ? 4096 : 0));
            ASSERT_TRUE(wait_until([&] { return s.handle.accept_order().size() == i + 1; }));
        }
        const std::vector<unsigned> sessions = s.handle.accept_order();
        // A first packet each, so that the threads have begun and wait when the
        // burst comes.
        for (unsigned session : sessions)
            s.service->send_parts(session, "hello", 5);
        for (size_t i = 0; i < count; ++i)
            ASSERT_EQ(read_bytes(clients[i], 5, 20000), "hello") << "client " << i;
        std::string expected;
        for (int chunk = 0; chunk < run.chunks; ++chunk) {
            const std::string text = numbered(chunk) + std::string(size_t(run.chunk_bytes), char('a' + chunk));
            s.service->send_many(std::set<unsigned>(sessions.begin(), sessions.end()), text.data(), int(text.size()));
            expected += text;
        }
        for (size_t i = 0; i < count; ++i) {
            if (i == stalled)
                continue;
            const std::string got = read_bytes(clients[i], expected.size(), 30000);
            EXPECT_EQ(got.size(), expected.size()) << "client " << i;
            EXPECT_TRUE(got == expected) << "client " << i;
        }
        const std::string got = read_bytes(clients[stalled], expected.size(), 30000);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
        // Served as before: the next packet reaches every client.
        for (unsigned session : sessions)
            s.service->send_parts(session, "next", 4);
        for (size_t i = 0; i < count; ++i)
            EXPECT_EQ(read_bytes(clients[i], 4, 20000), "next") << "client " << i;
        for (int c : clients)
            close(c);
    }
}
