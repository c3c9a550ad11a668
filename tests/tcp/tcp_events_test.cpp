// Accepts, received data and closes reach the application in order, on the
// right ports, with shared session ids and the thread names the unit reports.
#include "tcp_test_support.h"
#include "tests/support/unit_process.h"

#include <cstdio>
#include <random>
#include <sstream>

using namespace tcp_test;

namespace {

// Runs the accept service inside the test process, connects clients over loopback and compares
// what they read with what the recording handler logged for each session. Events arrive on the
// service's threads while the test thread drives the clients, so a test waits for the expected
// closes or accepts before it reads the log. Thread, descriptor and session id checks look at
// state shared by the whole process, so they compare against a count taken earlier or wait for it
// to settle.
const uint32_t loopback = 0x7f000001u;


}  // namespace

TEST(tcp_events, each_session_sees_accept_then_its_data_then_one_close)
{
    running_service s;
    ASSERT_TRUE(s.started);
    // The fixed seed gives the same piece sizes on every run.
    std::mt19937 random(7);
    const int clients = 20;
    std::vector<std::string> sent(clients);
    std::vector<int> socks;
    for (int c = 0; c < clients; ++c) {
        int sock = connect_client(s.port);
        ASSERT_GE(sock, 0);
        socks.push_back(sock);
        for (int i = 0; i < 200; ++i)
            sent[c] += "client " + std::to_string(c) + " line " + std::to_string(i) + "\n";
    }
    // Interleave the clients' writes in random pieces; each echo must come back whole.
    std::vector<size_t> at(clients, 0);
    for (bool more = true; more;) {
        more = false;
        for (int c = 0; c < clients; ++c) {
            // A piece is 1 to 700 bytes, cut to what is left, so it is 0 only once this client's
            // text is all sent. The outer loop ends after a pass in which no client had anything
            // left.
            size_t piece = std::min<size_t>(sent[c].size() - at[c], 1 + random() % 700);
            if (piece == 0)
                continue;
            // Nothing is read until all is written. Each client sends under 4 KB, little enough
            // for the echoes to wait in the socket buffers.
            ASSERT_TRUE(send_all(socks[c], sent[c].substr(at[c], piece)));
            at[c] += piece;
            more = true;
        }
    }
    for (int c = 0; c < clients; ++c) {
        EXPECT_EQ(read_bytes(socks[c], sent[c].size()), sent[c]) << "client " << c;
        close(socks[c]);
    }
    // The close events come from the service's side some time after close() here; reading the log
    // sooner could miss them.
    ASSERT_TRUE(wait_until([&] { return s.handle.closes() == clients; }));

    auto sessions = s.handle.sessions();
    ASSERT_EQ(sessions.size(), static_cast<size_t>(clients));
    std::set<std::string> data_seen;
    for (const auto& entry : sessions) {
        const session_log& log = entry.second;
        // One accept, at least one data event and one close. The number of data events is left
        // open, because TCP may join or split the pieces.
        ASSERT_GE(log.events.size(), 3u);
        EXPECT_EQ(log.events.front(), "accept:" + std::to_string(s.port));
        EXPECT_EQ(log.events.back(), "close");
        for (size_t i = 1; i + 1 < log.events.size(); ++i)
            EXPECT_EQ(log.events[i], "data");
        EXPECT_EQ(log.peer, loopback);
        EXPECT_EQ(log.local, loopback);
        // Sessions are not matched to clients by number. Each text contains its client's number,
        // so comparing the two sets shows that no session mixed or lost data.
        data_seen.insert(log.data);
    }
    EXPECT_EQ(data_seen, std::set<std::string>(sent.begin(), sent.end()));
}

TEST(tcp_events, a_reply_sent_from_on_accept_always_arrives_first)
{
    running_service s(recording_handle::mode::greet);
    ASSERT_TRUE(s.started);
    // The client sends at once after connecting, so its data can be there before on_accept has
    // run. Repeating gives a wrong order many chances to show; the 10 bytes are "hello\n" (6) and
    // "ping" (4).
    for (int i = 0; i < 100; ++i) {
        int c = connect_client(s.port);
        ASSERT_TRUE(send_all(c, "ping"));
        EXPECT_EQ(read_bytes(c, 10), "hello\nping") << "connection " << i;
        close(c);
    }
}

