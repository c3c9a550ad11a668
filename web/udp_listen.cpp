/*
 * Opens an IPv4 datagram socket, asking for address reuse before the bind because the option acts
 * at that point; the caller owns the returned descriptor and closes it.
 */
#include "web/udp_listen.h"

#include <netinet/in.h>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

int udp_listen_any(int port)
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(uint16_t(port));
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}
