/*
 * Keeps a UDP socket together with its destination, and sorts IPv4 addresses by kind. The stored
 * address and port are in network byte order, while the two address functions take host byte
 * order, hence the ntohl between them. Opening clears the destination, and socket options belong
 * to the current socket, so set_destination() and set_buffer_size() have to follow each open.
 */
#include "outputs/udp_target.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

bool udp_joinable_multicast(uint32_t host_address)
{
    return host_address >= 0xE0000100u && host_address <= 0xEFFFFFFFu;
}

udp_address_class udp_address_class_of(uint32_t host_address)
{
    if ((host_address >> 24) == 0)
        return udp_address_class::this_network;
    if ((host_address >> 28) == 0xE)
        return udp_address_class::multicast;
    if (host_address == 0xFFFFFFFFu)
        return udp_address_class::broadcast;
    if ((host_address >> 28) == 0xF)
        return udp_address_class::reserved;
    return udp_address_class::host;
}

void udp_target::close()
{
    if (socket != -1 && socket != 0)
        ::close(socket);
    socket = -1;
    address = 0;
    port = 0;
}

bool udp_target::open(const char* host, int port_number, bool reuse)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(uint16_t(port_number));
    if (host) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
            return false;
        local.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    // Done only after the lookup, so that a host that does not resolve leaves the old socket and
    // destination in use.
    close();
    socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        socket = -1;
        return false;
    }
    // The option has to be set before bind() to have an effect on it.
    if (reuse) {
        int on = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(socket);
        socket = -1;
        return false;
    }
    return true;
}

void udp_target::set_destination(const std::string& ip, int port_number, uint32_t ttl)
{
    in_addr parsed{};
    if (inet_pton(AF_INET, ip.c_str(), &parsed) != 1) {
        printf("multicast address \"%s\" is not an IPv4 address, nothing is sent\n", ip.c_str());
        address = 0;
        port = 0;
        return;
    }
    address = parsed.s_addr;
    port = htons(uint16_t(port_number));
    // Only the low byte is kept, so a ttl of 300 becomes 44.
    unsigned char ttl_byte = static_cast<unsigned char>(ttl & 0xFF);
    setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl_byte, sizeof ttl_byte);
    if (udp_joinable_multicast(ntohl(address))) {
        ip_mreq group{};
        group.imr_multiaddr.s_addr = address;
        group.imr_interface.s_addr = htonl(INADDR_ANY);
        setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
    } else {
        int on = 1;
        setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
}

void udp_target::set_buffer_size(int bytes)
{
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void udp_target::open(const std::string& ip, uint32_t port_number, uint32_t ttl)
{
    // The result is not needed here: after a failure the socket is -1, has_destination() stays
    // false and send() does nothing.
    open(nullptr, 0, false);
    set_destination(ip, int(port_number), ttl);
}

void udp_target::send(const uint8_t* data, int length) const
{
    if (!has_destination() || length < 0)
        return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    // The field is 32 bits wide but holds an htons() result, so the cast loses nothing.
    to.sin_port = uint16_t(port);
    sendto(socket, data, size_t(length), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}
