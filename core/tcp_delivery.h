// How far a TCP socket's peer has taken what was written to it: the bytes it has
// acknowledged so far and those the socket still holds (unsent or unacknowledged).
// A server that streams to a client watches these to tell a client that reads
// slowly (acknowledged bytes go up) from one that does not read at all.
#pragma once

#include <cstdint>

struct tcp_delivery {
    // Bytes the peer acknowledged since the connection began; valid only when
    // acked_known (kernels before 4.1 do not report it).
    uint64_t acked = 0;
    bool acked_known = false;
    // Bytes in the socket's send buffer that the peer has not acknowledged.
    uint64_t held = 0;
};

// Reads the delivery state of a connected TCP socket; false when the socket
// answers neither question.
bool read_tcp_delivery(int sock, tcp_delivery& out);
