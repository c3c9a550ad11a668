/*
 * Sends datagrams to one IPv4 destination, held to a flow rate when one is set. In that case
 * send() copies each datagram into queue_, and the worker looks at the oldest, waits in
 * wait_for_room(), sends it with send_next() and books its bytes with account(). Without a rate,
 * send() calls sendto() itself and the worker just sleeps. The rate, destination and socket are
 * read without a lock, so open() and set_flow() come before start(), which also sets the multicast
 * options on the open socket.
 */
#include "outputs/udp_sender.h"

#include "core/settings.h"
#include "core/thread_registry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>

namespace {

std::mutex resolver_mutex;
udp_sender::resolver host_resolver; // under resolver_mutex

// A dotted-quad IPv4 address; each part may carry leading zeros (up to three
// digits), which are read as decimal.
bool dotted_quad(const std::string& host, std::string* canonical)
{
    static const std::regex quad("(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\."
                                 "(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)");
    std::smatch m;
    if (!std::regex_match(host, m, quad))
        return false;
    std::string text;
    for (int i = 1; i <= 4; ++i)
        text += (i > 1 ? "." : "") + std::to_string(std::stoi(m[i].str()));
    *canonical = text;
    return true;
}

} // namespace

int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void udp_sender::set_resolver(resolver lookup)
{
    std::lock_guard<std::mutex> guard(resolver_mutex);
    host_resolver = std::move(lookup);
}

udp_sender::~udp_sender() { stop(); }

int udp_sender::open(const std::string& bind_host, uint16_t port)
{
    if (socket_ != -1 && socket_ != 0)
        ::close(socket_);
    // From here a failed open leaves the sender without a socket, as the new descriptor is stored
    // only once it is bound.
    socket_ = -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!bind_host.empty()) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(bind_host.c_str(), nullptr, &hints, &found) != 0 || !found)
            return 0;
        local.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return 0;
    }
    int size = int(g_system_config.udp_sock_buf_size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socket_ = fd;
    return 1;
}

// The 80 is added to any rate: 8000000 bits/s gives 8080 kbps, and 0 still paces at 80 kbps.
void udp_sender::set_flow(int64_t bits_per_second) { flow_kbps_ = int(bits_per_second / 1000 + 80); }

void udp_sender::set_destination(const std::string& address, uint16_t port, int ttl)
{
    in_addr addr{};
    if (inet_pton(AF_INET, address.c_str(), &addr) != 1) {
        printf("udp_sender: no destination for \"%s\"\n", address.c_str());
        return;
    }
    dest_addr_ = addr.s_addr;
    dest_port_ = htons(port);
    if (socket_ == -1 || socket_ == 0)
        return;
    unsigned char hops = static_cast<unsigned char>(ttl);
    setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops);
    uint32_t host_order = ntohl(addr.s_addr);
    if (host_order >= 0xE0000100u && host_order <= 0xEFFFFFFFu) {
        ip_mreq group{};
        group.imr_multiaddr = addr;
        group.imr_interface.s_addr = htonl(INADDR_ANY);
        setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
    } else {
        int on = 1;
        setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
}

void udp_sender::start(const std::string& host, uint16_t port, int ttl)
{
    // The old worker reads the destination without a lock, so it must have ended before that
    // changes.
    end_worker();
    std::string address;
    if (!dotted_quad(host, &address)) {
        std::lock_guard<std::mutex> guard(resolver_mutex);
        // The lookup runs under resolver_mutex: lookups of several senders take turns, and a
        // resolver that called set_resolver() would deadlock.
        address = host_resolver ? host_resolver(host) : std::string();
    }
    if (!address.empty())
        set_destination(address, port, ttl);
    // Set before the thread exists, or its loop could find the flag false and end at once.
    running_ = true;
    worker_ = boost::thread(&udp_sender::udp_sender_thread, this);
}

