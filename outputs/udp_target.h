// A UDP socket and the destination it sends to: the multicast output of a stream
// (MPEG-TS, RTP or private packet fragments), the RTSP server's own RTP/RTCP
// sockets, the RTSP multicast groups and the SAP announcer.
#pragma once

#include <cstdint>
#include <string>

struct udp_target {
    int socket = -1;
    uint32_t address = 0;  // network byte order
    uint32_t port = 0;     // network byte order

    // Closes the socket held, opens an IPv4 datagram socket (close-on-exec), with
    // SO_REUSEADDR when reuse is set, bound to the host's first address (null: any
    // address) and port (0: any). A host that does not resolve returns false and
    // leaves the record as it was; a socket that cannot be made or bound returns
    // false with the socket -1.
    bool open(const char* host, int port_number, bool reuse);
    // Stores the destination and sets the multicast TTL (one byte); joins a
    // multicast group (224.0.1.0-239.255.255.255), else allows broadcast. A text
    // that is not a dotted IPv4 address leaves no destination (logged): inet_addr
    // would make it 255.255.255.255 and broadcast.
    void set_destination(const std::string& ip, int port_number, uint32_t ttl);
    // SO_SNDBUF and SO_RCVBUF.
    void set_buffer_size(int bytes);
    // A fresh socket on any port towards ip:port with the multicast TTL.
    void open(const std::string& ip, uint32_t port_number, uint32_t ttl);
    // Closes the socket and forgets the destination; safe to repeat.
    void close();
    bool has_destination() const { return socket > 0 && address != 0 && port != 0; }
    // One datagram to the destination, when there is one.
    void send(const uint8_t* data, int length) const;
};

// True for the addresses whose group a socket joins: 224.0.1.0-239.255.255.255
// (host byte order).
bool udp_joinable_multicast(uint32_t host_address);

// What an IPv4 address (host byte order) is to a sender: "this network" (0.0.0.0/8,
// no destination), a multicast group (224.0.0.0/4), the limited broadcast
// 255.255.255.255, the reserved block 240.0.0.0/4, else a single host (a directed
// broadcast such as 192.168.1.255 cannot be told from one without its netmask).
enum class udp_address_class { this_network, host, multicast, broadcast, reserved };
udp_address_class udp_address_class_of(uint32_t host_address);
