#include "outputs/udp_target.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

void udp_target::close()
{
    if (socket != -1 && socket != 0)
        ::close(socket);
    socket = -1;
}

void udp_target::open(const std::string& ip, uint32_t port_number, uint32_t ttl)
{
    close();
    socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket >= 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = 0;
        if (bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(socket);
            socket = -1;
        }
    } else {
        socket = -1;
    }
    in_addr parsed{};
    if (inet_pton(AF_INET, ip.c_str(), &parsed) != 1) {
        // inet_addr would turn such a text into 255.255.255.255 and broadcast the
        // stream: leave no destination instead.
        printf("multicast address \"%s\" is not an IPv4 address, nothing is sent\n", ip.c_str());
        address = 0;
        port = 0;
        return;
    }
    address = parsed.s_addr;
    port = htons(uint16_t(port_number));
    unsigned char ttl_byte = static_cast<unsigned char>(ttl & 0xFF);
    setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl_byte, sizeof ttl_byte);
    uint32_t host = ntohl(address);
    if (host >= 0xE0000100u && host <= 0xEFFFFFFFu) {
        ip_mreq group{};
        group.imr_multiaddr.s_addr = address;
        group.imr_interface.s_addr = htonl(INADDR_ANY);
        setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
    } else {
        int on = 1;
        setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
}

void udp_target::send(const uint8_t* data, int length) const
{
    if (socket < 1 || address == 0 || port == 0)
        return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = uint16_t(port);
    sendto(socket, data, size_t(length), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}
