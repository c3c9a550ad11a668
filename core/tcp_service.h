// The small TCP server framework under the web and RTSP servers. An application
// implements tcp_handle; an accept_service listens on one or two ports, gives each
// connection a session id and its own thread (buffer_tcp), and delivers accepts,
// received chunks and closes to the application on one dispatch thread, in order.
// Any thread may queue bytes on a session; the connection's thread writes them.
//
// Writing. A streaming connection (one that wrote in the last 100 ms) gathers a
// burst before writing when the service's bursts go to several connections: it
// waits while its service is still queuing (300 us without a new packet ends the
// wait), never holds a packet more than 1 ms after it was queued, and writes the
// burst in one sendmsg. A client alone in its bursts is written to at once. A burst queued on many
// connections wakes only a few of their threads, half the processors' worth
// (`tcp_timing::helpers`): each writes its own client's burst and then, without
// waiting on any socket, those of the connections whose threads stay asleep. A
// client whose socket is full is left to its own thread, which is woken and goes
// on from the byte where the write stopped. Connection threads are batch threads,
// so a woken one does not preempt the thread still queuing the burst.
//
// Locks, each guarding one thing: the process-wide session counter; a service's
// session map (map_mutex_); the connections claimed for the woken helper
// threads (wake_mutex_); and, per connection, the queue's limit check with its
// push (send_mutex) and the one writer at a time (writer_).
#pragma once

#include "core/buffer_tcp.h"
#include "core/packet_queue.h"
#include "core/shared_buffer.h"
#include "core/tcp_delivery.h"
#include "core/tcp_limits.h"
#include "core/tcp_timing.h"
#include "core/wake_signal.h"
#include "netutil/simple_tcp.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// The most bytes a connection's send queue holds besides the packet its thread is
// writing: a reader that does not keep up loses packets from here on (as it does
// past net_packet_drop_threshold packets), so that a stalled client holds a few
// megabytes at most, whatever the size of a stream's units. 4 MiB is about four
// seconds of an 8 Mbit/s stream on top of the kernel's socket buffers. An empty
// queue takes any one packet, so a reply larger than this still goes out whole.
constexpr uint64_t tcp_queue_byte_limit = 4u << 20;

// The application's side. Its operations run only on the service's dispatch
// thread, one at a time.
class tcp_handle {
public:
    // A connection was accepted on the listening port `port`.
    virtual void on_accept(unsigned session, int port) = 0;
    // The connection of `session` has ended, whatever ended it.
    virtual void on_close(unsigned session) = 0;
    // Bytes arrived on `session`; the packet is valid for the call only (copy the
    // packet to keep it). aux[5] and aux[6] hold the peer and local IPv4 address.
    virtual void on_receive(unsigned session, orla::shared_buffer* packet) = 0;

protected:
    ~tcp_handle() = default;
};

// The server operations the applications call.
class tcp_service {
public:
    virtual void set_handler(tcp_handle* handler) = 0;
    virtual bool start(int first_port, int second_port) = 0;
    virtual void stop() = 0;
    virtual void send(unsigned session, orla::shared_buffer* packet) = 0;
    virtual void send_many(const std::set<unsigned>& sessions, const void* part1, int length1,
                           const void* part2 = nullptr, int length2 = 0, const void* part3 = nullptr,
                           int length3 = 0, const void* part4 = nullptr, int length4 = 0) = 0;
    virtual void send_parts(unsigned session, const void* part1, int length1, const void* part2 = nullptr,
                            int length2 = 0, const void* part3 = nullptr, int length3 = 0,
                            const void* part4 = nullptr, int length4 = 0) = 0;
    virtual void send_parts_last(unsigned session, const void* part1, int length1, const void* part2 = nullptr,
                                 int length2 = 0, const void* part3 = nullptr, int length3 = 0,
                                 const void* part4 = nullptr, int length4 = 0) = 0;
    virtual void close(unsigned session) = 0;
    virtual void close_all() = 0;
    // Marks the session's connection as a live viewer's (true for a session
    // without a connection); false, leaving it as it was, when the process's
    // viewers already hold their share of the connection bound
    // (tcp_viewer_limit): the application then refuses the stream.
    virtual bool admit_viewer(unsigned session) { return true; }
    // Whether admit_viewer would admit the session now; marks nothing.
    virtual bool viewer_room(unsigned session) { return true; }

protected:
    ~tcp_service() = default;
};

