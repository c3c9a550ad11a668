// Misbehaving clients and a starved process: other connections keep working,
// and no descriptor or thread is left behind.
#include "tcp_test_support.h"

#include "core/tcp_limits.h"
#include "tests/support/unit_process.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <random>

using namespace tcp_test;

namespace {

enum class misbehaviour { garbage, silence, reset_mid_write, leave_while_answered };

// One client that behaves badly in the given way, then disappears.
void misbehave(int port, misbehaviour kind, unsigned seed)
{
    std::mt19937 random(seed);
    int s = connect_client(port);
    if (s < 0)
        return;
    switch (kind) {
    case misbehaviour::garbage: {
        std::string junk(1 + random() % 20000, '\0');
        for (char& c : junk)
            c = static_cast<char>(random());
        send_all(s, junk);
        break;
    }
    case misbehaviour::silence:
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 50));
        break;
    case misbehaviour::reset_mid_write:
    case misbehaviour::leave_while_answered: {
        // A large write that the echo answers; the client resets the connection
        // part-way, without reading (RST through a zero linger time).
        std::string block(200000, 'w');
        send(s, block.data(), block.size() / (kind == misbehaviour::reset_mid_write ? 3 : 1), MSG_NOSIGNAL);
        linger l{1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
    }
    }
    close(s);
}

}  // namespace

TEST(tcp_robustness, bad_clients_disturb_no_one_and_leak_nothing)
{
    running_service s(recording_handle::mode::echo);
    ASSERT_TRUE(s.started);
    int threads = process_threads();
    int descriptors = open_descriptors();
    int tcp_threads = registry_tcp_threads();

    // A well-behaved client talks the whole time and must get every echo right.
    std::atomic<bool> done{false};
    int good_rounds = 0;
    bool good_ok = true;
    std::thread good([&] {
        int g = connect_client(s.port);
        for (int i = 0; !done || i < 20; ++i) {
            std::string line = "good line " + std::to_string(i) + "\n";
            if (!send_all(g, line) || read_bytes(g, line.size()) != line) {
                good_ok = false;
                break;
            }
            ++good_rounds;
        }
        close(g);
    });

    const int per_round = 100;
    const int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::thread> clients;
        for (int i = 0; i < per_round; ++i)
            clients.emplace_back(misbehave, s.port, static_cast<misbehaviour>(i % 4),
                                 static_cast<unsigned>(round * per_round + i));
        for (auto& t : clients)
            t.join();
    }
    done = true;
    good.join();
    EXPECT_TRUE(good_ok);
    EXPECT_GT(good_rounds, 0);

    const int total = rounds * per_round + 1;
    ASSERT_TRUE(wait_until([&] { return s.handle.closes() == total; }, 30000)) << s.handle.closes();
    for (const auto& entry : s.handle.sessions())
        EXPECT_EQ(std::count(entry.second.events.begin(), entry.second.events.end(), "close"), 1);
    // Every connection thread has gone; only the ten most recently ended
    // connections may still hold their (shut down) descriptor.
    EXPECT_TRUE(wait_until([&] { return process_threads() == threads; })) << process_threads() << " vs " << threads;
    EXPECT_EQ(registry_tcp_threads(), tcp_threads);
    EXPECT_LE(open_descriptors(), descriptors + 10);
}

TEST(tcp_robustness, accept_backs_off_while_descriptors_run_out)
{
    // The process's descriptors are not really exhausted here: the sanitizers
    // need descriptors of their own. accept fails as it would.
    static std::atomic<bool> exhausted{true};
    static std::atomic<int> calls{0};
    exhausted = true;
    calls = 0;
    running_service s(recording_handle::mode::echo, false, fast_timing(), [](int sock, sockaddr* a, socklen_t* l,
                                                                             int flags) {
        if (exhausted) {
            ++calls;
            errno = EMFILE;
            return -1;
        }
        return accept4(sock, a, l, flags);
    });
    ASSERT_TRUE(s.started);
    int client = connect_client(s.port);
    ASSERT_GE(client, 0);  // the kernel completes the connection; it waits in the backlog
    ASSERT_TRUE(wait_until([&] { return calls > 0; }));

    // With a back-off of 100 ms, half a second sees a handful of attempts; an
    // immediate retry would make hundreds of thousands.
    int before = calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int attempts = calls - before;
    EXPECT_LE(attempts, 10);
    EXPECT_GE(attempts, 1);
    EXPECT_EQ(s.handle.accept_order().size(), 0u);

    // Once descriptors are free again the waiting connection is served.
    exhausted = false;
    ASSERT_TRUE(send_all(client, "late"));
    EXPECT_EQ(read_bytes(client, 4), "late");
    close(client);
}

