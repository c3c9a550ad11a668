#include "core/tcp_service.h"

#include "core/settings.h"
#include "core/tcp_limits.h"
#include "core/thread_registry.h"

#include <boost/thread/thread.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// How long a connection closed between requests waits, once its last bytes are
// out, for its client to close its side.
const int64_t close_linger_ms = 2000;

// The session counter of the whole process, shared by every service.
std::recursive_mutex session_counter_mutex;
uint32_t session_counter = 100;

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The send path runs on many threads at once; the settings record keeps these
// words plain, so they are read and counted with atomic operations here.
uint32_t drop_threshold()
{
    return __atomic_load_n(&g_system_config.net_packet_drop_threshold, __ATOMIC_RELAXED);
}

void count_packet(uint32_t& counter)
{
    __atomic_fetch_add(&counter, 1u, __ATOMIC_RELAXED);
}

// A queue of `packets` packets and `bytes` bytes takes one more of `size` bytes
// while it holds no more than net_packet_drop_threshold packets and the packet
// keeps it within tcp_queue_byte_limit; an empty queue takes any packet.
bool queue_has_room(unsigned packets, uint64_t bytes, uint32_t size)
{
    if (packets > drop_threshold())
        return false;
    return packets == 0 || bytes + size <= tcp_queue_byte_limit;
}

// accept errors after which an immediate retry would fail the same way: the
// process or the system is out of descriptors or memory.
bool accept_needs_backoff(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The framework treats descriptor 0 as "no socket". When standard input was
// closed, accept can hand out 0: move the connection to a higher number and keep
// 0 taken by /dev/null, so that it is neither lost nor handed out again.
int move_off_descriptor_zero(int sock)
{
    if (sock != 0)
        return sock;
    int moved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != 0) {
        dup2(null, 0);
        ::close(null);
    }
    if (null < 0)
        ::close(0);
    return moved;
}

// Takes a place for a new connection in the process's bound; false at the bound.
// One step, so that the accept threads of several ports never pass it together.
bool take_place()
{
    std::atomic<int>& open = tcp_counts().open;
    int now = open.load();
    do {
        if (now >= tcp_connection_limit())
            return false;
    } while (!open.compare_exchange_weak(now, now + 1));
    return true;
}

}  // namespace

unsigned next_session_id()
{
    std::lock_guard<std::recursive_mutex> lock(session_counter_mutex);
    for (;;) {
        uint32_t v = session_counter;
        if (v <= 99) {
            session_counter = 101;
            return 100;
        }
        session_counter = v + 1;
        if (v % 2 == 0)
            return v;
    }
}

namespace {

// How many connection threads write a burst at once: half the processors this
// process may run on (at least one), leaving the rest to capture, encoding and
// the other services. More writers at once did not deliver sooner: on a virtual
// machine, whole frames then waited a few milliseconds now and then.
int default_helpers()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, (CPU_COUNT(&set) + 1) / 2);
}

}  // namespace

void tcp_count_dropped(uint32_t packets)
{
    __atomic_fetch_add(&g_system_config.net_packet_dropped, packets, __ATOMIC_RELAXED);
}

accept_service* new_accept_service()
{
    return new accept_service();
}

accept_service::~accept_service()
{
    running_ = false;
    events_wake_.notify();
    listener_[0].shutdown();
    listener_[1].shutdown();
    for (auto& t : accept_thread_)
        if (t && t->joinable())
            t->join();
    if (dispatch_thread_ && dispatch_thread_->joinable())
        dispatch_thread_->join();
    close_all();
    while (live_connections_ > 0)
        sleep_ms(1);
    // Members go in reverse order: the map, then the listeners.
}

void accept_service::set_handler(tcp_handle* handler)
{
    handler_ = handler;
}

