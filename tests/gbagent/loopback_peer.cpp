/*
 * Opens IPv4 sockets on ports the kernel picks and moves bytes over them with bounded waits. The
 * constructors keep the descriptor and the port number in the object, and the destructors close
 * the descriptor. Receiving, accepting and reading first wait in poll, so a silent peer gives a
 * failure result instead of a hang.
 */
#include "loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int bound_socket(int type, const char* address, int& port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    // sin_port is still 0 here, so the kernel chooses a free port; getsockname then tells which.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return -1;
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    port = ntohs(a.sin_port);
    return fd;
}

bool readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

} // namespace

udp_peer::udp_peer(const char* address)
{
    fd_ = bound_socket(SOCK_DGRAM, address, port_);
}

udp_peer::~udp_peer()
{
    if (fd_ >= 0)
        close(fd_);
}

bool udp_peer::send_to(const std::string& data, int port, const char* address)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == ssize_t(data.size());
}

bool udp_peer::receive(std::string& out, int timeout_ms)
{
    if (!readable(fd_, timeout_ms))
        return false;
    // Larger than any IPv4 UDP payload, so a datagram is not cut.
    char buffer[65536];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0)
        return false;
    out.assign(buffer, size_t(n));
    return true;
}

tcp_listener::tcp_listener()
{
    fd_ = bound_socket(SOCK_STREAM, "127.0.0.1", port_);
    listen(fd_, 4);
}

tcp_listener::~tcp_listener()
{
    if (fd_ >= 0)
        close(fd_);
}

int tcp_listener::accept_one(int timeout_ms)
{
    if (!readable(fd_, timeout_ms))
        return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

bool tcp_listener::read_exact(int fd, uint8_t* out, size_t n, int timeout_ms)
{
    size_t done = 0;
    while (done < n) {
        // The time-out starts again for each chunk, so a slow trickle can take longer than
        // timeout_ms in total.
        if (!readable(fd, timeout_ms))
            return false;
        ssize_t got = read(fd, out + done, n - done);
        // 0 means the peer closed before n bytes came.
        if (got <= 0)
            return false;
        done += size_t(got);
    }
    return true;
}
