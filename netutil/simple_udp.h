// UDP socket helpers shared by encoderd and libsurvsip: one datagram socket that
// can be bound (with the chosen port read back) and send to an IPv4 address, and
// the thin tiny_udp wrapper that the media sessions use.
#pragma once

class simple_udp {
public:
    simple_udp() = default;
    ~simple_udp();
    simple_udp(const simple_udp&) = delete;
    simple_udp& operator=(const simple_udp&) = delete;

    // Binds a new socket to the first IPv4 address of host (any address when host
    // is null) and port; port 0 lets the system choose and the chosen port is
    // written back. Returns 1 on success, 0 on failure (no socket is then held).
    int bind(const char* host, int& port);
    // One datagram to address:port (both in host order). True when sendto
    // reported a positive count.
    bool send(const void* data, int length, unsigned address, int port);
    // Closes the socket when one is held.
    void clear();

    int sock = -1;
};

class tiny_udp {
public:
    int open(const char* host, int& port) { return udp.bind(host, port); }
    bool send_to(const void* data, int length, unsigned address, int port)
    {
        return udp.send(data, length, address, port);
    }
    int close()
    {
        udp.clear();
        return 1;
    }

    simple_udp udp;
};
