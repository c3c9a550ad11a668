// Timing of the TCP service framework's threads. The defaults are the unit's
// values; tests shorten them so that idle and close-after-send ends come quickly.
#pragma once

// A connection that has not delivered a whole request head this long after it was
// accepted, or after its last request was answered, is closed: a client that
// trickles half a head must not hold a thread and a descriptor for ever.
const int tcp_request_timeout_s = 15;

struct tcp_timing {
    int quiet_sleep_ms = 50;           // length of a quiet round (the wait ends early on work)
    int slow_poll_ms = 1000;           // added to a quiet round once a connection has gone quiet
    int fast_rounds = 20;              // quiet rounds polled without waiting
    int close_after_send_rounds = 100; // quiet rounds that end a close-after-send connection
    int io_timeout_s = 5;              // send and receive time-out of a connection socket
    int accept_backoff_ms = 100;       // pause after accept ran out of descriptors or memory
    // A connection that wrote less than stream_gap_ms ago is streaming: when work
    // wakes it while its service is still queuing a burst (a frame's chunks, each
    // queued on every client in turn), it lets the burst gather until the service
    // has queued nothing for burst_gap_us, or until its oldest queued packet has
    // waited gather_us, and writes it in one call, instead of waking and writing
    // once per chunk.
    int stream_gap_ms = 100;
    int burst_gap_us = 300;
    int gather_us = 1000;
    int request_timeout_s = tcp_request_timeout_s;  // see above; 0: no limit
    // Connection threads woken at once to write a burst, each for its own client
    // and then for others whose threads stay asleep; 0: half the processors.
    int helpers = 0;
};
