// TCP socket helper shared by encoderd and libsurvsip: one stream socket that
// connects out or listens, writes whole buffers and is shut down and closed once.
// A descriptor of 0 counts as no socket, like -1.
#pragma once

// Ignores SIGPIPE for the process, so that writing to a closed peer gives an
// error instead of a signal. Returns 0.
int sock_init();

class simple_tcp {
public:
    simple_tcp();
    explicit simple_tcp(int descriptor);
    ~simple_tcp();
    simple_tcp(const simple_tcp&) = delete;
    simple_tcp& operator=(const simple_tcp&) = delete;

    // Blocking connect to the first IPv4 address of host. 1 on success, else 0
    // (an unresolvable host leaves the object unchanged; otherwise no socket is
    // held after a failure).
    int connect(const char* host, int port);
    // A close-on-exec listening socket bound to address:port, backlog 128, in
    // place of any socket held before. False (and no socket) on failure.
    bool listen(const char* address, int port);
    // Writes every byte, resuming after partial writes. False when a write
    // failed or wrote nothing.
    bool send(const void* data, int length);
    // Shuts both directions down without releasing the descriptor: the peer sees
    // the end at once, and a thread blocked on the socket wakes, while the
    // descriptor number stays owned until clear().
    void shutdown();
    // Shuts down, closes ("closesocket %d" on standard output) and unsets a
    // held socket.
    void clear();
    bool is_open() const { return sock > 0; }

    int sock = -1;
};