// How connection threads report to their service.
class notify_service {
public:
    // The connection's thread has ended; its last act.
    virtual void on_disconnect(unsigned session) = 0;
    // A received chunk of the session, for the dispatch thread.
    virtual void post(unsigned session, orla::shared_buffer* packet) = 0;
    // Called by a connection's thread that was woken to help (its wait's
    // result says so), once it has written its own burst as far as it could
    // without waiting: writes, without waiting, for the connections whose
    // threads were left waiting, and wakes those it cannot finish. A burst
    // queued on many connections is then written by a few running threads
    // instead of waking every connection's thread. True when none is left and
    // the thread's part is done; false when it should see to its own
    // connection first and then call again, without waiting in between.
    virtual bool help() { return true; }

protected:
    ~notify_service() = default;
};

// Event types on the dispatch queue (the packet's `type`; aux[7] is the session).
enum tcp_event_type : uint32_t {
    tcp_event_accept_first = 0,
    tcp_event_accept_second = 1,
    tcp_event_close = 2,
    tcp_event_data = 3,
    tcp_event_close_all = 4,
    tcp_event_stop_taking = 5,
};

class accept_service final : public tcp_service, public notify_service {
public:
    accept_service() = default;
    // Services live for the whole process on the unit; tests end theirs. This
    // stops the service, closes every connection and waits for all its threads.
    ~accept_service();
    accept_service(const accept_service&) = delete;
    accept_service& operator=(const accept_service&) = delete;

    // Timing of the accept and connection threads; set before start.
    void set_timing(const tcp_timing& timing) { timing_ = timing; }
    // The accept call (accept4 by default); tests put failing ones in its place.
    using accept_function = int (*)(int sock, sockaddr* address, socklen_t* length, int flags);
    void set_accept_function(accept_function f) { accept_ = f; }
    // What a connection over the process's connection bound is told before it is
    // closed (a 503 reply of the service's protocol); empty: closed at once.
    void set_refusal(const std::string& text) { refusal_ = text; }