bool accept_service::start(int first_port, int second_port)
{
    if (running_)
        return false;
    port_[0] = first_port;
    port_[1] = second_port;
    bool listening = listener_[0].listen("0.0.0.0", first_port) &&
                     (second_port == 0 || listener_[1].listen("0.0.0.0", second_port));
    if (!listening) {
        // A port that did open would queue connections that nobody accepts.
        listener_[0].clear();
        listener_[1].clear();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        max_helpers_ = timing_.helpers > 0 ? timing_.helpers : default_helpers();
    }
    running_ = true;
    // Opened here rather than by the dispatch thread, so that the service holds
    // all its descriptors once start returns.
    events_wake_.open();
    try {
        accept_thread_[0] = std::make_shared<boost::thread>([this] { accept_loop(0); });
        if (second_port != 0)
            accept_thread_[1] = std::make_shared<boost::thread>([this] { accept_loop(1); });
        dispatch_thread_ = std::make_shared<boost::thread>([this] { dispatch_loop(); });
    } catch (const std::exception&) {
        printf("accept service(%d) cannot start its threads\n", first_port);
        stop();
        return false;
    }
    return true;
}

void accept_service::stop()
{
    running_ = false;
    events_wake_.notify();
    // Shutting a listener down ends its blocked accept; the descriptors are
    // closed once their threads are gone.
    listener_[0].shutdown();
    listener_[1].shutdown();
    if (join_stopped_threads()) {
        listener_[0].clear();
        listener_[1].clear();
    }
}

// Joins the stopped threads, each for at most 10 ms; false when one still runs.
bool accept_service::join_stopped_threads()
{
    const auto limit = boost::posix_time::milliseconds(10);
    for (int i = 0; i < 2; ++i) {
        auto& t = accept_thread_[i];
        if (port_[i] != 0 && t && t->joinable() && !t->timed_join(limit)) {
            printf("accept service(%d) thread is running\n", port_[i]);
            return false;
        }
    }
    if (dispatch_thread_ && dispatch_thread_->joinable() && !dispatch_thread_->timed_join(limit)) {
        printf("mt2st service(%d,%d) thread is running\n", port_[0], port_[1]);
        return false;
    }
    return true;
}

bool accept_service::next_to_wake(shared_buffer_tcp& connection)
{
    if (next_wake_ == to_wake_.size())
        return false;
    connection = std::move(to_wake_[next_wake_++]);
    if (next_wake_ == to_wake_.size()) {
        to_wake_.clear();
        next_wake_ = 0;
    }
    return true;
}

bool accept_service::help()
{
    // A helper looks at its own connection between rounds, however long the
    // service keeps handing out work.
    for (int round = 0; round < 64; ++round) {
        shared_buffer_tcp connection;
        {
            std::lock_guard<std::mutex> lock(wake_mutex_);
            if (!next_to_wake(connection)) {
                --helpers_;
                return true;
            }
        }
        if (!connection->send_without_waiting()) {
            // A client that does not keep up, a failed socket or a writer at
            // work: its own thread takes over, waiting on the socket if need be.
            connection->wake.wake();
            continue;
        }
        // Written out without its thread: the claim goes back, so that the next
        // packet claims the waiting thread anew. A packet queued before that
        // found the claim taken and left it to us.
        if (connection->wake.unclaim() && connection->has_unsent())
            wake(connection);
    }
    return false;
}

void accept_service::wake(const shared_buffer_tcp& connection)
{
    if (!connection->wake.waits())
        return;  // its thread is at work and looks at its queue before it waits
    {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        if (helpers_ >= max_helpers_) {
            if (connection->wake.claim())
                to_wake_.push_back(connection);
            return;
        }
        if (!connection->wake.claim_to_help())
            return;
        ++helpers_;
    }
    connection->wake.wake();
}

