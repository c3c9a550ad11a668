/*
 * Connects with a time limit and then sends packets over TCP without blocking, each behind a
 * two-byte length. All bytes pass through backlog_, which keeps what the socket did not take, so
 * packets leave whole and in order. A send error closes the link, and send_packet then refuses
 * packets until connect is called again.
 */
#include "gbagent/media_tcp_link.h"

#include "gbagent/agent_log.h"
#include "netutil/ipv4_text.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

int media_tcp_link::connect(const std::string& address, int port, int timeout_ms)
{
    close();
    sockaddr_in to{};
    if (!resolve_ipv4(address.c_str(), to.sin_addr) || port <= 0 || port > 65535)
        return 0;
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return 0;
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS) {
            ::close(s);
            return 0;
        }
        pollfd waiting{s, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        // A socket also turns writable when its connection fails, so SO_ERROR has to tell the two
        // apart.
        if (::poll(&waiting, 1, timeout_ms) != 1 || getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
            error != 0) {
            ::close(s);
            return 0;
        }
    }
    socket_.sock = s;
    return 1;
}

int media_tcp_link::local_port() const
{
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (!socket_.is_open() || ::getsockname(socket_.sock, reinterpret_cast<sockaddr*>(&local), &size) != 0)
        return 0;
    return ntohs(local.sin_port);
}

bool media_tcp_link::flush()
{
    size_t done = 0;
    while (done < backlog_.size()) {
        // MSG_NOSIGNAL turns a closed connection into an error return, where SIGPIPE could end the
        // process.
        ssize_t n = ::send(socket_.sock, backlog_.data() + done, backlog_.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full send buffer is no failure: the rest waits in the backlog for the next flush.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        backlog_.erase(0, done);
        return false;
    }
    backlog_.erase(0, done);
    return true;
}

bool media_tcp_link::send_packet(const void* packet, unsigned length)
{
    // A longer packet would not fit the two-byte length.
    if (!socket_.is_open() || length > 0xFFFF)
        return false;
    if (!flush()) {
        log_info("media connection lost");
        close();
        return false;
    }
    // The packet is dropped before any of it is queued, since a partial one would put the receiver
    // out of step with the lengths.
    if (backlog_.size() + length + 2 > backlog_limit) {
        if (dropped_++ % 1000 == 0)
            log_info("media peer does not read: %lu packets dropped", dropped_);
        return false;
    }
    // High byte first: a length of 1400 (0x0578) is sent as 05 78.
    const char prefix[2] = {static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
    backlog_.append(prefix, 2);
    backlog_.append(static_cast<const char*>(packet), length);
    if (!flush()) {
        log_info("media connection lost");
        close();
        return false;
    }
    // Sent or still queued: true does not mean that the peer has received the packet.
    return true;
}