TEST(tcp_events, python_client_gets_pipelined_and_split_lines_back_intact)
{
    running_service s;
    ASSERT_TRUE(s.started);
    // The client writes many lines in one go, then one line a byte at a time,
    // then a large block, and checks that the echo is exactly what it sent.
    std::string script = R"PY(
import socket, sys
port = int(sys.argv[1])
c = socket.create_connection(("127.0.0.1", port))
pipelined = b"".join(b"request %d\n" % i for i in range(500))
split = b"one line sent byte by byte\n"
block = bytes(range(256)) * 400
c.sendall(pipelined)
for b in split:
    c.send(bytes([b]))
c.sendall(block)
want = pipelined + split + block
got = b""
while len(got) < len(want):
    chunk = c.recv(65536)
    if not chunk:
        break
    got += chunk
c.close()
print("OK" if got == want else "MISMATCH %d of %d" % (len(got), len(want)))
)PY";
    std::string path = testing::TempDir() + "tcp_echo_client.py";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(script.c_str(), f);
    fclose(f);
    EXPECT_EQ(unit_support::shell_output("/usr/bin/python3 " + path + " " + std::to_string(s.port)), "OK\n");
    ASSERT_TRUE(wait_until([&] { return s.handle.closes() == 1; }));
    auto sessions = s.handle.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const session_log& log = sessions.begin()->second;
    // 10 lines of 10 bytes, 90 of 11 and 400 of 12 make 5890; the split line has 26 characters and
    // a newline; the block is 256 * 400 bytes and holds every byte value, zero included.
    EXPECT_EQ(log.data.size(), 5890u + 27u + 102400u);  // the three parts the script sent
    EXPECT_EQ(log.data.rfind("request 0\n", 0), 0u);
    EXPECT_EQ(log.events.back(), "close");
    unlink(path.c_str());
}

TEST(tcp_events, curl_clients_two_hundred_at_once)
{
    running_service s(recording_handle::mode::http);
    ASSERT_TRUE(s.started);
    const int clients = 200;
    // No request is answered before all 200 connections are open together.
    s.handle.hold_answers_until_open(clients);
    // curl expands the bracketed range into 200 URLs and prints one status and size line per
    // transfer. The time limit ends the run if the held answers are never released.
    std::string out = unit_support::shell_output("curl -s -Z --parallel-immediate --parallel-max " + std::to_string(clients) +
                                  " --max-time 60 -o /dev/null -w '%{http_code} %{size_download}\\n' "
                                  "'http://127.0.0.1:" + std::to_string(s.port) + "/[1000-1199]'");
    int ok = 0;
    std::istringstream lines(out);
    std::string code;
    int size;
    while (lines >> code >> size)
        ok += code == "200" && size == 5;  // the body is the path: "/1xyz"
    EXPECT_EQ(ok, clients) << out;
    EXPECT_GE(s.handle.most_open(), clients);
    ASSERT_TRUE(wait_until([&] { return s.handle.closes() == clients; }));
    for (const auto& entry : s.handle.sessions()) {
        EXPECT_EQ(entry.second.events.front(), "accept:" + std::to_string(s.port));
        EXPECT_EQ(entry.second.events.back(), "close");
    }
}

TEST(tcp_events, two_ports_name_their_threads_and_report_their_port)
{
    // The registry covers the whole process, so the test checks the change from this count, not an
    // absolute number.
    int tcp_before = registry_tcp_threads();
    running_service s(recording_handle::mode::echo, true);
    ASSERT_TRUE(s.started);
    // The threads name themselves as they begin.
    EXPECT_TRUE(wait_until([&] { return has_thread("accept0_" + std::to_string(s.port)); }));
    EXPECT_TRUE(wait_until([&] { return has_thread("accept1_" + std::to_string(s.second_port)); }));
    EXPECT_TRUE(wait_until([&] { return has_thread("mt2st_" + std::to_string(s.port)); }));
    std::string listed = "<name>accept1_" + std::to_string(s.second_port) + "</name>";
    EXPECT_TRUE(wait_until([&] { return thread_report_xml().find(listed) != std::string::npos; }));

    int a = connect_client(s.port);
    int b = connect_client(s.second_port);
    ASSERT_TRUE(send_all(a, "a") && send_all(b, "b"));
    EXPECT_EQ(read_bytes(a, 1), "a");
    EXPECT_EQ(read_bytes(b, 1), "b");
    // One connection thread per client, named after the peer 127.0.0.1.
    EXPECT_EQ(registry_tcp_threads(), tcp_before + 2);
    // The number is the peer address in decimal, the same value as loopback above.
    EXPECT_NE(thread_report_xml().find("<name>tcp_2130706433</name>"), std::string::npos);
    // Threads of an earlier test's connections may still be on their way out.
    EXPECT_TRUE(wait_until([&] {
        int named = 0;
        for (const auto& t : thread_names())
            named += t.second == "tcp_2130706433";
        return named == 2;
    }));

    close(a);
    close(b);
    ASSERT_TRUE(wait_until([&] { return s.handle.closes() == 2; }));
    // A connection's close event may be logged before its thread has left the registry, hence a
    // second wait.
    ASSERT_TRUE(wait_until([&] { return registry_tcp_threads() == tcp_before; }));
    std::multiset<std::string> accepts;
    for (const auto& entry : s.handle.sessions())
        accepts.insert(entry.second.events.front());
    EXPECT_EQ(accepts, (std::multiset<std::string>{"accept:" + std::to_string(s.port),
                                                   "accept:" + std::to_string(s.second_port)}));
}

