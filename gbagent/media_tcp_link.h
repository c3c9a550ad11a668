// The TCP connection of a media session that sends RTP over TCP (each packet behind
// its length as two big-endian bytes). The connect has a time-out and sending never
// blocks: what the socket does not take waits in a bounded backlog, and whole
// packets are dropped while the backlog is full, so a platform that stops reading
// never stalls the pushing thread.
#pragma once

#include "netutil/simple_tcp.h"

#include <string>

class media_tcp_link {
public:
    static constexpr size_t backlog_limit = 2 * 1024 * 1024;
    static constexpr int connect_timeout_ms = 3000;

    // 1 when connected within the time-out, else 0 (no socket is held then).
    int connect(const std::string& address, int port, int timeout_ms = connect_timeout_ms);
    // Queues one packet behind its length prefix and writes what the socket takes.
    // False when the packet was dropped (no connection, or the backlog is full).
    bool send_packet(const void* packet, unsigned length);
    void close() { socket_.clear(); backlog_.clear(); }
    bool connected() const { return socket_.is_open(); }
    // The local port of the connection, 0 without one.
    int local_port() const;
    unsigned long dropped() const { return dropped_; }
    size_t backlog() const { return backlog_.size(); }

private:
    // Writes as much of the backlog as the socket takes now; false on a broken
    // connection.
    bool flush();

    simple_tcp socket_;
    std::string backlog_;
    unsigned long dropped_ = 0;
};