int udp_sender::send(const uint8_t* data, int length)
{
    if (!data || length < 0)
        return -1;
    if (flow_kbps_ < 1) {
        if (socket_ == -1 || socket_ == 0 || !has_destination())
            return -1;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = dest_addr_;
        to.sin_port = dest_port_;
        return int(::sendto(socket_, data, size_t(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    }
    orla::shared_buffer packet;
    {
        std::lock_guard<std::mutex> guard(queue_mutex_);
        if (queue_.size() >= queue_limit)
            return 0;
    }
    if (!packet.buf->assign(data, uint32_t(length)))
        return 0;
    {
        std::lock_guard<std::mutex> guard(queue_mutex_);
        // The lock was released for the copy, so other senders may have filled the queue since the
        // first check. That one only spares a copy that would be dropped.
        if (queue_.size() >= queue_limit)
            return 0;
        queue_.push_back(packet);
    }
    { std::lock_guard<std::mutex> lock(wake_mutex_); } // the worker is waiting or sees the datagram
    wake_.notify_one();
    return 0;
}

size_t udp_sender::queued()
{
    std::lock_guard<std::mutex> guard(queue_mutex_);
    return queue_.size();
}

int udp_sender::send_next()
{
    orla::shared_buffer packet;
    {
        std::lock_guard<std::mutex> guard(queue_mutex_);
        if (queue_.empty())
            return 0;
        // Only the worker removes entries and send() appends at the back, so this is the datagram
        // whose size the worker just passed to wait_for_room(). It is sent after the lock is
        // released, so that sendto() does not hold up callers of send().
        packet = queue_.front();
        queue_.pop_front();
    }
    int length = int(packet.buf->size);
    if (socket_ != -1 && socket_ != 0 && has_destination()) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = dest_addr_;
        to.sin_port = dest_port_;
        ::sendto(socket_, packet.buf->data, size_t(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    return length;
}

void udp_sender::account(int bytes)
{
    int64_t now = monotonic_ms();
    window_.push_back({now, bytes});
    window_bytes_ += bytes;
    if (window_.size() > 1 && now - window_.front().ms > window_ms) {
        // Bits per millisecond equal kbit/s: 100000 bytes over 210 ms give 800000 / 210 = 3809.
        // The span is above 200 ms here, so the divisor is never zero.
        measured_kbps_ = uint32_t(window_bytes_ * 8 / (now - window_.front().ms));
        window_bytes_ -= window_.front().bytes;
        window_.pop_front();
    }
}

bool udp_sender::wait_for_room(int bytes)
{
    // Bytes that the flow rate allows in one window.
    const int64_t allowance = int64_t(flow_kbps_) * window_ms / 8;
    for (;;) {
        if (!running_)
            return false;
        int64_t now = monotonic_ms();
        while (!window_.empty() && now - window_.front().ms >= window_ms) {
            window_bytes_ -= window_.front().bytes;
            window_.pop_front();
        }
        // At 8080 kbps the allowance is 8080 * 200 / 8 = 202000 bytes, so 153 datagrams of 1316
        // bytes fit (201348) and the next one waits. An empty window admits any size, since a
        // datagram larger than the allowance would otherwise wait forever.
        if (window_.empty() || window_bytes_ + bytes <= allowance)
            return true;
        // The oldest entry leaves the window at its time + 200 ms.
        int64_t wait = window_.front().ms + window_ms - now;
        std::unique_lock<std::mutex> lock(wake_mutex_);
        // The predicate tests only for stop, so the notifications of send() do not cut the wait
        // short. After it the loop reads the clock again and drops expired entries.
        wake_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(wait, 1)), [this] { return !running_; });
    }
}

void udp_sender::udp_sender_thread()
{
    signal(SIGPIPE, SIG_IGN);
    thread_register("udp_sender");
    window_.clear();
    window_bytes_ = 0;
    measured_kbps_ = uint32_t(flow_kbps_ - 10);
    printf("flow_kbps:%d\n", flow_kbps_);
    while (running_) {
        int next = 0;
        {
            std::lock_guard<std::mutex> guard(queue_mutex_);
            if (!queue_.empty())
                next = int(queue_.front().buf->size);
        }
        if (!next) {
            // Nothing queued: sleep until a datagram arrives or stop (without a
            // flow rate nothing is ever queued, so this is a 1 s sleep).
            std::unique_lock<std::mutex> lock(wake_mutex_);
            // queued() takes queue_mutex_ while wake_mutex_ is held. send() therefore lets go of
            // queue_mutex_ before it locks wake_mutex_; nesting them the other way round could
            // deadlock.
            wake_.wait_for(lock, std::chrono::seconds(1), [this] { return !running_ || queued() > 0; });
            continue;
        }
        if (flow_kbps_ > 0 && !wait_for_room(next))
            break;
        account(send_next());
    }
    {
        std::lock_guard<std::mutex> guard(queue_mutex_);
        queue_.clear();
    }
    thread_unregister(0);
}

void udp_sender::end_worker()
{
    {
        // Clearing the flag under wake_mutex_ keeps the worker from missing the notification
        // between testing its predicate and going to sleep.
        std::lock_guard<std::mutex> lock(wake_mutex_);
        running_ = false;
    }
    wake_.notify_all();
    if (!worker_.joinable())
        return;
    if (!worker_.timed_join(boost::posix_time::milliseconds(10))) {
        puts("udp_sender_thread is running");
        worker_.join();
    }
}

void udp_sender::stop()
{
    // The worker is joined before the socket is closed, so it cannot send on a descriptor number
    // that has been closed or reused.
    end_worker();
    if (socket_ != -1 && socket_ != 0)
        ::close(socket_);
    socket_ = -1;
}
