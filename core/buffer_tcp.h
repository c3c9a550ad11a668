// One accepted TCP connection of an accept_service: the socket, a send queue and
// one thread of its own that receives (handing every chunk to the service) and
// writes what other threads queued, so that no other thread blocks on a client.
#pragma once

#include "core/packet_queue.h"
#include "core/tcp_timing.h"
#include "core/wake_signal.h"
#include "netutil/simple_tcp.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct iovec;

// Only .cpp files start and join the threads: the header needs the name alone.
namespace boost { class thread; }

class notify_service;
class tcp_place_handover;

class buffer_tcp {
public:
    buffer_tcp() = default;
    // Closes the socket if still open ("closesocket %d"), then gives back the
    // connection's place in the process's bounds (tcp_counts); the thread is not
    // joined.
    ~buffer_tcp();
    buffer_tcp(const buffer_tcp&) = delete;
    buffer_tcp& operator=(const buffer_tcp&) = delete;

    // Starts the connection's thread, which keeps the connection alive until it
    // ends. False when no thread could be created.
    static bool start(const std::shared_ptr<buffer_tcp>& connection);

    // The thread body: rounds of receive and send until the peer closes, a
    // socket call fails, running is cleared, or a close-after-send connection
    // stays quiet; then reports the end to the service. A round waits for the
    // socket and for queued packets at once, so either is served at once.
    void run();
    // One receive of up to 10240 bytes, posted to the service as a data event.
    // -1 when the peer closed or the receive failed, else the byte count.
    int receive(uint32_t peer_address, uint32_t local_address);
    // Writes out the queued packets in order, several in one call. -1 when a
    // write failed (the popped packets and the rest of the queue are then lost),
    // 0 when the queue is empty.
    int send_queued();
    // For another thread that is already running: writes what is queued as far as
    // the socket takes it without waiting. True when nothing is left to write;
    // false when the socket is full, the write failed, or the connection's own
    // thread or another helper is writing (the thread must then be woken).
    bool send_without_waiting();
    // Whether bytes wait to be written: queued packets, or the rest of one whose
    // write stopped part-way.
    bool has_unsent() { return has_current_ || !queue.empty(); }

    // Whether the connection now waits for a request head. A waiting connection
    // is closed by its thread once timing.request_timeout_s have passed since it
    // began to wait; one that already waits keeps its deadline, so that bytes
    // trickled in do not extend it.
    void wait_for_request(bool waiting);
    // The deadline of that wait in steady-clock milliseconds; 0 when the
    // connection does not wait. When the services are full, the waiting
    // connection with the earliest deadline gives way to a newcomer.
    int64_t request_wait_deadline() const { return request_deadline_ms_; }
    // True while nothing has come from the client: no byte received and none
    // waiting in the socket (an idle connection, not a request on its way).
    bool silent() const;
    // Bytes from the client in the socket that its thread has not read yet.
    bool bytes_waiting() const;
    // The received chunks being read or posted to the service and not yet handed
    // to the application: the wait for a request head is not over while one is
    // queued, since the head may be in it (a busy dispatch thread is no slow
    // client).
    void chunk_handled() { unhandled_chunks_.fetch_sub(1); }
    bool has_unhandled_chunks() const { return unhandled_chunks_.load() > 0; }

    // Filled by the service before the thread starts.
    simple_tcp socket;
    packet_queue queue;
    // Makes the service's limit check and push one step, so that senders on
    // several threads cannot together queue more than the limit allows.
    std::mutex send_mutex;
    // Wakes the thread when a packet is queued or the connection is closed; its
    // descriptor exists only while the thread runs.
    wake_signal wake;
    std::shared_ptr<boost::thread> thread;
    std::atomic<bool> running{false};
    notify_service* service = nullptr;
    uint32_t session = 0;
    // Set by the service that admitted the connection: it counts in tcp_counts()
    // until its descriptor is closed, and as a viewer once marked one.
    bool counted = false;
    std::atomic<bool> viewer{false};
    // Set by a close between requests (accept_service::close_all_between_requests):
    // kicked, the connection is closed once the request on its way has been handled;
    // input_closed, what it still receives is no longer given to the application.
    std::atomic<bool> kicked{false};
    std::atomic<bool> input_closed{false};
    // When set (steady_ms), a close-after-send connection whose last bytes are out
    // ends then, whether or not its client has closed its side.
    std::atomic<int64_t> linger_end_ms{0};
    // Set by the service when it closes the connection to make room for a
    // newcomer: the connection's place goes to that newcomer (tcp_limits.h).
    // Written while the service holds a reference, read only by the destructor.
    std::shared_ptr<tcp_place_handover> hand_place_to;
    tcp_timing timing;
    // When the service last queued a packet on any connection, and when that burst
    // of packets began (steady_ns).
    const std::atomic<int64_t>* last_queued_ns = nullptr;
    const std::atomic<int64_t>* burst_start_ns = nullptr;
    // Whether the service's recent bursts went to more than one connection: only
    // then does a streaming connection gather (null: always).
    const std::atomic<bool>* shared_bursts = nullptr;
    // When the oldest packet in the queue was queued (set by the sender that
    // finds the queue empty), steady_ns.
    std::atomic<int64_t> first_queued_ns{0};

private:
    // Writes the queue with writer_ held: until it is empty, or, without
    // waiting, until the socket is full. 1 when the queue is empty, 0 when the
    // socket took no more, -1 when a write failed.
    int write_queued(bool wait);
    // Lets a streaming connection's burst gather (see tcp_timing::gather_us) while
    // the service keeps queuing; a request arriving meanwhile ends the wait and is
    // received. False when that receive found the peer gone.
    bool gather_burst(uint32_t peer_address, uint32_t local_address);

    // One writer at a time: the connection's thread, or a thread helping it.
    std::mutex writer_;
    // With writer_ held: the packet taken off the queue and written up to
    // current_done_ bytes (still counted as written in part, not as queued); and
    // the batch being written, kept between calls so that no write allocates.
    orla::shared_buffer current_;
    std::atomic<bool> has_current_{false};
    uint32_t current_done_ = 0;
    std::vector<orla::shared_buffer> batch_;
    std::vector<struct iovec> parts_;
    // When a write last ended, by whichever thread (steady_ns): a wake soon
    // after it finds a stream, not a reply.
    std::atomic<int64_t> last_write_ns_{0};

    // Steady-clock milliseconds by which a whole request head must have come; 0
    // while the connection does not wait for one.
    std::atomic<int64_t> request_deadline_ms_{0};
    // Set by the first receive that brought bytes.
    std::atomic<bool> received_any_{false};
    std::atomic<int> unhandled_chunks_{0};
    bool request_timed_out() const;

    // Set once a packet flagged close-after-send (aux[1]) has been written.
    std::atomic<bool> close_after_send_{false};
    // Set once a packet flagged to close at once (aux[1] == 2) has been written.
    std::atomic<bool> close_now_{false};
};

using shared_buffer_tcp = std::shared_ptr<buffer_tcp>;

// The steady clock in nanoseconds.
int64_t steady_ns();
