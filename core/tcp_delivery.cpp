/*
 * Puts two independent questions to the kernel, so either can fail while the other still fills its
 * part of the result.
 */
#include "core/tcp_delivery.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

bool read_tcp_delivery(int sock, tcp_delivery& out)
{
    out = tcp_delivery{};
    if (sock < 0)
        return false;
    bool any = false;
    int held = 0;
    if (ioctl(sock, SIOCOUTQ, &held) == 0 && held >= 0) {
        out.held = uint64_t(held);
        any = true;
    }
    tcp_info info{};
    socklen_t length = sizeof info;
    // An older kernel returns a shorter structure; without the length check its missing field
    // would pass for zero acknowledged bytes.
    if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        length >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
        out.acked = info.tcpi_bytes_acked;
        out.acked_known = true;
        any = true;
    }
    return any;
}
