// The whole unit in the sandbox against clients that hold connections without
// finishing a request: hundreds of half-open clients trickling header lines, idle
// sockets under a low descriptor limit. Meanwhile a normal client logs in, reads
// /get_sys and plays /0.ts; every half-open connection is closed once the request
// head time limit has passed, and the unit's threads stay bounded. Under the lowest
// limit, live viewers take only their share of the connection bound and idle
// clients reconnecting as fast as the unit closes them neither lock the logged-in
// user out nor push the unit's descriptors near the limit.
#include <gtest/gtest.h>

#include "core/tcp_limits.h"
#include "core/tcp_timing.h"
#include "tests/support/unit_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using unit_support::count_entries;
using unit_support::descriptor_limit;
using unit_support::run_command;

// Small pictures keep the simulated encoders cheap; stream 0 is H.264.
const char* settings = "html_password:s3cr3t\n"
                       "g0_vi_cap_width:320\ng0_vi_cap_height:180\n"
                       "g1_vi_cap_width:160\ng1_vi_cap_height:90\n"
                       "g2_vi_cap_width:160\ng2_vi_cap_height:90\n"
                       "g3_vi_cap_width:160\ng3_vi_cap_height:90\n";
const char* inputs = "320x180@30,160x90@5,160x90@5,160x90@5";

const char* half_head = "GET /get_sys HTTP/1.1\r\nHost: unit\r\n";

// A client that opens its connection without waiting (a full backlog must not
// stall it) and sends half a request head once connected.
struct half_open_client {
    int fd = -1;
    bool head_sent = false;
    bool closed = false;