    void set_handler(tcp_handle* handler) override;
    // Listens on first_port and, when second_port is not 0, on second_port
    // (any address), then starts the accept threads and the dispatch thread.
    // False, with no thread started and no port held, when a port cannot be
    // listened on or the service already runs.
    bool start(int first_port, int second_port) override;
    // Ends the accept and dispatch threads (10 ms join each); connections stay.
    void stop() override;
    // Queues a copy of the packet (sharing its bytes) on the session's connection,
    // or drops it when net_packet_drop_threshold packets or tcp_queue_byte_limit
    // bytes are already waiting.
    void send(unsigned session, orla::shared_buffer* packet) override;
    // As send, and says whether the packet was queued: false when it was dropped
    // over the queue's bounds or the session is gone. A sender whose stream cannot
    // be decoded past a lost packet watches this to resume its reader cleanly.
    bool offer(unsigned session, const orla::shared_buffer& packet);
    // The parts joined into one packet, offered.
    bool offer_parts(unsigned session, const void* part1, int length1, const void* part2 = nullptr,
                     int length2 = 0);
    // One packet built from the parts (null parts skipped), queued on every session.
    void send_many(const std::set<unsigned>& sessions, const void* part1, int length1,
                   const void* part2 = nullptr, int length2 = 0, const void* part3 = nullptr, int length3 = 0,
                   const void* part4 = nullptr, int length4 = 0) override;
    void send_parts(unsigned session, const void* part1, int length1, const void* part2 = nullptr,
                    int length2 = 0, const void* part3 = nullptr, int length3 = 0, const void* part4 = nullptr,
                    int length4 = 0) override;
    // As send_parts; once written, the connection's sending side is shut (the client
    // sees the end of the reply at once) and the connection is released when the
    // client closes it or after a quiet period, whichever comes first. A client
    // request may still be arriving then: closing at once would reset it.
    void send_parts_last(unsigned session, const void* part1, int length1, const void* part2 = nullptr,
                         int length2 = 0, const void* part3 = nullptr, int length3 = 0,
                         const void* part4 = nullptr, int length4 = 0) override;
    // As send_parts; the connection is released as soon as it has been written (a
    // reply to a client that asked for the close and whose request was read whole:
    // nothing more is to come from it, so closing resets nothing).
    void send_parts_closing(unsigned session, const void* part1, int length1);
    // Packets waiting on the session's connection; 0 for an unknown session. A
    // sender that must not lose packets silently checks this against the limit.
    unsigned queued(unsigned session);
    // Bytes waiting on the session's connection; 0 for an unknown session.
    uint64_t queued_bytes(unsigned session);
    // What the session's client has taken of the bytes written to it, and what
    // its socket still holds; false for an unknown session.
    bool delivery(unsigned session, tcp_delivery& out);
    // Ends the session's connection at once; on_close follows.
    void close(unsigned session) override;
    // The application says whether the session now waits for a request head (a
    // new connection does): a session that waits longer than the timing's
    // request_timeout_s is closed, and when the connections are at their bound
    // the one waiting longest makes room for a new one.
    void set_waiting_for_request(unsigned session, bool waiting);
    void close_all() override;
    // Closes every connection as close_all does, but none in the middle of a
    // request: a reply already queued is written first, a request already
    // received or on its way is handled and answered first, and what a closed
    // connection still receives is not handled. Live viewers are closed at once.
    // Done on the dispatch thread, where no request is being handled between
    // events; close_all at once when that thread does not run.
    void close_all_between_requests();
    // The end of the service's work before the process ends (a reboot, a stop
    // signal): from now on no request is handed to the application, neither one
    // that arrives nor one already received and not yet handed over, and a new
    // connection gets the refusal and is closed. The replies to the requests
    // already handed over are written, then every connection is closed as a close
    // between requests does it. Any thread, also the dispatch thread inside the
    // application's call (that call finishes first); returns at once.
    void stop_taking_requests();
    // False once stop_taking_requests was called: an application that handles
    // several requests of one chunk in turn stops after the one it is in.
    bool taking_requests() const { return taking_; }
    // After stop_taking_requests: waits until every connection has ended or has
    // written all it had to write and its client has acknowledged it (a process
    // that ends then loses no reply in its socket), at most limit_ms; whether it
    // got there.
    bool wait_until_answered(int limit_ms);
    bool admit_viewer(unsigned session) override;
    bool viewer_room(unsigned session) override;

    void on_disconnect(unsigned session) override;
    void post(unsigned session, orla::shared_buffer* packet) override;

private:
    void accept_loop(int listener_index);
    void dispatch_loop();
    void add_connection(int sock, unsigned session, uint32_t accept_event);
    // Admission at the connection bound: closes this service's connection that
    // waits longest for a request head, preferring one that has sent nothing at
    // all (an idle socket) to one whose request is on its way; a connection with
    // a reply still to write is not closed. Its place goes to the handover (none:
    // back to the bound). False when none waits.
    bool close_longest_waiting(const std::shared_ptr<tcp_place_handover>& handover);
    // After close_longest_waiting: waits until the closed connection has handed
    // over its place (its thread ends and closes its descriptor), or a place frees
    // up elsewhere, and holds it; false only when the service stops meanwhile.
    bool wait_for_room(tcp_place_handover& handover);
    void refuse(int sock);
    // Sends the refusal and closes the socket (refuse without the count).
    void turn_away(int sock);
    void report_overload();
    // The dispatch thread's part of close_all_between_requests.
    void close_between_requests();
    // The dispatch thread's part of stop_taking_requests: every connection closed
    // behind what is queued on it.
    void close_after_last_requests();
    // Writes what is queued on the connection, then closes it; nothing it still
    // receives reaches the application.
    void close_after_queued(const shared_buffer_tcp& connection);
    shared_buffer_tcp find_connection(unsigned session);
    // Whether what the session receives no longer goes to the application;
    // connection: the session's, null once it has ended.
    bool input_closed(const shared_buffer_tcp& connection, unsigned session);
    // Ends the connection at once (see close).
    void close_connection(const shared_buffer_tcp& connection);
    void post_event(unsigned session, uint32_t type);
    bool join_stopped_threads();

