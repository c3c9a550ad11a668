// Test support for the TCP service framework: a recording tcp_handle that can echo
// or answer HTTP requests, loopback client helpers, and counts of the process's
// descriptors and threads.
#pragma once

#include "core/settings.h"
#include "core/tcp_service.h"
#include "core/thread_registry.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tcp_test {

// Short timings, so that quiet connections and close-after-send end quickly.
inline tcp_timing fast_timing()
{
    tcp_timing t;
    t.quiet_sleep_ms = 5;
    t.slow_poll_ms = 20;
    t.fast_rounds = 3;
    t.close_after_send_rounds = 10;
    t.accept_backoff_ms = 100;
    return t;
}

// Waits until pred() holds; false when it still does not after the time limit.
inline bool wait_until(const std::function<bool()>& pred, int limit_ms = 30000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A loopback port that was free a moment ago.
inline int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// A connected loopback client socket, or -1.
inline int connect_client(int port, int receive_buffer = 0)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline bool send_all(int s, const std::string& data)
{
    size_t at = 0;
    while (at < data.size()) {
        ssize_t n = send(s, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Reads until `count` bytes arrived, the peer closed or the time limit passed.
inline std::string read_bytes(int s, size_t count, int limit_ms = 10000)
{
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    char chunk[65536];
    while (got.size() < count) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        pollfd p{s, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) != 1)
            break;
        ssize_t n = recv(s, chunk, std::min(sizeof chunk, count - got.size()), 0);
        if (n <= 0)
            break;
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

// True when the peer has closed: the next read gives end of stream (or reset).
inline bool sees_end(int s, int limit_ms = 10000)
{
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, limit_ms) != 1)
        return false;
    char c;
    return recv(s, &c, 1, 0) <= 0;
}

inline int count_entries(const char* dir)
{
    int n = 0;
    DIR* d = opendir(dir);
    if (!d)
        return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

inline int open_descriptors() { return count_entries("/proc/self/fd") - 1; }  // minus the listing's own
inline int process_threads() { return count_entries("/proc/self/task"); }

// The kernel names of the process's threads, by thread id.
inline std::map<int, std::string> thread_names()
{
    std::map<int, std::string> names;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names[std::stoi(e->d_name)] = name;
    }
    closedir(d);
    return names;
}

inline bool has_thread(const std::string& name)
{
    for (const auto& t : thread_names())
        if (t.second == name)
            return true;
    return false;
}

// The TCP-thread count of the thread registry's report.
inline int registry_tcp_threads()
{
    std::string xml = thread_report_xml();
    auto at = xml.find("<tcp>");
    return at == std::string::npos ? -1 : std::atoi(xml.c_str() + at + 5);
}

struct session_log {
    std::vector<std::string> events;  // "accept:<port>", "data", "close" in delivery order
    std::string data;                 // every received byte, in order
    uint32_t peer = 0;
    uint32_t local = 0;
};

// Records every callback; optionally echoes received bytes or answers HTTP
// requests. Callbacks come from the dispatch thread; tests read under the lock.
class recording_handle : public tcp_handle {
public:
    // greet: echo, and send "hello\n" from on_accept.
    enum class mode { record, echo, http, greet };

    recording_handle(accept_service& service, mode m) : service_(service), mode_(m) {}

    void on_accept(unsigned session, int port) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        order_.push_back(session);
        sessions_[session].events.push_back("accept:" + std::to_string(port));
        ++open_;
        if (mode_ == mode::http)
            answer_held_requests();
        if (mode_ == mode::greet)
            service_.send_parts(session, "hello\n", 6);
    }

    void on_close(unsigned session) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_[session].events.push_back("close");
        --open_;
        ++closes_;
    }

    void on_receive(unsigned session, orla::shared_buffer* packet) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        session_log& log = sessions_[session];
        std::string bytes(reinterpret_cast<const char*>(packet->buf->data), packet->buf->size);
        log.events.push_back("data");
        log.data += bytes;
        log.peer = packet->aux[5];
        log.local = packet->aux[6];
        if (mode_ == mode::echo || mode_ == mode::greet)
            service_.send(session, packet);
        else if (mode_ == mode::http)
            answer_held_requests();
    }

    // In http mode, requests are answered only once this many connections are
    // open at the same time (later ones at once).
    void hold_answers_until_open(int count)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_until_ = count;
    }

    std::map<unsigned, session_log> sessions()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sessions_;
    }
    std::vector<unsigned> accept_order()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return order_;
    }
    int closes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return closes_;
    }
    int open_connections()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }
    int most_open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return most_open_;
    }

private:
    // Answers each complete request once: the body is the request's path.
    void answer_held_requests()
    {
        most_open_ = std::max(most_open_, open_);
        if (open_ < hold_until_ && !releasing_)
            return;
        releasing_ = true;
        for (auto& entry : sessions_) {
            session_log& log = entry.second;
            if (answered_.count(entry.first) || log.data.find("\r\n\r\n") == std::string::npos)
                continue;
            answered_.insert(entry.first);
            auto start = log.data.find(' ') + 1;
            std::string path = log.data.substr(start, log.data.find(' ', start) - start);
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) +
                               "\r\nConnection: close\r\n\r\n";
            service_.send_parts(entry.first, head.data(), static_cast<int>(head.size()), path.data(),
                                static_cast<int>(path.size()));
        }
    }

    accept_service& service_;
    mode mode_;
    std::mutex mutex_;
    std::map<unsigned, session_log> sessions_;
    std::vector<unsigned> order_;
    std::set<unsigned> answered_;
    int open_ = 0;
    int most_open_ = 0;
    int closes_ = 0;
    int hold_until_ = 0;
    bool releasing_ = false;
};

// A started service with a recording handle on one or two fresh ports.
struct running_service {
    explicit running_service(recording_handle::mode m = recording_handle::mode::echo, bool two_ports = false,
                             tcp_timing timing = fast_timing(),
                             accept_service::accept_function accept_call = accept4)
        : service(new_accept_service()), handle(*service, m)
    {
        g_system_config.net_packet_drop_threshold = 5000;  // the unit's default
        service->set_timing(timing);
        service->set_accept_function(accept_call);
        service->set_handler(&handle);
        for (int attempt = 0; attempt < 20 && !started; ++attempt) {
            port = free_port();
            second_port = two_ports ? free_port() : 0;
            started = second_port != port && service->start(port, second_port);
        }
    }
    ~running_service() { delete service; }

    accept_service* service;
    recording_handle handle;
    int port = 0;
    int second_port = 0;
    bool started = false;
};

// Restores the send-queue limit after a test changed it.
struct drop_threshold_guard {
    explicit drop_threshold_guard(uint32_t value) : saved(g_system_config.net_packet_drop_threshold)
    {
        g_system_config.net_packet_drop_threshold = value;
    }
    ~drop_threshold_guard() { g_system_config.net_packet_drop_threshold = saved; }
    uint32_t saved;
};

}  // namespace tcp_test