void accept_service::accept_loop(int listener_index)
{
    const int port = port_[listener_index];
    const int sock = listener_[listener_index].sock;
    thread_register_id(listener_index == 0 ? "accept0_" : "accept1_", static_cast<uint32_t>(port), 0);
    while (running_) {
        // Close-on-exec: helper programs started by the unit must not inherit
        // client connections (and keep them open after we close them).
        int accepted = accept_(sock, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
            if (running_ && accept_needs_backoff(errno)) {
                // Something else took the descriptors: a connection still waiting
                // for its request gives one back. The connection waits in the
                // backlog; retrying at once would spin at full speed until a
                // descriptor frees up.
                if (close_longest_waiting(nullptr))
                    report_overload();
                for (int waited = 0; running_ && waited < timing_.accept_backoff_ms; waited += 10)
                    sleep_ms(10);
            }
            continue;
        }
        accepted = move_off_descriptor_zero(accepted);
        if (accepted <= 0)
            continue;
        // The service no longer takes requests: the newcomer is told so at once
        // (its request would not be handled).
        if (!taking_) {
            turn_away(accepted);
            continue;
        }
        // At the bound a client that has not even sent its request makes room for
        // the newcomer, so that idle or trickling clients cannot lock out everyone
        // else; when every connection is busy the newcomer is refused. The
        // newcomer comes in only once the closed one has given back its place:
        // clients that reconnect as fast as they are closed never take the
        // descriptors past the bound.
        if (!take_place()) {
            auto handover = std::make_shared<tcp_place_handover>();
            const bool room = close_longest_waiting(handover) && wait_for_room(*handover);
            if (!room)
                refuse(accepted);
            report_overload();
            if (!room)
                continue;
        }
        add_connection(accepted, next_session_id(),
                       listener_index == 0 ? tcp_event_accept_first : tcp_event_accept_second);
    }
    thread_unregister(0);
}

void accept_service::add_connection(int sock, unsigned session, uint32_t accept_event)
{
    auto connection = std::make_shared<buffer_tcp>();
    connection->socket.sock = sock;
    connection->session = session;
    connection->service = this;
    connection->last_queued_ns = &last_queued_ns_;
    connection->burst_start_ns = &burst_start_ns_;
    connection->shared_bursts = &shared_bursts_;
    connection->timing = timing_;
    connection->running = true;
    connection->counted = true;  // its place was taken by the accept loop
    // Entered before the application hears of it and before its thread starts:
    // a reply sent from on_accept is queued, not lost, and the thread's end
    // always finds the connection in the map.
    {
        std::lock_guard<std::recursive_mutex> lock(map_mutex_);
        sessions_.emplace(session, connection);
    }
    // It waits for its first request from now on.
    connection->wait_for_request(true);
    // The accept event goes first, before the thread can queue data or a close.
    post_event(session, accept_event);
    ++live_connections_;
    if (!buffer_tcp::start(connection)) {
        // No thread: end the connection as its thread would have.
        connection->socket.shutdown();
        on_disconnect(session);
    }
}

void accept_service::dispatch_loop()
{
    thread_register_id("mt2st_", static_cast<uint32_t>(port_[0]), 0);
    // Sleeps until an event is posted or the service stops; without a wake-up
    // descriptor it looks every millisecond.
    const bool woken = events_wake_.open();
    while (running_) {
        for (;;) {
            auto event = events_.pop();
            if (!event.first)
                break;
            orla::shared_buffer& packet = event.second;
            unsigned session = packet.aux[7];
            if (packet.type == tcp_event_data) {
                shared_buffer_tcp connection = find_connection(session);
                // Read once: a stop that comes while the application handles the
                // chunk lets that call finish, and its replies go out first.
                const bool taking = taking_;
                if (tcp_handle* handler = handler_; handler && taking && !input_closed(connection, session))
                    handler->on_receive(session, &packet);
                if (connection) {
                    connection->chunk_handled();
                    // After a stop, a connection that the stop's own close did not
                    // see yet (accepted as it came) ends behind its replies too.
                    // Else the request that held back a close between requests
                    // has been answered (its reply is queued).
                    if (!taking ? !connection->input_closed
                                : connection->kicked && !connection->has_unhandled_chunks())
                        close_after_queued(connection);
                }
                continue;
            }
            if (packet.type == tcp_event_close_all) {
                close_between_requests();
                continue;
            }
            if (packet.type == tcp_event_stop_taking) {
                close_after_last_requests();
                continue;
            }
            tcp_handle* handler = handler_;
            if (!handler)
                continue;
            switch (packet.type) {
            case tcp_event_accept_first:
                handler->on_accept(session, port_[0]);
                break;
            case tcp_event_accept_second:
                handler->on_accept(session, port_[1]);
                break;
            case tcp_event_close:
                handler->on_close(session);
                {
                    std::lock_guard<std::recursive_mutex> lock(map_mutex_);
                    closed_input_.erase(session);
                }
                break;
            default:
                break;
            }
        }
        events_wake_.wait(-1, woken ? -1 : 1, [this] { return !running_ || !events_.empty(); });
    }
    events_wake_.close();
    thread_unregister(0);
}

