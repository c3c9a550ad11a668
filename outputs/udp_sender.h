// A paced UDP sender: a queue of packets sent one at a time to one target, with a
// flow rate and a measurement of the rate achieved over a sliding window of about
// 200 ms. Only its socket, target, clock, rate and single-send steps exist;
// nothing in the unit starts one.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "core/shared_buffer.h"

// Milliseconds of CLOCK_MONOTONIC.
int64_t monotonic_ms();

class udp_sender {
public:
    udp_sender() = default;
    ~udp_sender();
    udp_sender(const udp_sender&) = delete;
    udp_sender& operator=(const udp_sender&) = delete;

    // Opens descriptor (closing one it held) as an IPv4 datagram socket bound to
    // host's first address (null: any) and port, with udp_sock_buf_size buffers.
    // 0 when the host does not resolve (nothing changed) or the socket cannot be
    // made or bound (descriptor -1); 1 on success.
    static int open_socket(int& descriptor, const char* host, unsigned port);
    // The target, the multicast TTL, and a group join (224.0.1.0-239.255.255.255)
    // or broadcast permission. A text that is not an IPv4 address sets no target.
    void set_target(const char* ip, int port, int ttl);
    // Records a send of bytes in the rate window.
    void account(unsigned bytes);
    // The same at a given time on that clock.
    void account_at(unsigned bytes, int64_t now_ms);
    // Flow rate in kbit/s: bits per second / 1000 + 80.
    void set_bitrate(int bits_per_second);
    // Sends the first queued packet to the target (when the socket and target are
    // set); its length, or 0 when the queue is empty.
    int send_one();
    void push(const orla::shared_buffer& packet);

    int socket = -1;
    uint32_t target_address = 0; // network byte order
    uint16_t target_port = 0;    // network byte order
    uint32_t measured_kbps = 0;
    uint32_t flow_kbps = 0;

private:
    std::mutex queue_mutex_;
    std::deque<orla::shared_buffer> queue_;
    std::deque<std::pair<int64_t, unsigned>> window_;
    uint64_t window_bytes_ = 0;
};
