/*
 * Owns one descriptor, which connect and listen replace and clear releases. Both work on a local
 * descriptor and store it in sock only after success, so a half-opened socket is never visible
 * through the object.
 */
#include "netutil/simple_tcp.h"

#include "netutil/ipv4_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>

int sock_init()
{
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

simple_tcp::simple_tcp()
{
    static std::once_flag once;
    // Runs once per process, however many objects are created on however many threads.
    std::call_once(once, sock_init);
}

// Takes ownership: the destructor closes the descriptor, so the caller must not close it as well.
simple_tcp::simple_tcp(int descriptor) : simple_tcp()
{
    sock = descriptor;
}

simple_tcp::~simple_tcp()
{
    clear();
}

int simple_tcp::connect(const char* host, int port)
{
    sockaddr_in addr{};
    if (!resolve_ipv4(host, addr.sin_addr))
        return 0;
    // Comes after the lookup, so an unresolvable host does not cost the caller its present
    // connection.
    clear();
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return 0;
    }
    sock = s;
    return 1;
}

bool simple_tcp::listen(const char* address, int port)
{
    sockaddr_in addr{};
    if (!resolve_ipv4(address, addr.sin_addr))
        return false;
    clear();
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 128) != 0) {
        ::close(s);
        return false;
    }
    sock = s;
    return true;
}

bool simple_tcp::send(const void* data, int length)
{
    // A length of 0 on an open socket succeeds without a system call.
    if (sock <= 0 || length < 0)
        return false;
    const char* at = static_cast<const char*>(data);
    size_t left = static_cast<size_t>(length);
    while (left > 0) {
        ssize_t n = ::send(sock, at, left, MSG_NOSIGNAL);
        // An interrupted call wrote nothing, so it is repeated from the same position.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void simple_tcp::shutdown()
{
    // sock keeps its value, so is_open() stays true until clear().
    if (sock > 0)
        ::shutdown(sock, SHUT_RDWR);
}

void simple_tcp::clear()
{
    if (sock <= 0)
        return;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    printf("closesocket %d\n", sock);
    // Makes a second clear(), such as the destructor's, do nothing instead of closing a number the
    // system may have reused.
    sock = -1;
}