bool accept_service::input_closed(const shared_buffer_tcp& connection, unsigned session)
{
    if (connection)
        return connection->input_closed;
    std::lock_guard<std::recursive_mutex> lock(map_mutex_);
    return closed_input_.count(session) != 0;
}

shared_buffer_tcp accept_service::find_connection(unsigned session)
{
    std::lock_guard<std::recursive_mutex> lock(map_mutex_);
    auto found = sessions_.find(session);
    return found == sessions_.end() ? nullptr : found->second;
}

void accept_service::send(unsigned session, orla::shared_buffer* packet)
{
    if (packet)
        offer(session, *packet);
}

bool accept_service::offer(unsigned session, const orla::shared_buffer& packet)
{
    shared_buffer_tcp connection = find_connection(session);
    if (!connection)
        return false;
    note_queuing(session);
    return queue_packet(connection, packet);
}

bool accept_service::queue_packet(const shared_buffer_tcp& connection, const orla::shared_buffer& packet)
{
    {
        std::lock_guard<std::mutex> lock(connection->send_mutex);
        if (!queue_has_room(connection->queue.size(), connection->queue.bytes(), packet.buf->size)) {
            count_packet(g_system_config.net_packet_dropped);
            return false;
        }
        count_packet(g_system_config.net_packet_sent);
        if (connection->queue.empty())
            connection->first_queued_ns.store(steady_ns(), std::memory_order_relaxed);
        connection->queue.push(packet);
    }
    wake(connection);
    return true;
}

