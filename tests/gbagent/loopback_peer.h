// Test peers on loopback: a UDP socket standing for the SIP platform (send a
// request, read what comes back) and a TCP listener standing for a media receiver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class udp_peer {
public:
    explicit udp_peer(const char* address = "127.0.0.1");
    ~udp_peer();
    udp_peer(const udp_peer&) = delete;
    udp_peer& operator=(const udp_peer&) = delete;

    int port() const { return port_; }
    bool send_to(const std::string& data, int port, const char* address = "127.0.0.1");
    // The next datagram, or false after timeout_ms.
    bool receive(std::string& out, int timeout_ms);

private:
    int fd_ = -1;
    int port_ = 0;
};

class tcp_listener {
public:
    tcp_listener();
    ~tcp_listener();
    int port() const { return port_; }
    // The next connection's descriptor, or -1 after timeout_ms.
    int accept_one(int timeout_ms);
    // Reads exactly n bytes from fd; false on end or time-out.
    static bool read_exact(int fd, uint8_t* out, size_t n, int timeout_ms);

private:
    int fd_ = -1;
    int port_ = 0;
};
