/*
 * Converts IPv4 addresses between text, host-order numbers and the network-order form that sockets
 * take.
 */
#include "netutil/ipv4_text.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>

uint32_t ip_string_to_uint(const char* text)
{
    int a = 0, b = 0, c = 0, d = 0;
    if (text)
        std::sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d);
    // Unsigned arithmetic: out-of-range fields wrap instead of overflowing.
    return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 |
           static_cast<uint32_t>(d);
}

std::string uint_to_ip_string(uint32_t address)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(address >> 24 & 0xff),
                  static_cast<int>(address >> 16 & 0xff), static_cast<int>(address >> 8 & 0xff),
                  static_cast<int>(address & 0xff));
    return text;
}

bool resolve_ipv4(const char* host, in_addr& out)
{
    // getaddrinfo rather than gethostbyname: several threads resolve at once.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (!host || getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
        return false;
    // Copied out before the list is freed; the AF_INET hint makes the cast valid. On failure, out
    // is not written.
    out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}
