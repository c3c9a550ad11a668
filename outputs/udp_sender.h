// udp_sender: a UDP datagram sender for one destination that spreads its datagrams
// over time. With a flow rate the datagrams are queued (at most 8000) and sent by
// its own thread "udp_sender" so that no 200 ms window carries more than the flow
// rate; without one they leave at once on the caller's thread.
// Calling order: open, set_flow (optional), start, send..., stop.
#pragma once

#include "core/shared_buffer.h"

#include <boost/thread.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>

class udp_sender {
public:
    // Turns a host name into a dotted IPv4 address text ("" when it has none).
    using resolver = std::function<std::string(const std::string& host)>;

    static constexpr size_t queue_limit = 8000;
    static constexpr int64_t window_ms = 200;

    udp_sender() = default;
    ~udp_sender();
    udp_sender(const udp_sender&) = delete;
    udp_sender& operator=(const udp_sender&) = delete;

    // The host-name lookup of start(); the composition root registers the network
    // layer's resolver. Without one, names resolve to nothing.
    static void set_resolver(resolver lookup);

    // Opens a UDP socket bound to bind_host (any address when empty) and port, with
    // send and receive buffers of udp_sock_buf_size. 1, or 0 without a socket.
    int open(const std::string& bind_host, uint16_t port);
    // flow_kbps = bits_per_second / 1000 + 80; 0 or less leaves the sender unpaced.
    void set_flow(int64_t bits_per_second);
    // Sets the destination (a dotted IPv4 address, else the host's address by
    // lookup) and starts the worker; a worker of an earlier start is ended first.
    void start(const std::string& host, uint16_t port, int ttl);
    // Unpaced: sends at once and returns sendto's result (-1 without socket or
    // destination). Paced: queues a copy (dropped when 8000 wait) and returns 0.
    int send(const uint8_t* data, int length);
    // Ends the worker (it leaves within one loop; the queue is emptied), then closes
    // the socket. Safe to repeat.
    void stop();

    int flow_kbps() const { return flow_kbps_; }
    uint32_t measured_kbps() const { return measured_kbps_; }
    size_t queued();
    bool has_destination() const { return dest_addr_ != 0 && dest_port_ != 0; }

private:
    void set_destination(const std::string& address, uint16_t port, int ttl);
    // Sends the oldest queued datagram; its length (sent or not), 0 when none.
    int send_next();
    // Enters a sent datagram in the rate window and updates the measured rate.
    void account(int bytes);
    // Waits until the last 200 ms leave room for bytes more within the flow rate,
    // or running is cleared. False when stopped.
    bool wait_for_room(int bytes);
    void udp_sender_thread();
    void end_worker();

    int socket_ = -1;
    uint32_t dest_addr_ = 0; // network byte order
    uint16_t dest_port_ = 0; // network byte order

    std::mutex queue_mutex_;
    std::list<orla::shared_buffer> queue_;

    boost::thread worker_;
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::atomic<bool> running_{false};

    struct sent_entry {
        int64_t ms;
        int bytes;
    };
    std::deque<sent_entry> window_; // worker only
    int64_t window_bytes_ = 0;
    uint32_t measured_kbps_ = 0;
    int flow_kbps_ = 0;
};

// Milliseconds of CLOCK_MONOTONIC.
int64_t monotonic_ms();