    std::atomic<tcp_handle*> handler_{nullptr};
    simple_tcp listener_[2];
    int port_[2] = {0, 0};

    std::recursive_mutex map_mutex_;
    std::unordered_map<unsigned, shared_buffer_tcp> sessions_;
    // Ended connections whose input was closed (close_all_between_requests) and
    // whose close the dispatch thread has not delivered yet.
    std::set<unsigned> closed_input_;

    std::atomic<bool> running_{false};
    // Cleared by stop_taking_requests; closed_for_stop_ is set once every
    // connection open then was closed behind its replies.
    std::atomic<bool> taking_{true};
    std::atomic<bool> closed_for_stop_{false};
    std::shared_ptr<boost::thread> accept_thread_[2];
    std::shared_ptr<boost::thread> dispatch_thread_;
    // Connections claimed while helpers_ threads were already woken to help,
    // from next_wake_ on, for those threads to write for; at most max_helpers_
    // help at once.
    std::mutex wake_mutex_;
    std::vector<shared_buffer_tcp> to_wake_;
    size_t next_wake_ = 0;
    int helpers_ = 0;
    int max_helpers_ = 1;
    packet_queue events_;
    wake_signal events_wake_;  // wakes the dispatch thread when an event is posted

    tcp_timing timing_;
    accept_function accept_ = accept4;
    // Queues the packet unless the connection's limit is reached; whether it did.
    bool queue_packet(const shared_buffer_tcp& connection, const orla::shared_buffer& packet);
    // Notes that packets are being queued now on `session`, for the connections'
    // gathering.
    void note_queuing(unsigned session);
    // Sees that a connection whose thread waits gets its queued packets written:
    // wakes the thread to help while fewer than max_helpers_ threads help, or
    // else leaves the connection to the helpers.
    void wake(const shared_buffer_tcp& connection);
    bool help() override;
    // Takes the next connection left to the helpers, with wake_mutex_ held;
    // false when none is left.
    bool next_to_wake(shared_buffer_tcp& connection);

    // When send last queued a packet, and when the burst it belongs to began (the
    // first packet after burst_gap_us without one), steady_ns.
    std::atomic<int64_t> last_queued_ns_{0};
    std::atomic<int64_t> burst_start_ns_{0};
    // The first connection of the current burst, whether the burst has gone to
    // another one too, whether the one before it did, and whether either did
    // (shared_bursts_: what the connections read). A client that is alone in its
    // bursts is not made to gather: nothing else is being queued to wait for.
    std::atomic<unsigned> burst_session_{0};
    std::atomic<bool> burst_many_{false}, last_burst_many_{false}, shared_bursts_{false};
    // Connection threads that have not yet finished reporting their end.
    std::atomic<int> live_connections_{0};
    std::string refusal_;
    // Connections refused, waiting ones closed for a newcomer and live viewers
    // refused since the last report (reported at most once a second).
    std::atomic<unsigned> refused_{0}, made_room_{0}, viewers_refused_{0};
    std::atomic<int64_t> last_report_ms_{0};
};

// Counts packets that a sender held back from a client that fell behind (a live
// reader waiting to resume) as dropped, beside those its queue refused.
void tcp_count_dropped(uint32_t packets);

// A new, stopped service without handler. The caller owns it.
accept_service* new_accept_service();

// The next session id: even numbers from 100 up, one sequence for every service
// of the process; after the counter wraps the ids start again at 100.
unsigned next_session_id();
