// The UDP destination of a stream's multicast output (MPEG-TS, RTP or private
// packet fragments): one socket, the destination address and port.
#pragma once

#include <cstdint>
#include <string>

struct udp_target {
    int socket = -1;
    uint32_t address = 0;  // network byte order
    uint32_t port = 0;     // network byte order

    // Opens a fresh socket for the destination ip:port with the multicast TTL;
    // joins a multicast group (224.0.1.0-239.255.255.255), else allows broadcast.
    // A text that is not a dotted IPv4 address leaves no destination (logged).
    void open(const std::string& ip, uint32_t port_number, uint32_t ttl);
    // Closes the socket; safe to repeat.
    void close();
    // One datagram to the destination, when there is one.
    void send(const uint8_t* data, int length) const;
};