TEST(tcp_events, without_second_port_there_is_one_accept_thread)
{
    running_service s;
    ASSERT_TRUE(s.started);
    // Without this wait the check below could pass just because no thread had named itself yet.
    ASSERT_TRUE(wait_until([&] { return has_thread("mt2st_" + std::to_string(s.port)); }));
    for (const auto& t : thread_names())
        EXPECT_NE(t.second.rfind("accept1_", 0), 0u) << t.second;
    int c = connect_client(s.port);
    ASSERT_TRUE(wait_until([&] { return s.handle.accept_order().size() == 1; }));
    EXPECT_EQ(s.handle.sessions().begin()->second.events.front(), "accept:" + std::to_string(s.port));
    close(c);
}

TEST(tcp_events, session_ids_come_from_one_sequence_for_all_services)
{
    running_service one, two;
    ASSERT_TRUE(one.started && two.started);
    std::vector<unsigned> ids;
    std::vector<int> socks;
    for (int i = 0; i < 6; ++i) {
        running_service& s = i % 2 ? two : one;
        socks.push_back(connect_client(s.port));
        // One connection at a time, so the ids are drawn in this order.
        ASSERT_TRUE(wait_until([&] { return s.handle.accept_order().size() == static_cast<size_t>(i / 2 + 1); }));
        ids.push_back(s.handle.accept_order().back());
    }
    // Only a lower bound, since earlier tests in the same process may have drawn ids already.
    EXPECT_GE(ids[0], 100u);
    EXPECT_EQ(ids[0] % 2, 0u);
    for (size_t i = 1; i < ids.size(); ++i)
        EXPECT_EQ(ids[i], ids[i - 1] + 2);
    for (int sock : socks)
        close(sock);
}

TEST(tcp_events, session_ids_are_even_from_100)
{
    unsigned first = next_session_id();
    EXPECT_GE(first, 100u);
    EXPECT_EQ(first % 2, 0u);
    // Each call draws an id, so the two are neighbours only if no connection is accepted in
    // between.
    EXPECT_EQ(next_session_id(), first + 2);
}

TEST(tcp_events, a_port_in_use_fails_start_and_starts_no_thread)
{
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The zeroed address asks for port 0, so the kernel picks a free one; getsockname below tells
    // which.
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t len = sizeof a;
    getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
    int busy_port = ntohs(a.sin_port);

    accept_service* service = new_accept_service();
    recording_handle handle(*service, recording_handle::mode::echo);
    service->set_handler(&handle);
    // Both counts are taken once the service and handler exist, so a difference later comes from
    // start alone.
    int threads = process_threads();
    int descriptors = open_descriptors();
    int free = free_port();
    struct {
        int first, second;
    } cases[] = {{busy_port, 0}, {busy_port, free}, {free, busy_port}};
    // In the last case the first port can be opened before the second fails, so start must give
    // that listener back.
    for (const auto& c : cases) {
        EXPECT_FALSE(service->start(c.first, c.second)) << c.first << "," << c.second;
        EXPECT_EQ(process_threads(), threads);
        EXPECT_EQ(open_descriptors(), descriptors);  // no listener left holding a port
        for (const auto& t : thread_names()) {
            EXPECT_NE(t.second.rfind("accept", 0), 0u) << t.second;
            EXPECT_NE(t.second.rfind("mt2st_", 0), 0u) << t.second;
        }
    }
    // The same service starts once the ports are free.
    close(busy);
    ASSERT_TRUE(service->start(busy_port, free));
    int c = connect_client(busy_port);
    ASSERT_TRUE(send_all(c, "x"));
    EXPECT_EQ(read_bytes(c, 1), "x");
    // A free port is passed so that a port in use cannot be the reason for the refusal.
    EXPECT_FALSE(service->start(free_port(), 0));  // already running
    close(c);
    delete service;
}

TEST(tcp_events, stop_ends_the_service_threads_and_closes_the_listener)
{
    running_service s;
    ASSERT_TRUE(s.started);
    int c = connect_client(s.port);
    ASSERT_TRUE(send_all(c, "x"));
    // The echo shows the connection was accepted and being served before stop is called.
    EXPECT_EQ(read_bytes(c, 1), "x");
    s.service->stop();
    ASSERT_TRUE(wait_until([&] {
        return !has_thread("accept0_" + std::to_string(s.port)) && !has_thread("mt2st_" + std::to_string(s.port));
    }));
    // Nothing listens on the port any more; the open connection was left alone.
    EXPECT_EQ(connect_client(s.port), -1);
    EXPECT_TRUE(send_all(c, "y"));
    close(c);
}