    void open(int port, bool send_head)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        head_sent = !send_head;
        closed = false;
    }
    // Sends what is still owed; notices the server's end (a refusal's bytes are read
    // and dropped).
    void poll_once(const char* trickle)
    {
        if (closed)
            return;
        char buf[1024];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
            closed = true;
            return;
        }
        if (!head_sent)
            head_sent = send(fd, half_head, strlen(half_head), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
        else if (trickle)
            send(fd, trickle, strlen(trickle), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    void close_now()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// A crowd of hostile clients on one thread. With reconnect set, a client whose
// connection the unit closed opens a new one, so the pressure never lets up.
class hostile_crowd {
public:
    hostile_crowd(int port, int count, bool send_head, bool reconnect)
        : port_(port), send_head_(send_head), reconnect_(reconnect), clients_(size_t(count))
    {
        for (auto& c : clients_)
            c.open(port_, send_head_);
        thread_ = std::thread([this] { run(); });
    }
    ~hostile_crowd()
    {
        stop_ = true;
        thread_.join();
        for (auto& c : clients_)
            c.close_now();
    }
    int closed()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& c : clients_)
            n += c.closed;
        return n;
    }
    int reconnects() const { return reconnects_; }

private:
    void run()
    {
        // The crowd's own pace: a header line to every client and new connections
        // for the closed ones about once a second.
        for (int round = 0; !stop_; ++round) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (auto& c : clients_) {
                    c.poll_once(send_head_ && round % 10 == 0 ? "X-Trickle: 1\r\n" : nullptr);
                    if (c.closed && reconnect_ && round % 10 == 0) {
                        c.close_now();
                        c.open(port_, send_head_);
                        ++reconnects_;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    const int port_;
    const bool send_head_, reconnect_;
    std::mutex mutex_;
    std::vector<half_open_client> clients_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reconnects_{0};
    std::thread thread_;
};

int status_of(const std::string& path)
{
    auto r = run_command({"curl", "-s", "-o", "/dev/null", "-m", "60", "-w", "%{http_code}", "--digest", "-u",
                          "admin:s3cr3t", "http://127.0.0.1" + path});
    return atoi(r.output.c_str());
}

// What a normal client needs: the page after logging in, the settings view and
// the live picture.
void normal_client_is_served(unit_support::unit_process& unit)
{
    EXPECT_EQ(status_of("/"), 200) << unit.output();
    auto sys = run_command({"curl", "-s", "-m", "60", "--digest", "-u", "admin:s3cr3t", "http://127.0.0.1/get_sys"});
    EXPECT_NE(sys.output.find("<?xml"), std::string::npos) << sys.output;
    // A long probe: on a loaded machine the first key frame may come late.
    auto probe = run_command({"timeout", "90", "ffprobe", "-v", "error", "-analyzeduration", "20000000",
                              "-probesize", "20000000", "-show_entries", "stream=codec_name,width,height", "-of",
                              "csv=p=0", "http://127.0.0.1/0.ts"});
    EXPECT_NE(probe.output.find("h264,320,180"), std::string::npos) << probe.output;
}

TEST(hostile_clients_unit, half_open_clients_neither_lock_out_a_normal_client_nor_stay)
{
    setenv("ENCODERD_SIM_INPUTS", inputs, 1);
    unit_support::unit_process unit(settings);
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    const std::string tasks = "/proc/" + std::to_string(unit.pid()) + "/task";
    const int threads_before = count_entries(tasks);

    {
        // 500 trickling clients, more than the unit keeps at once, each replaced as
        // soon as the unit closes it.
        hostile_crowd crowd(80, 500, true, true);
        ASSERT_TRUE(unit_support::wait_until([&] { return crowd.reconnects() > 0; }, 120000))
            << "the unit closes waiting connections to make room";
        normal_client_is_served(unit);
        // One thread per connection, within the bound.
        EXPECT_LE(count_entries(tasks), threads_before + tcp_max_connections + 50);
        EXPECT_TRUE(unit.running());
    }

    // Fewer than the bound: none needs to make room, each is closed for waiting too
    // long although it keeps sending header lines.
    hostile_crowd trickling(80, 40, true, false);
    const auto opened = std::chrono::steady_clock::now();
    EXPECT_TRUE(unit_support::wait_until([&] { return trickling.closed() == 40; }, 60000, 200))
        << trickling.closed() << " of 40 closed";
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - opened);
    EXPECT_GE(took.count(), tcp_request_timeout_s - 1);
    EXPECT_NE(unit.output().find("no request within 15 s, closing"), std::string::npos);
    normal_client_is_served(unit);
    unit.stop();
}

TEST(hostile_clients_unit, a_low_descriptor_limit_still_leaves_room_for_a_normal_client)
{
    setenv("ENCODERD_SIM_INPUTS", inputs, 1);
    unit_support::unit_process unit(settings);
    {
        // (384 - 256) / 2 = 64 connections for the unit.
        descriptor_limit low(384);
        ASSERT_TRUE(unit.start());
    }
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    const std::string tasks = "/proc/" + std::to_string(unit.pid()) + "/task";
    const int threads_before = count_entries(tasks);
    {
        // Idle sockets that never send a byte, five times the unit's bound.
        hostile_crowd idle(80, 320, false, true);
        ASSERT_TRUE(unit_support::wait_until([&] { return idle.reconnects() > 0; }, 120000));
        normal_client_is_served(unit);
        EXPECT_TRUE(unit.running());
        EXPECT_LE(count_entries(tasks), threads_before + 64 + 50);
    }
    EXPECT_NE(unit.output().find("waiting for a request closed for new ones"), std::string::npos);
    unit.stop();
}

TEST(hostile_clients_unit, a_descriptor_limit_lowered_on_the_running_unit_moves_its_connection_bound)
{
    setenv("ENCODERD_SIM_INPUTS", inputs, 1);
    unit_support::unit_process unit(settings);
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    normal_client_is_served(unit);
    const std::string fds = "/proc/" + std::to_string(unit.pid()) + "/fd";
    const int fds_before = count_entries(fds);

    // The limit lowered from outside while the unit runs, as prlimit does.
    const rlim_t lowered = 512;
    rlimit old{};
    ASSERT_EQ(prlimit(unit.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    ASSERT_GT(old.rlim_cur, lowered) << "the test needs a descriptor limit above " << lowered;
    rlimit lower = old;
    lower.rlim_cur = lowered;
    ASSERT_EQ(prlimit(unit.pid(), RLIMIT_NOFILE, &lower, nullptr), 0);
    const int bound = tcp_connection_limit_for(long(lowered));

    int most = fds_before;
    {
        // Idle sockets that never send a byte, more than the old bound allowed.
        hostile_crowd idle(80, 600, false, true);
        ASSERT_TRUE(unit_support::wait_until(
            [&] {
                most = std::max(most, count_entries(fds));
                return idle.reconnects() > 0;
            },
            120000));
        normal_client_is_served(unit);
        most = std::max(most, count_entries(fds));
        EXPECT_TRUE(unit.running());
    }
    // Two descriptors a connection within the bound that the new limit gives, and
    // a margin for the normal client's stream: never near the limit itself.
    EXPECT_LE(most, fds_before + 2 * bound + 40) << "descriptors before " << fds_before;
    EXPECT_LT(most, int(lowered) - 16);
    EXPECT_NE(unit.output().find("waiting for a request closed for new ones"), std::string::npos);
    // The connections end and their descriptors are given back.
    EXPECT_TRUE(unit_support::wait_until([&] { return count_entries(fds) <= fds_before + 20; }, 120000, 200))
        << count_entries(fds) << " descriptors, " << fds_before << " before";
    unit.stop();
}

// The lowest descriptor limit the unit is tried under: its connection bound is
// tcp_min_connections, and the unit's own descriptors leave little room.
const rlim_t lowest_limit = 256;

int connect_unit(bool blocking)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// The status line of the reply to a request sent on a new connection; the
// connection stays open (a viewer's stream follows its head).
std::string status_line(int fd, const std::string& request)
{
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        return "send failed";
    std::string got;
    char c;
    while (got.size() < 200 && got.find("\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1 || recv(fd, &c, 1, 0) != 1)
            break;
        got += c;
    }
    return got.substr(0, got.find("\r\n"));
}

// Reads and drops what the viewers receive, so that they keep up with their streams.
class viewer_drain {
public:
    explicit viewer_drain(std::vector<int> fds) : fds_(std::move(fds)), thread_([this] { run(); }) {}
    ~viewer_drain()
    {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            close(fd);
    }
    long long bytes() const { return bytes_; }

private:
    void run()
    {
        std::vector<pollfd> p;
        for (int fd : fds_)
            p.push_back(pollfd{fd, POLLIN, 0});
        char buf[65536];
        while (!stop_) {
            if (poll(p.data(), p.size(), 50) <= 0)
                continue;
            for (auto& e : p) {
                if (!(e.revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = recv(e.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0)
                    bytes_ += n;
                else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                    e.fd = -1;  // ended: no longer watched
            }
        }
    }
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> bytes_{0};
    std::thread thread_;
};

// Idle clients that never send a byte, each opened again as soon as the unit has
// closed it.
class reconnect_flood {
public:
    explicit reconnect_flood(int count) : fds_(size_t(count))
    {
        for (int& fd : fds_)
            fd = connect_unit(false);
        thread_ = std::thread([this] { run(); });
    }
    ~reconnect_flood()
    {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            close(fd);
    }
    int reconnects() const { return reconnects_; }

private:
    void run()
    {
        char buf[1024];
        while (!stop_) {
            std::vector<pollfd> p;
            for (int fd : fds_)
                p.push_back(pollfd{fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 10) <= 0)
                continue;
            for (size_t i = 0; i < p.size(); ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n;
                while ((n = recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                }
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    close(fds_[i]);
                    fds_[i] = connect_unit(false);
                    ++reconnects_;
                }
            }
        }
    }
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reconnects_{0};
    std::thread thread_;
};

// How many of count status requests were answered 200; what the others saw goes
// to missed (curl's exit code, its error and the status).
int status_answers(int count, std::string& missed)
{
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        auto r = run_command({"curl", "-sS", "-o", "/dev/null", "-m", "60", "-w", "%{http_code}", "--digest", "-u",
                              "admin:s3cr3t", "http://127.0.0.1/get_status"});
        if (atoi(r.output.c_str()) == 200 && r.status == 0)
            ++answered;
        else
            missed += "\n  curl exit " + std::to_string(r.status) + ": " + r.output;
    }
    return answered;
}

// The connections the web server refused at its bound, from its reports.
unsigned refused_connections(const std::string& output)
{
    const std::string report = "accept service(80): at ";
    unsigned total = 0;
    for (size_t at = output.find(report); at != std::string::npos; at = output.find(report, at + 1)) {
        unsigned refused = 0;
        if (sscanf(output.c_str() + at + report.size(), "%*d connections, %u refused", &refused) == 1)
            total += refused;
    }
    return total;
}

TEST(hostile_clients_unit, viewers_and_a_reconnect_flood_never_lock_the_logged_in_user_out)
{
    setenv("ENCODERD_SIM_INPUTS", inputs, 1);
    unit_support::unit_process unit(settings);
    {
        // The limit the unit inherits, as ulimit -n would set it: a bound of
        // tcp_min_connections.
        descriptor_limit low(lowest_limit);
        ASSERT_TRUE(unit.start());
    }
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    const int bound = tcp_connection_limit_for(long(lowest_limit));
    const int viewers = tcp_viewer_limit_for(bound);
    ASSERT_LT(viewers, bound);
    const std::string fds = "/proc/" + std::to_string(unit.pid()) + "/fd";

    // More viewers than the bound ask for the stream, one after the other: those
    // past the viewers' share are answered 503 and the rest of the bound stays free.
    std::vector<int> streaming;
    int refused = 0;
    for (int i = 0; i < bound + 2; ++i) {
        const int fd = connect_unit(true);
        const std::string status = status_line(fd, "GET /0.ts HTTP/1.1\r\nHost: unit\r\n\r\n");
        if (status == "HTTP/1.1 200 OK") {
            streaming.push_back(fd);
        } else {
            EXPECT_EQ(status, "HTTP/1.1 503 Service Unavailable") << "viewer " << i;
            ++refused;
            close(fd);
        }
    }
    EXPECT_EQ(int(streaming.size()), viewers);
    EXPECT_EQ(refused, bound + 2 - viewers);
    // HEAD answers as GET would, and takes no viewer's place.
    const int head = connect_unit(true);
    EXPECT_EQ(status_line(head, "HEAD /0.ts HTTP/1.1\r\nHost: unit\r\n\r\n"), "HTTP/1.1 503 Service Unavailable");
    close(head);
    viewer_drain drain(streaming);
    std::string missed;
    EXPECT_EQ(status_answers(10, missed), 10) << "with the viewers' share taken" << missed;

    int most = 0;
    {
        reconnect_flood flood(bound * 8);
        ASSERT_TRUE(unit_support::wait_until(
            [&] {
                most = std::max(most, count_entries(fds));
                return flood.reconnects() > 4 * bound;
            },
            120000, 5))
            << "the unit closes idle connections to make room";
        std::atomic<bool> watching{true};
        std::thread watcher([&] {
            while (watching) {
                most = std::max(most, count_entries(fds));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        missed.clear();
        EXPECT_EQ(status_answers(20, missed), 20)
            << "with the viewers' share taken and idle clients reconnecting" << missed;
        watching = false;
        watcher.join();
        EXPECT_GT(flood.reconnects(), 4 * bound);
    }
    // Idle clients always wait to be closed, so a newcomer is never refused: it
    // waits for the room it made however long the closed connection takes to end
    // (a refused one could as well have been the logged-in user).
    EXPECT_EQ(refused_connections(unit.output()), 0u);
    EXPECT_LT(most, int(lowest_limit) - 16) << "descriptors of the unit at most";
    EXPECT_GT(drain.bytes(), 0) << "the viewers kept receiving their stream";
    EXPECT_TRUE(unit.running());
    EXPECT_NE(unit.output().find("live viewers refused"), std::string::npos);
    unit.stop();
}

}  // namespace
