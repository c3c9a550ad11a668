// The parts the delivery benchmarks share: the unit's web server in this process,
// a plain one-thread sender of the same chunks to compare it with, a fleet of
// HTTP-TS clients in a child process that times every chunk's arrival by the
// kernel's receive stamp of its last byte (so that the clients' own turns on the
// processor do not count), and the chunk schedules of two streams: a default stream
// of 3.2 Mbit/s video and 128 kbit/s audio, written by the muxer in 7 x 188-byte
// chunks, a frame's worth 30 times a second; and a low-rate stream like the unit's
// own small pictures (about 0.27 Mbit/s), one 6 x 188-byte burst per frame, smaller
// than one chunk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace delivery_bench {

const int chunk_bytes = 7 * 188;
const int frames_per_second = 30;
const int stream_bits_per_second = 3200000 + 128000;

// A stream's schedule: bursts of unit_bytes (each stamped and timed as one unit by
// the fleet), as many per frame as bits_per_second gives.
struct feed_profile {
    const char* name;
    int unit_bytes;
    double bits_per_second;
};
const feed_profile default_stream = {"3.3 Mbit/s stream, 1316-byte chunks", chunk_bytes, stream_bits_per_second};
const feed_profile low_rate_stream = {"low-rate stream, one 1128-byte burst per frame", 6 * 188,
                                      6 * 188 * 8.0 * frames_per_second};

// Keeps this process (the senders) off the last processor it may run on, when it
// may run on three or more: the client fleet runs there alone. Call before any
// thread starts. DELIVERY_BENCH_NO_PIN in the environment leaves both unpinned.
void pin_senders();

// Starts the unit's web server (default settings) on two free ports; returns the
// first, which serves /0.ts.
int start_web_server();

// Writes a marker and the CLOCK_MONOTONIC time in nanoseconds into the chunk's
// first 16 bytes, for the fleet to time its arrival.
void stamp_chunk(uint8_t* chunk);

// Calls push with a chunk that starts the stream (the tables in front of a key
// picture, where a new reader starts; the fleet does not time it), then for every
// chunk of `seconds` of the stream, in real time: a frame's chunks back to back,
// then a pause until the next frame is due.
void feed(double seconds, const std::function<void(const uint8_t* chunk, int length)>& push,
          const feed_profile& profile = default_stream);

// CPU time (user and system) of this process so far, in seconds.
double process_cpu_seconds();
// Context switches (voluntary and not) of this process's threads so far.
long process_context_switches();

// A loopback listener that answers each client's request with the live TS header
// and then writes each chunk to every client in turn, on the caller's thread.
class plain_sender {
public:
    plain_sender();
    ~plain_sender();
    int port() const { return port_; }
    // Accepts count clients on a thread of its own; wait_clients joins it.
    void accept_clients(int count);
    void wait_clients();
    void send_to_all(const uint8_t* data, int length);

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> clients_;
    std::thread accepting_;
};

// A child process (this program run again) whose count connections each ask port
// for /0.ts and time every complete unit of unit_bytes from its stamp to its last
// byte.
class client_fleet {
public:
    struct report {
        long chunks = 0;
        long bad = 0;  // chunks whose marker was not where it belonged
        // From the chunk's stamp to the kernel's receive stamp of its last byte.
        double p50_ms = 0, p99_ms = 0, max_ms = 0;
    };
    // Returns once every client has its response header.
    client_fleet(int port, int count, int unit_bytes = chunk_bytes);
    ~client_fleet();
    client_fleet(const client_fleet&) = delete;
    client_fleet& operator=(const client_fleet&) = delete;
    // The chunks that arrived since the last collect, once they have arrived.
    report collect();

private:
    int pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string read_line();
};

// The child's side: when argv asks for a fleet, runs it and returns its exit
// status; otherwise -1 and the benchmark runs.
int fleet_main(int argc, char** argv);

// The report's figures, or why it has none (no chunk arrived: the round failed).
std::string format_report(const client_fleet::report& r);

}  // namespace delivery_bench