TEST(tcp_robustness, a_connection_on_descriptor_zero_is_served)
{
    // As when standard input was closed: accept hands out descriptor 0.
    int saved_input = dup(0);
    running_service s(recording_handle::mode::echo, false, fast_timing(), [](int sock, sockaddr* a, socklen_t* l,
                                                                             int flags) {
        int accepted = accept4(sock, a, l, flags);
        if (accepted > 0) {
            dup2(accepted, 0);
            close(accepted);
            accepted = 0;
        }
        return accepted;
    });
    ASSERT_TRUE(s.started);
    int client = connect_client(s.port);
    ASSERT_TRUE(wait_until([&] { return s.handle.accept_order().size() == 1; }));
    ASSERT_TRUE(send_all(client, "zero"));
    EXPECT_EQ(read_bytes(client, 4), "zero");
    close(client);
    ASSERT_TRUE(wait_until([&] { return s.handle.closes() == 1; }));
    // Descriptor 0 is held by /dev/null now, not by the connection.
    struct stat info{};
    ASSERT_EQ(fstat(0, &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    dup2(saved_input, 0);
    close(saved_input);
}

TEST(tcp_robustness, an_ended_connection_gives_back_its_descriptor_and_its_place_at_once)
{
    // Connections of earlier tests are gone once their threads have ended.
    ASSERT_TRUE(wait_until([] { return tcp_counts().open == 0; }));
    running_service s(recording_handle::mode::echo);
    ASSERT_TRUE(s.started);
    const int descriptors = open_descriptors();
    for (int ended = 1; ended <= 14; ++ended) {
        int c = connect_client(s.port);
        ASSERT_TRUE(send_all(c, "x"));
        ASSERT_EQ(read_bytes(c, 1), "x");
        EXPECT_EQ(tcp_counts().open, 1);
        close(c);
        ASSERT_TRUE(wait_until([&] { return s.handle.closes() == ended; }));
        EXPECT_TRUE(wait_until([&] { return open_descriptors() == descriptors && tcp_counts().open == 0; }))
            << ended << " ended: " << open_descriptors() << " descriptors, " << descriptors << " before, "
            << tcp_counts().open << " counted";
    }
}

TEST(tcp_robustness, a_connection_waiting_too_long_for_a_request_is_closed)
{
    tcp_timing timing = fast_timing();
    timing.request_timeout_s = 1;
    running_service s(recording_handle::mode::echo, false, timing);
    ASSERT_TRUE(s.started);
    // The application has taken a whole request from this one: it no longer waits.
    int served = connect_client(s.port);
    ASSERT_GE(served, 0);
    ASSERT_TRUE(wait_until([&] { return s.handle.accept_order().size() == 1; }));
    s.service->set_waiting_for_request(s.handle.accept_order()[0], false);

    int silent = connect_client(s.port);
    ASSERT_GE(silent, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(sees_end(silent, 30000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    close(silent);
    // Older than the silent one's deadline, and still served.
    ASSERT_TRUE(send_all(served, "still here"));
    EXPECT_EQ(read_bytes(served, 10), "still here");
    close(served);
}

namespace {

// The application as a web server on a busy unit: a chunk "SLOW" keeps the dispatch
// thread for longer than the wait for a request head (a setter saving the settings),
// and a whole request head ends the connection's wait, as the HTTP session does.
class slow_handle : public tcp_handle {
public:
    slow_handle(accept_service& service, recording_handle& inner) : service_(service), inner_(inner) {}
    void on_accept(unsigned session, int port) override { inner_.on_accept(session, port); }
    void on_close(unsigned session) override { inner_.on_close(session); }
    void on_receive(unsigned session, orla::shared_buffer* packet) override
    {
        const std::string bytes(reinterpret_cast<const char*>(packet->buf->data), packet->buf->size);
        if (bytes == "SLOW")
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        if (bytes.find("\r\n\r\n") != std::string::npos)
            service_.set_waiting_for_request(session, false);
        inner_.on_receive(session, packet);
    }

private:
    accept_service& service_;
    recording_handle& inner_;
};

}  // namespace

TEST(tcp_robustness, a_request_queued_behind_slow_work_is_answered_not_closed_as_missing)
{
    tcp_timing timing = fast_timing();
    timing.request_timeout_s = 1;
    running_service s(recording_handle::mode::echo, false, timing);
    ASSERT_TRUE(s.started);
    slow_handle slow(*s.service, s.handle);
    s.service->set_handler(&slow);
    int busy = connect_client(s.port);
    ASSERT_GE(busy, 0);
    int client = connect_client(s.port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(wait_until([&] { return s.handle.accept_order().size() == 2; }));
    // The request comes whole within its second, but waits in the queue behind the
    // slow chunk for longer than that.
    ASSERT_TRUE(send_all(busy, "SLOW"));
    const std::string request = "GET /set_sys?x=1 HTTP/1.1\r\nHost: unit\r\n\r\n";
    ASSERT_TRUE(send_all(client, request));
    EXPECT_EQ(read_bytes(client, request.size()), request);
    close(client);
    close(busy);
}

TEST(tcp_robustness, the_connection_bound_follows_the_descriptor_limit)
{
    const std::pair<long, int> cases[] = {
        {1 << 20, tcp_max_connections}, {1024, 384}, {384, 64}, {300, 22}, {256, tcp_min_connections}, {0, tcp_min_connections},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tcp_connection_limit_for(c.first), c.second) << c.first;
}

TEST(tcp_robustness, viewers_keep_a_part_of_the_bound_free_for_requests)
{
    const std::pair<int, int> cases[] = {{8, 4}, {16, 12}, {64, 48}, {100, 84}, {384, 368}, {0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(tcp_viewer_limit_for(c.first), c.second) << c.first;

    ASSERT_TRUE(wait_until([] { return tcp_counts().open == 0; }));
    unit_support::descriptor_limit low(256);  // a bound of tcp_min_connections
    ASSERT_EQ(tcp_connection_limit(), tcp_min_connections);
    const int viewers = tcp_viewer_limit();
    running_service s(recording_handle::mode::echo);
    ASSERT_TRUE(s.started);
    std::vector<int> clients;
    for (int i = 0; i <= viewers; ++i)
        clients.push_back(connect_client(s.port));
    ASSERT_TRUE(wait_until([&] { return s.handle.open_connections() == viewers + 1; }));
    const std::vector<unsigned> sessions = s.handle.accept_order();
    for (int i = 0; i < viewers; ++i)
        EXPECT_TRUE(s.service->admit_viewer(sessions[size_t(i)])) << i;
    EXPECT_TRUE(s.service->admit_viewer(sessions[0])) << "a viewer already counted is admitted again";
    EXPECT_FALSE(s.service->admit_viewer(sessions[size_t(viewers)])) << "one viewer over the share";
    EXPECT_EQ(tcp_counts().viewers, viewers);
    // The room kept for requests still serves them.
    ASSERT_TRUE(send_all(clients.back(), "request"));
    EXPECT_EQ(read_bytes(clients.back(), 7), "request");

    // A viewer that leaves gives its place back once its descriptor is closed.
    close(clients[0]);
    ASSERT_TRUE(wait_until([&] { return tcp_counts().viewers == viewers - 1; }));
    EXPECT_TRUE(s.service->admit_viewer(sessions[size_t(viewers)]));
    for (int c : clients)
        close(c);
    EXPECT_TRUE(wait_until([&] { return tcp_counts().open == 0 && tcp_counts().viewers == 0; }));
}

TEST(tcp_robustness, a_reconnect_flood_never_takes_the_connections_past_the_bound)
{
    ASSERT_TRUE(wait_until([] { return tcp_counts().open == 0; }));
    unit_support::descriptor_limit low(256);  // a bound of tcp_min_connections
    const int bound = tcp_connection_limit();
    running_service s(recording_handle::mode::echo);
    ASSERT_TRUE(s.started);
    const int descriptors = open_descriptors();
    // The counts watched from the side for the whole flood.
    std::atomic<bool> watching{true};
    std::atomic<int> most_open{0}, most_descriptors{0};
    std::thread watcher([&] {
        while (watching) {
            most_open = std::max(most_open.load(), tcp_counts().open.load());
            most_descriptors = std::max(most_descriptors.load(), open_descriptors());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Idle clients, each opened again as soon as the service closed it, and among
    // them clients with a request: those are served, idle ones make room.
    std::vector<int> idle;
    for (int i = 0; i < bound; ++i)
        idle.push_back(connect_client(s.port));
    int served = 0;
    for (int round = 0; round < 40; ++round) {
        for (int& c : idle) {
            if (sees_end(c, 0)) {
                close(c);
                c = connect_client(s.port);
            }
        }
        for (int i = 0; i < 3; ++i)
            idle.push_back(connect_client(s.port));
        int request = connect_client(s.port);
        if (send_all(request, "ping") && read_bytes(request, 4) == "ping")
            ++served;
        close(request);
    }
    watching = false;
    watcher.join();
    EXPECT_EQ(served, 40);
    EXPECT_LE(most_open.load(), bound);
    // Two descriptors a connection (socket and wake-up), and the one being
    // accepted; the clients' own ends are this process's too.
    EXPECT_LE(most_descriptors.load(), descriptors + 2 * bound + 1 + int(idle.size()) + 1);
    for (int c : idle)
        close(c);
    EXPECT_TRUE(wait_until([&] { return tcp_counts().open == 0; }));
}
