// The platform's end of a call's media for the loopback agent tests: a UDP
// socket, or a TCP listener whose first connection the device opens (a passive
// offer), read as RTP packets; and the process's descriptors and threads, which
// a test compares before and after its calls.
#pragma once

#include "loopback_peer.h"

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace agent_test {

// Entries of a /proc directory of this process ("fd", "task").
inline size_t proc_entries(const char* dir_path)
{
    size_t count = 0;
    if (DIR* dir = opendir(dir_path)) {
        while (dirent* e = readdir(dir))
            count += e->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

inline size_t open_descriptors()
{
    return proc_entries("/proc/self/fd");
}

inline size_t running_threads()
{
    return proc_entries("/proc/self/task");
}

template <typename F>
bool wait_until(F condition, int timeout_ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline uint32_t ssrc_of(const std::string& packet)
{
    if (packet.size() < 12)
        return 0;
    return uint32_t(uint8_t(packet[8])) << 24 | uint32_t(uint8_t(packet[9])) << 16 |
           uint32_t(uint8_t(packet[10])) << 8 | uint8_t(packet[11]);
}

// Where one call's RTP arrives.
class media_end {
public:
    explicit media_end(bool tcp) : tcp_(tcp)
    {
        if (tcp)
            listener_ = std::make_unique<tcp_listener>();
        else
            udp_ = std::make_unique<udp_peer>();
    }
    ~media_end()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    media_end(const media_end&) = delete;
    media_end& operator=(const media_end&) = delete;

    int port() const { return tcp_ ? listener_->port() : udp_->port(); }
    std::string offer_extra() const { return tcp_ ? "a=setup:passive\r\n" : ""; }
    // The device's connection, for a TCP call (it connects before its 200).
    bool connected(int timeout_ms = 10000)
    {
        if (tcp_ && fd_ < 0)
            fd_ = listener_->accept_one(timeout_ms);
        return !tcp_ || fd_ >= 0;
    }
    // The next RTP packet: a datagram, or one RFC 4571 frame over TCP.
    bool packet(std::string& out, int timeout_ms = 5000)
    {
        if (!connected())
            return false;
        if (!tcp_)
            return udp_->receive(out, timeout_ms);
        uint8_t length[2];
        if (!tcp_listener::read_exact(fd_, length, 2, timeout_ms))
            return false;
        out.assign(size_t(length[0] << 8 | length[1]), '\0');
        return out.empty() || tcp_listener::read_exact(fd_, reinterpret_cast<uint8_t*>(&out[0]), out.size(), timeout_ms);
    }
    // Waits for some RTP bytes; everything that waits is read.
    bool receives(int timeout_ms = 5000)
    {
        if (!connected())
            return false;
        if (!tcp_) {
            std::string packet;
            if (!udp_->receive(packet, timeout_ms))
                return false;
            while (udp_->receive(packet, 0)) {
            }
            return true;
        }
        pollfd p{fd_, POLLIN, 0};
        char buffer[65536];
        return poll(&p, 1, timeout_ms) == 1 && read(fd_, buffer, sizeof buffer) > 0;
    }
    // Nothing more comes: over UDP nothing waits (the device sends within
    // pushvideo, before it returns); over TCP the device closed the connection.
    bool ended()
    {
        if (!tcp_)
            return !receives(0);
        char buffer[65536];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                return false;
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                return true;
        }
    }
    // Nothing reached this end at all: no connection over TCP, no datagram over UDP.
    bool untouched()
    {
        if (tcp_)
            return fd_ < 0 && (fd_ = listener_->accept_one(0)) < 0;
        std::string packet;
        return !udp_->receive(packet, 0);
    }

private:
    bool tcp_;
    std::unique_ptr<udp_peer> udp_;
    std::unique_ptr<tcp_listener> listener_;
    int fd_ = -1;
};

} // namespace agent_test
