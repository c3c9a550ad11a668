/*
 * Wraps one IPv4 datagram socket: bind replaces whatever socket was held, send writes single
 * datagrams through it, and clear or the destructor closes it. A descriptor reaches sock only
 * after a bind has succeeded, so send returns false before that.
 */
#include "netutil/simple_udp.h"

#include "netutil/ipv4_text.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

simple_udp::~simple_udp()
{
    clear();
}

int simple_udp::bind(const char* host, int& port)
{
    clear();
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (host && !resolve_ipv4(host, addr.sin_addr)) {
        ::close(s);
        return 0;
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return 0;
    }
    // Reads the bound address back, since with port 0 only the kernel knows which port it picked;
    // if the query fails, port keeps the caller's value.
    socklen_t len = sizeof addr;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    int size = 1048576;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sock = s;
    return 1;
}

bool simple_udp::send(const void* data, int length, unsigned address, int port)
{
    if (sock <= 0 || length < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(address);
    return ::sendto(sock, data, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) > 0;
}

void simple_udp::clear()
{
    if (sock > 0)
        ::close(sock);
    // The reset to -1 lets a second clear, such as the destructor's after an explicit one, close
    // nothing.
    sock = -1;
}