void accept_service::note_queuing(unsigned session)
{
    // Several threads may queue at once (one per stream): the burst bookkeeping is
    // a hint for the connections' gathering, so relaxed updates suffice.
    const int64_t now = steady_ns();
    if (now - last_queued_ns_.load(std::memory_order_relaxed) >= int64_t(timing_.burst_gap_us) * 1000) {
        burst_start_ns_.store(now, std::memory_order_relaxed);
        last_burst_many_.store(burst_many_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        burst_many_.store(false, std::memory_order_relaxed);
        burst_session_.store(session, std::memory_order_relaxed);
    } else if (session != burst_session_.load(std::memory_order_relaxed)) {
        burst_many_.store(true, std::memory_order_relaxed);
    }
    shared_bursts_.store(burst_many_.load(std::memory_order_relaxed) ||
                             last_burst_many_.load(std::memory_order_relaxed),
                         std::memory_order_relaxed);
    last_queued_ns_.store(now, std::memory_order_relaxed);
}

namespace {

// One packet of the four parts in order; a null part is skipped. False when the
// lengths are invalid or the bytes cannot be allocated.
bool build_packet(orla::shared_buffer& packet, const void* part1, int length1, const void* part2, int length2,
                  const void* part3, int length3, const void* part4, int length4)
{
    const void* const parts[4] = {part1, part2, part3, part4};
    const int lengths[4] = {length1, length2, length3, length4};
    uint64_t total = 0;
    for (int i = 0; i < 4; ++i) {
        if (lengths[i] < 0)
            return false;
        if (parts[i])
            total += static_cast<uint64_t>(lengths[i]);
    }
    if (total > UINT32_MAX || !packet.buf->reserve(static_cast<uint32_t>(total)))
        return false;
    uint8_t* at = packet.buf->data;
    for (int i = 0; i < 4; ++i) {
        if (parts[i] && lengths[i] > 0) {
            std::memcpy(at, parts[i], static_cast<size_t>(lengths[i]));
            at += lengths[i];
        }
    }
    return true;
}

}  // namespace

void accept_service::send_many(const std::set<unsigned>& sessions, const void* part1, int length1,
                               const void* part2, int length2, const void* part3, int length3, const void* part4,
                               int length4)
{
    orla::shared_buffer packet;
    if (!build_packet(packet, part1, length1, part2, length2, part3, length3, part4, length4))
        return;
    for (unsigned session : sessions) {
        if (shared_buffer_tcp connection = find_connection(session)) {
            note_queuing(session);
            queue_packet(connection, packet);
        }
    }
}

void accept_service::send_parts(unsigned session, const void* part1, int length1, const void* part2, int length2,
                                const void* part3, int length3, const void* part4, int length4)
{
    orla::shared_buffer packet;
    if (build_packet(packet, part1, length1, part2, length2, part3, length3, part4, length4))
        send(session, &packet);
}

void accept_service::send_parts_last(unsigned session, const void* part1, int length1, const void* part2,
                                     int length2, const void* part3, int length3, const void* part4, int length4)
{
    orla::shared_buffer packet;
    if (!build_packet(packet, part1, length1, part2, length2, part3, length3, part4, length4))
        return;
    packet.aux[1] = 1;  // close after send
    send(session, &packet);
}

void accept_service::send_parts_closing(unsigned session, const void* part1, int length1)
{
    orla::shared_buffer packet;
    if (!build_packet(packet, part1, length1, nullptr, 0, nullptr, 0, nullptr, 0))
        return;
    packet.aux[1] = 2;  // close once sent
    send(session, &packet);
}

bool accept_service::offer_parts(unsigned session, const void* part1, int length1, const void* part2, int length2)
{
    orla::shared_buffer packet;
    return build_packet(packet, part1, length1, part2, length2, nullptr, 0, nullptr, 0) && offer(session, packet);
}

unsigned accept_service::queued(unsigned session)
{
    shared_buffer_tcp connection = find_connection(session);
    return connection ? connection->queue.size() : 0;
}

uint64_t accept_service::queued_bytes(unsigned session)
{
    shared_buffer_tcp connection = find_connection(session);
    return connection ? connection->queue.bytes() : 0;
}

bool accept_service::delivery(unsigned session, tcp_delivery& out)
{
    shared_buffer_tcp connection = find_connection(session);
    return connection && read_tcp_delivery(connection->socket.sock, out);
}

void accept_service::close(unsigned session)
{
    if (shared_buffer_tcp connection = find_connection(session))
        close_connection(connection);
}

void accept_service::close_connection(const shared_buffer_tcp& connection)
{
    // Shut down only: the connection's thread may be inside a receive or a send
    // on this descriptor right now. It wakes, ends and reports; the descriptor is
    // closed when the connection is released.
    connection->socket.shutdown();
    connection->running = false;
    connection->wake.notify();
}

void accept_service::set_waiting_for_request(unsigned session, bool waiting)
{
    if (shared_buffer_tcp connection = find_connection(session))
        connection->wait_for_request(waiting);
}

bool accept_service::close_longest_waiting(const std::shared_ptr<tcp_place_handover>& handover)
{
    shared_buffer_tcp chosen;
    int64_t earliest = 0;
    bool chosen_silent = false;
    {
        // Chosen and marked under the lock: two accept threads never close the
        // same connection for two newcomers.
        std::lock_guard<std::recursive_mutex> lock(map_mutex_);
        for (const auto& entry : sessions_) {
            buffer_tcp& connection = *entry.second;
            const int64_t deadline = connection.request_wait_deadline();
            // A reply still being written is not idle: closing would cut it off;
            // nor is a request still queued for the application, or one in the
            // socket that the connection's thread has not read yet (a kept-alive
            // client's next request would be lost unanswered).
            if (deadline == 0 || !connection.running || connection.has_unsent() || connection.has_unhandled_chunks() ||
                connection.bytes_waiting())
                continue;
            const bool silent = connection.silent();
            if (earliest == 0 || (silent && !chosen_silent) || (silent == chosen_silent && deadline < earliest)) {
                earliest = deadline;
                chosen = entry.second;
                chosen_silent = silent;
            }
        }
        if (!chosen)
            return false;
        chosen->hand_place_to = handover;
        chosen->running = false;
        // A request that its thread may be reading right now was sent after the
        // close: it is not handled (handled, its reply would be lost).
        chosen->input_closed = true;
    }
    close_connection(chosen);
    ++made_room_;
    return true;
}

bool accept_service::wait_for_room(tcp_place_handover& handover)
{
    // A closed connection's thread wakes at once and ends within moments, a
    // machine busy elsewhere may take longer: the newcomer waits in the backlog
    // meanwhile, and is never refused for the wait (it would lose the place it
    // made to whoever comes next). A place that frees up elsewhere first is
    // taken instead.
    while (running_) {
        if (handover.handed_over())
            return true;
        if (take_place()) {
            if (!handover.give_up())
                --tcp_counts().open;  // handed over meanwhile: one place is enough
            return true;
        }
        sleep_ms(1);
    }
    if (!handover.give_up())
        --tcp_counts().open;
    return false;
}

bool accept_service::admit_viewer(unsigned session)
{
    // A session without a connection holds no place: whatever it joins is
    // dropped with its close event.
    shared_buffer_tcp connection = find_connection(session);
    if (!connection || connection->viewer)
        return true;
    std::atomic<int>& viewers = tcp_counts().viewers;
    int now = viewers.load();
    do {
        if (now >= tcp_viewer_limit()) {
            ++viewers_refused_;
            report_overload();
            return false;
        }
    } while (!viewers.compare_exchange_weak(now, now + 1));
    // Counted until the connection's descriptor is closed (~buffer_tcp).
    connection->viewer = true;
    return true;
}

bool accept_service::viewer_room(unsigned session)
{
    shared_buffer_tcp connection = find_connection(session);
    return !connection || connection->viewer || tcp_counts().viewers.load() < tcp_viewer_limit();
}

void accept_service::refuse(int sock)
{
    ++refused_;
    turn_away(sock);
}

void accept_service::turn_away(int sock)
{
    if (!refusal_.empty())
        (void)::send(sock, refusal_.data(), refusal_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Unread request bytes would turn the close into a reset that can overtake
    // the refusal at the client: read what already came, then close.
    ::shutdown(sock, SHUT_WR);
    char discard[2048];
    while (::recv(sock, discard, sizeof discard, MSG_DONTWAIT) > 0) {
    }
    ::close(sock);
}

void accept_service::report_overload()
{
    const int64_t now = steady_ms();
    int64_t last = last_report_ms_;
    if (now - last < 1000 || !last_report_ms_.compare_exchange_strong(last, now))
        return;
    printf("accept service(%d): at %d connections, %u refused, %u waiting for a request closed for new ones\n",
           port_[0], tcp_connection_limit(), refused_.exchange(0), made_room_.exchange(0));
    if (const unsigned viewers = viewers_refused_.exchange(0))
        printf("accept service(%d): %u live viewers refused, %d of the connections are kept for requests\n",
               port_[0], viewers, tcp_connection_limit() - tcp_viewer_limit());
}

void accept_service::close_all()
{
    std::set<unsigned> ids;
    {
        std::lock_guard<std::recursive_mutex> lock(map_mutex_);
        for (const auto& entry : sessions_)
            ids.insert(entry.first);
    }
    for (unsigned session : ids)
        close(session);
}

void accept_service::close_all_between_requests()
{
    if (running_ && dispatch_thread_)
        post_event(0, tcp_event_close_all);
    else
        close_all();
}

void accept_service::close_between_requests()
{
    std::vector<shared_buffer_tcp> connections;
    {
        std::lock_guard<std::recursive_mutex> lock(map_mutex_);
        for (const auto& entry : sessions_)
            connections.push_back(entry.second);
    }
    for (const shared_buffer_tcp& connection : connections) {
        if (connection->has_unhandled_chunks() || (!connection->viewer && connection->bytes_waiting())) {
            // A request is on its way: closed once it has been handled.
            connection->kicked = true;
        } else if (connection->viewer) {
            // Bytes that come from now on were sent after the close: not handled.
            connection->input_closed = true;
            close_connection(connection);
        } else {
            // Behind the reply that may still be on its way out.
            close_after_queued(connection);
        }
    }
}

void accept_service::stop_taking_requests()
{
    if (!taking_.exchange(false))
        return;
    // Behind the call that the dispatch thread may be in: its replies are queued
    // before the connections are closed behind them.
    if (running_ && dispatch_thread_)
        post_event(0, tcp_event_stop_taking);
    else
        close_after_last_requests();
}

void accept_service::close_after_last_requests()
{
    std::vector<shared_buffer_tcp> connections;
    {
        std::lock_guard<std::recursive_mutex> lock(map_mutex_);
        for (const auto& entry : sessions_)
            connections.push_back(entry.second);
    }
    for (const shared_buffer_tcp& connection : connections) {
        if (connection->viewer) {
            connection->input_closed = true;
            close_connection(connection);
        } else if (!connection->input_closed) {
            close_after_queued(connection);
        }
    }
    closed_for_stop_ = true;
}

bool accept_service::wait_until_answered(int limit_ms)
{
    const int64_t end = steady_ms() + limit_ms;
    auto answered = [this] {
        if (!closed_for_stop_)
            return false;
        std::lock_guard<std::recursive_mutex> lock(map_mutex_);
        for (const auto& entry : sessions_) {
            buffer_tcp& connection = *entry.second;
            if (connection.viewer)
                continue;  // a stream, closed at once: nothing in it is a reply
            if (connection.has_unsent())
                return false;
            tcp_delivery delivery;
            if (read_tcp_delivery(connection.socket.sock, delivery) && delivery.held > 0)
                return false;
        }
        return true;
    };
    while (!answered()) {
        if (steady_ms() >= end)
            return false;
        sleep_ms(5);
    }
    return true;
}

void accept_service::close_after_queued(const shared_buffer_tcp& connection)
{
    connection->kicked = false;
    connection->input_closed = true;
    // The client sees the end at once; one that does not close its side is not
    // waited for long (an RTSP client's UDP media goes on until the close).
    connection->linger_end_ms = steady_ms() + close_linger_ms;
    orla::shared_buffer last;
    last.aux[1] = 1;  // close after send
    if (!last.buf->reserve(0) || !queue_packet(connection, last))
        close_connection(connection);
}

void accept_service::on_disconnect(unsigned session)
{
    shared_buffer_tcp connection;
    {
        std::lock_guard<std::recursive_mutex> lock(map_mutex_);
        auto found = sessions_.find(session);
        if (found != sessions_.end()) {
            connection = found->second;
            sessions_.erase(found);
            // Chunks it posted after its input was closed may still wait for
            // the dispatch thread, behind which its close comes.
            if (connection->input_closed)
                closed_input_.insert(session);
        }
    }
    post_event(session, tcp_event_close);
    // The connection goes with its thread's last reference, right after this
    // call: its descriptor is closed then and its place in the bound given back.
    // (Nothing else keeps ended connections: their descriptors would count
    // against the bound while doing nothing.)
    connection.reset();
    // The last touch of this service by the connection's thread.
    --live_connections_;
}

void accept_service::post(unsigned session, orla::shared_buffer* packet)
{
    if (!packet)
        return;
    orla::shared_buffer event = *packet;
    event.aux[7] = session;
    event.type = tcp_event_data;
    events_.push(event);
    events_wake_.notify();
}

void accept_service::post_event(unsigned session, uint32_t type)
{
    orla::shared_buffer event;
    event.type = type;
    event.aux[7] = session;
    events_.push(event);
    events_wake_.notify();
}
