#include "core/buffer_tcp.h"

#include "core/tcp_limits.h"
#include "core/tcp_service.h"
#include "core/thread_registry.h"

#include <boost/thread/thread.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const uint32_t receive_chunk = 10240;

// The IPv4 address of one end of the socket in host order; 0 when unknown.
uint32_t socket_address(int sock, bool peer)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int r = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len)
                 : getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
    if (r != 0 || a.sin_family != AF_INET)
        return 0;
    return ntohl(a.sin_addr.s_addr);
}

void set_socket_options(int sock, int io_timeout_s)
{
    int on = 1, idle = 60, interval = 5, count = 2;
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // The thread writes what is queued as soon as it is queued, a burst in one
    // call: holding a small write back for the peer's delayed ACK (Nagle) would
    // only add up to 40 ms to a live stream's chunk or a reply.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    timeval timeout{io_timeout_s, 0};
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

}  // namespace

int64_t steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

buffer_tcp::~buffer_tcp()
{
    // The descriptor goes first: until it is closed the connection holds its place.
    socket.clear();
    if (viewer)
        --tcp_counts().viewers;
    if (counted && !(hand_place_to && hand_place_to->hand_over()))
        --tcp_counts().open;
}

bool buffer_tcp::start(const shared_buffer_tcp& connection)
{
    // The thread holds the connection until its body returns, so the service may
    // release its own references in any order. The reference is dropped inside
    // the thread function: a copy left in the thread's stored function would keep
    // the connection (and through it the thread handle) alive for ever.
    // A small stack: hundreds of connections must fit in a 32-bit address space.
    boost::thread::attributes attributes;
    attributes.set_stack_size(tcp_connection_stack_size());
    try {
        connection->thread = std::make_shared<boost::thread>(attributes, [self = connection]() mutable {
            self->run();
            self.reset();
        });
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void buffer_tcp::run()
{
    sock_init();
    const int sock = socket.sock;
    const uint32_t peer = socket_address(sock, true);
    const uint32_t local = socket_address(sock, false);
    set_socket_options(sock, timing.io_timeout_s);
    thread_register_id("tcp_", peer, 1);
    // A bulk writer: woken by a queued packet, it waits for a free processor
    // rather than preempting the thread that is still queuing the burst on every
    // other client (which would stretch the burst and split it into more wakes).
    sched_param batch{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);

    // poll rather than select: descriptors of a busy unit can exceed FD_SETSIZE.
    // A round waits for the socket and for the queue together; a round that
    // runs out with nothing to do is quiet, and quiet rounds grow from
    // quiet_sleep_ms to slow_poll_ms + quiet_sleep_ms after fast_rounds of them.
    wake.open();
    int idle = 0;
    // When the last write ended; a wake soon after it finds a stream, not a reply.
    const int64_t stream_gap = int64_t(timing.stream_gap_ms) * 1000000;
    last_write_ns_ = steady_ns() - stream_gap;
    // Woken to help: once this connection's own burst has gathered, the thread
    // also writes for the connections whose threads the service left waiting.
    bool helping = false;
    // Once the last packet of a close-after-send connection is out, the sending
    // side is shut at once: the client sees the end of the reply now, not when the
    // connection is finally released; its own close then ends the thread.
    bool write_shut = false;
    auto shut_write_when_sent = [this, &write_shut] {
        if (!write_shut && close_after_send_ && !has_unsent()) {
            ::shutdown(socket.sock, SHUT_WR);
            write_shut = true;
        }
    };
    while (running) {
        const int round_ms =
            idle > timing.fast_rounds ? timing.slow_poll_ms + timing.quiet_sleep_ms : timing.quiet_sleep_ms;
        const wake_signal::result woke =
            wake.wait(sock, round_ms, [this, &helping] { return has_unsent() || !running || helping; });
        helping = helping || woke.to_help;
        if (write_shut && linger_end_ms != 0 && steady_ms() >= linger_end_ms)
            break;
        // A packet that ends the connection was written (here or by a helper).
        if (close_now_ && !helping && !has_unsent())
            break;
        if (request_timed_out()) {
            printf("tcp session %u: no request within %d s, closing\n", unsigned(session), timing.request_timeout_s);
            break;
        }
        if (woke.socket_ready) {
            // Readable, hung up or failed: the receive tells which.
            if (receive(peer, local) < 0)
                break;
        }
        if (has_unsent()) {
            if (steady_ns() - last_write_ns_ < stream_gap && !gather_burst(peer, local))
                break;
            if (helping) {
                // This client's burst first, as far as its socket takes it without
                // waiting, then the others'; the rest of this one after them.
                send_without_waiting();
                helping = !service->help();
                if (helping)
                    continue;  // others still wait: no write here that may block
            }
            if (send_queued() < 0)
                break;
            shut_write_when_sent();
            if (close_now_ && !has_unsent())
                break;
            idle = 0;
            continue;
        }
        // A helper may have written the last packet for this thread.
        shut_write_when_sent();
        if (helping) {
            helping = !service->help();
            continue;  // not a quiet round
        }
        if (woke.socket_ready) {
            idle = 0;
            continue;
        }
        if (!woke.timed_out)
            continue;  // woken with nothing left to send: not a quiet round
        ++idle;
        if (idle > timing.close_after_send_rounds && close_after_send_)
            break;
    }
    // A helper's part is done even by a thread that ends: the service counts on it.
    while (helping)
        helping = !service->help();

    {
        std::lock_guard<std::mutex> lock(writer_);
        queue.clear();
        current_.buf.reset();
        has_current_ = false;
    }
    wake.close();
    // The peer sees the end now, whatever ended it; the descriptor itself stays
    // ours until the service releases the connection, so no other thread can
    // meet a reused descriptor number.
    socket.shutdown();
    service->on_disconnect(session);
    // Nothing of this object or of the service may be touched from here on.
    thread_unregister(1);
}

void buffer_tcp::wait_for_request(bool waiting)
{
    if (!waiting || timing.request_timeout_s <= 0) {
        request_deadline_ms_ = 0;
        return;
    }
    int64_t none = 0;
    request_deadline_ms_.compare_exchange_strong(none, steady_ms() + int64_t(timing.request_timeout_s) * 1000);
}

bool buffer_tcp::bytes_waiting() const
{
    int pending = 0;
    return ioctl(socket.sock, FIONREAD, &pending) == 0 && pending > 0;
}

bool buffer_tcp::silent() const
{
    return !received_any_ && !bytes_waiting();
}

bool buffer_tcp::request_timed_out() const
{
    const int64_t deadline = request_deadline_ms_;
    if (deadline == 0 || steady_ms() < deadline || has_unhandled_chunks())
        return false;
    // Bytes that came in while the thread slept are read first: they may be the
    // rest of the request the wait was for.
    return !bytes_waiting();
}

int buffer_tcp::receive(uint32_t peer_address, uint32_t local_address)
{
    orla::shared_buffer packet;
    if (!packet.buf->reserve(receive_chunk))
        return -1;
    // Counted from before the read: bytes taken from the socket are a request on
    // its way until the application has had them (a close between requests
    // waits for them).
    unhandled_chunks_.fetch_add(1);
    ssize_t n;
    do
        n = recv(socket.sock, packet.buf->data, receive_chunk, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        unhandled_chunks_.fetch_sub(1);
        return -1;
    }
    received_any_ = true;
    (void)packet.buf->reserve(static_cast<uint32_t>(n));  // a shrink never allocates
    packet.aux[5] = peer_address;
    packet.aux[6] = local_address;
    service->post(session, &packet);
    return static_cast<int>(n);
}

bool buffer_tcp::gather_burst(uint32_t peer_address, uint32_t local_address)
{
    if (!last_queued_ns || !burst_start_ns || timing.gather_us <= 0)
        return true;
    // A lone client's burst goes out as it comes: no other connection is being
    // queued on, so there is nothing to share a wake with.
    if (shared_bursts && !shared_bursts->load(std::memory_order_relaxed))
        return true;
    const int64_t gap = int64_t(timing.burst_gap_us) * 1000;
    // The oldest queued packet waits gather_us at most, however late this thread
    // came to it.
    const int64_t end = first_queued_ns.load(std::memory_order_relaxed) + int64_t(timing.gather_us) * 1000;
    for (;;) {
        const int64_t now = steady_ns();
        const int64_t last = last_queued_ns->load(std::memory_order_relaxed);
        if (now - last >= gap || now >= end)
            return true;
        // A burst that has only begun may be a short one (a single client's frame):
        // wait until it would be over if nothing more came. One that has gone on
        // for longer (a frame queued on many clients in turn) is gathered up to
        // the end at once, in one wait.
        const bool long_burst = now - burst_start_ns->load(std::memory_order_relaxed) >= gap;
        const int64_t wait = (long_burst ? end : std::min(last + gap, end)) - now;
        pollfd request{socket.sock, POLLIN, 0};
        const timespec t{time_t(wait / 1000000000), long(wait % 1000000000)};
        if (ppoll(&request, 1, &t, nullptr) > 0)
            return receive(peer_address, local_address) >= 0;
    }
}

int buffer_tcp::send_queued()
{
    std::lock_guard<std::mutex> lock(writer_);
    const int written = write_queued(true);
    // The written packets' bytes go back now, not when the next burst comes.
    batch_.clear();
    return written < 0 ? -1 : 0;
}

bool buffer_tcp::send_without_waiting()
{
    std::unique_lock<std::mutex> lock(writer_, std::try_to_lock);
    if (!lock.owns_lock() || !running)
        return false;
    const int written = write_queued(false);
    batch_.clear();
    return written > 0;
}

int buffer_tcp::write_queued(bool wait)
{
    // The front packet is taken off the queue as its write begins (as the one
    // being written, it no longer counts against the queue's limit); up to 31
    // packets behind it leave in the same sendmsg but stay queued until written.
    const size_t batch = 31;
    if (socket.sock <= 0)
        return -1;
    for (;;) {
        if (!has_current_) {
            auto item = queue.pop();
            if (!item.first)
                return 1;
            current_ = std::move(item.second);
            current_done_ = 0;
            has_current_ = true;
        }
        batch_.clear();
        parts_.clear();
        queue.peek(batch, batch_);
        if (current_.buf->size > current_done_)
            parts_.push_back(iovec{current_.buf->data + current_done_, current_.buf->size - current_done_});
        for (const orla::shared_buffer& p : batch_)
            if (p.buf->size > 0)
                parts_.push_back(iovec{p.buf->data, p.buf->size});
        size_t written = 0;
        if (!parts_.empty()) {
            msghdr m{};
            m.msg_iov = parts_.data();
            m.msg_iovlen = parts_.size();
            const ssize_t n = sendmsg(socket.sock, &m, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK))
                return 0;
            if (n <= 0)
                return -1;
            written = static_cast<size_t>(n);
            last_write_ns_.store(steady_ns(), std::memory_order_relaxed);
        }
        // What went out: the rest of the current packet, then whole packets from
        // the batch (off the queue now), then perhaps the head of one more, which
        // becomes the current packet.
        const size_t rest = current_.buf->size - current_done_;
        if (written < rest) {
            current_done_ += static_cast<uint32_t>(written);
            continue;
        }
        written -= rest;
        if (current_.aux[1] != 0)
            close_after_send_ = true;
        if (current_.aux[1] == 2)
            close_now_ = true;
        current_.buf.reset();
        has_current_ = false;
        for (const orla::shared_buffer& p : batch_) {
            if (written < p.buf->size && written == 0)
                break;
            queue.pop();  // p itself: only the writer takes packets off
            if (written < p.buf->size) {
                current_ = p;
                current_done_ = static_cast<uint32_t>(written);
                has_current_ = true;
                break;
            }
            written -= p.buf->size;
            if (p.aux[1] != 0)
                close_after_send_ = true;
            if (p.aux[1] == 2)
                close_now_ = true;
        }
    }
}
