/*
 * Measures how long chunks take to get from a sender in this process to many TCP clients on
 * loopback. The sending side writes a marker and the current time into each timed chunk; the
 * clients live in a child process, which subtracts that time from the kernel's receive stamp and
 * keeps the differences. Parent and child speak over two pipes: the child prints "ready" once
 * every client has its response header, then answers "r" with a line of figures and leaves on "q".
 * The processor split must be set before the child is forked, because the child reads it from a
 * variable it inherits. The load comes either from the web server or from a plain accept-and-write
 * sender, which gives a figure to compare with.
 */
#include "delivery_rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <linux/net_tstamp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/layer_wiring.h"
#include "core/settings.h"
#include "web/web_manager.h"

namespace delivery_bench {

namespace {

const char marker[8] = {'d', 'e', 'l', 'i', 'v', 'e', 'r', 'y'};
const char request[] = "GET /0.ts HTTP/1.1\r\nHost: bench\r\n\r\n";
const char ts_header[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n"
    "Access-Control-Allow-Origin: *\r\nServer: Nodu\r\n\r\n";

// The clock of the kernel's receive stamps: chunks carry it as their send time.
int64_t clock_ns()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The port field stays zero, so the kernel picks a free port and getsockname reads it back. On
// failure the result is -1 and port is left as it was.
int loopback_listener(int& port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 512) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

int free_port()
{
    int port = 0;
    int s = loopback_listener(port);
    close(s);
    return port;
}

// A send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// makes a closed connection an error return instead of a SIGPIPE that would end the process.
bool write_all(int fd, const void* data, size_t length)
{
    const char* at = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = send(fd, at, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += n;
        length -= size_t(n);
    }
    return true;
}

int no_interface(const char*, std::string&) { return 0; }
int no_modem() { return 0; }

// One client of the fleet: its response header, then how far it is into the
// current chunk and that chunk's first bytes (the marker and the stamp).
struct fleet_client {
    int fd = -1;
    std::string header;
    bool streaming = false;
    int got = 0;
    uint8_t head[16] = {};
};

// Sorts the caller's samples in place, so their arrival order is lost. Samples are nanoseconds and
// the report is in milliseconds.
client_fleet::report summarise(std::vector<int64_t>& samples, long bad)
{
    client_fleet::report r;
    r.chunks = long(samples.size());
    r.bad = bad;
    if (samples.empty())
        return r;
    std::sort(samples.begin(), samples.end());
    // The rank is rounded down to an existing sample: with 200 samples, 0.99 * 199 = 197.01 gives
    // index 197 and 0.5 * 199 = 99.5 gives index 99.
    auto at = [&](double q) { return double(samples[size_t(q * double(samples.size() - 1))]) / 1e6; };
    r.p50_ms = at(0.5);
    r.p99_ms = at(0.99);
    r.max_ms = double(samples.back()) / 1e6;
    return r;
}

// The last processor this process may run on, when it may run on three or more:
// the client fleet's, the rest being the senders', so that clients and senders do
// not take turns on a processor. -1 otherwise (nothing is pinned).
int fleet_processor(cpu_set_t& allowed)
{
    if (getenv("DELIVERY_BENCH_NO_PIN") || sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
        CPU_COUNT(&allowed) < 3)
        return -1;
    int last = CPU_SETSIZE - 1;
    // Ends without a bounds check because at least three processors are known to be in the set.
    while (!CPU_ISSET(last, &allowed))
        --last;
    return last;
}

// The processor pin_senders kept for the fleet; -1: none.
int fleet_cpu = -1;

// Receives at most length bytes of the client; the kernel's receive time of the
// last byte received (0 when it gave none) goes to stamp. -1 when nothing is
// waiting, 0 when the server ended the connection.
ssize_t receive_stamped(int fd, uint8_t* to, size_t length, int64_t& stamp)
{
    iovec part{to, length};
    // The kernel writes cmsghdr records here and the CMSG macros read them in place, hence the
    // alignment.
    alignas(cmsghdr) char control[256];
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(fd, &m, MSG_DONTWAIT);
    stamp = 0;
    // After a failed recvmsg the control buffer holds nothing valid, so got is tested before any
    // record is read.
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); got > 0 && c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) {
            timespec t[3];
            memcpy(t, CMSG_DATA(c), sizeof t);
            // The message carries three times; the first is the software stamp, the kind run_fleet
            // asks for.
            stamp = int64_t(t[0].tv_sec) * 1000000000 + t[0].tv_nsec;
        }
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return -1;
    // Errors other than "nothing waiting" are reported as 0 too, so the caller treats a reset like
    // an orderly end.
    return got < 0 ? 0 : got;
}

// Runs in the child: one thread serves every client and the command pipe on descriptor 0. Returns
// 0 on "q" or when the parent's end closes, 1 when a client cannot connect or loses its
// connection.
int run_fleet(int port, int count, int unit_bytes)
{
    std::vector<fleet_client> clients(static_cast<size_t>(count));
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The kernel stamps every segment as it comes in on loopback.
        int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
        setsockopt(s, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !write_all(s, request, sizeof request - 1)) {
            fprintf(stderr, "fleet: client %d cannot connect to %d\n", i, port);
            return 1;
        }
        clients[size_t(i)].fd = s;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = uint32_t(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, s, &e);
    }
    epoll_event in{};
    in.events = EPOLLIN;
    // Clients are identified by their index, so the largest value is free to mean the command
    // pipe.
    in.data.u32 = UINT32_MAX;
    epoll_ctl(ep, EPOLL_CTL_ADD, 0, &in);

    int waiting_headers = count;
    std::vector<int64_t> samples;
    long bad = 0;
    std::vector<epoll_event> events(size_t(count) + 1);
    std::vector<uint8_t> unit(static_cast<size_t>(unit_bytes));
    uint8_t* buffer = unit.data();
    for (;;) {
        int n = epoll_wait(ep, events.data(), int(events.size()), -1);
        for (int k = 0; k < n; ++k) {
            const uint32_t id = events[size_t(k)].data.u32;
            if (id == UINT32_MAX) {
                char command = 0;
                if (read(0, &command, 1) != 1 || command == 'q')
                    return 0;
                client_fleet::report r = summarise(samples, bad);
                printf("%ld %ld %.6f %.6f %.6f\n", r.chunks, r.bad, r.p50_ms, r.p99_ms, r.max_ms);
                // Standard output is a pipe here and therefore buffered; without the flush the
                // parent would stay blocked in read_line.
                fflush(stdout);
                // Starting afresh makes each report cover only the chunks since the one before.
                samples.clear();
                bad = 0;
                continue;
            }
            fleet_client& c = clients[id];
            // Each receive ends at the end of the current chunk, so that its
            // stamp is the time the chunk's last byte came in.
            for (;;) {
                // The header is read a byte at a time so that no chunk byte is swallowed with it.
                // Later reads ask for the rest of the chunk: with 1316-byte units and 1000 bytes
                // in, 316.
                const size_t want = c.streaming ? size_t(unit_bytes - c.got) : 1;
                int64_t stamp = 0;
                const ssize_t got = receive_stamped(c.fd, buffer, want, stamp);
                if (got < 0)
                    break;
                if (got == 0) {
                    fprintf(stderr, "fleet: the server ended client %u\n", id);
                    return 1;
                }
                if (!c.streaming) {
                    c.header.push_back(char(buffer[0]));
                    if (c.header.size() >= 4 && c.header.compare(c.header.size() - 4, 4, "\r\n\r\n") == 0) {
                        c.streaming = true;
                        if (--waiting_headers == 0) {
                            printf("ready\n");
                            fflush(stdout);
                        }
                    }
                    continue;
                }
                // The first 16 bytes may come in pieces: after a first receive of 10 bytes, the
                // next one adds at most 6, at offset 10.
                if (c.got < int(sizeof c.head))
                    memcpy(c.head + c.got, buffer, std::min(size_t(got), sizeof c.head - size_t(c.got)));
                c.got += int(got);
                if (c.got < unit_bytes)
                    continue;
                c.got = 0;
                int64_t sent;
                memcpy(&sent, c.head + 8, sizeof sent);
                // A stamped chunk begins with the marker's 'd', so it cannot be taken for this
                // one.
                if (c.head[0] == 0x47 && c.head[1] == 0x40 && c.head[2] == 0x00)
                    continue; // the stream's start (stream_start_chunk), not timed
                // Chunks are cut by byte count alone, so a lost byte would put the later ones out
                // of step, and the marker test shows it.
                if (memcmp(c.head, marker, sizeof marker) != 0 || stamp == 0) {
                    ++bad;
                    continue;
                }
                samples.push_back(stamp - sent);
            }
        }
    }
}

}  // namespace

// Call this before starting sender threads and before creating a client_fleet: the mask applies to
// the calling thread and is inherited by threads and processes it creates later. With processors 0
// to 7 allowed, the senders keep 0 to 6 and the fleet gets 7.
void pin_senders()
{
    cpu_set_t set;
    const int last = fleet_processor(set);
    if (last < 0)
        return;
    CPU_CLR(last, &set);
    if (sched_setaffinity(0, sizeof set, &set) == 0)
        fleet_cpu = last;
}

int start_web_server()
{
    wire_layers();
    default_config(device_probes{no_interface, no_modem});
    const int port = free_port();
    int second = free_port();
    g_system_config.http_port = uint32_t(second);
    web_server_start_on(port, second);
    return port;
}

// Needs at least 16 bytes: 8 of marker, then 8 of time in the machine's own byte order, which the
// fleet, running on the same machine, copies straight back.
void stamp_chunk(uint8_t* chunk)
{
    memcpy(chunk, marker, sizeof marker);
    const int64_t t = clock_ns();
    memcpy(chunk + 8, &t, sizeof t);
}

// A unit as a TS stream starts: the PAT, then a key picture's first packet. A new
// HTTP-TS reader starts at such tables, so each feed begins with one.
static std::vector<uint8_t> stream_start_chunk(int unit_bytes)
{
    std::vector<uint8_t> chunk(size_t(unit_bytes), 0xFF);
    const uint8_t pat[] = {0x47, 0x40, 0x00, 0x10};
    const uint8_t key[] = {0x47, 0x41, 0x00, 0x30, 0x01, 0x40, 0x00, 0x00, 0x01, 0xE0};
    memcpy(chunk.data(), pat, sizeof pat);
    // The second packet starts at 188, the TS packet length, so a unit must hold at least 198
    // bytes.
    memcpy(chunk.data() + 188, key, sizeof key);
    return chunk;
}

void feed(double seconds, const std::function<void(const uint8_t*, int)>& push, const feed_profile& profile)
{
    const int unit_bytes = profile.unit_bytes;
    const std::vector<uint8_t> start_chunk = stream_start_chunk(unit_bytes);
    push(start_chunk.data(), unit_bytes);
    std::vector<uint8_t> chunk(size_t(unit_bytes), 0x47);
    const double frame_bytes = profile.bits_per_second / 8.0 / frames_per_second;
    const auto start = std::chrono::steady_clock::now();
    const int frames = int(seconds * frames_per_second);
    double due = 0;
    for (int f = 0; f < frames; ++f) {
        // Each deadline is counted from the start, so one late wake-up does not delay all later
        // frames. The cast comes before the multiplication because an int would overflow from
        // frame 2148 on.
        std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(f) * 1000000 / frames_per_second));
        // The remainder carries over to keep the average rate: at 40000 bytes a frame and
        // 1316-byte units, two frames give 30 chunks each, leaving 520 and then 1040 bytes, and
        // the third gives 31.
        for (due += frame_bytes; due >= unit_bytes; due -= unit_bytes) {
            // Stamped just before its own push, so time spent pushing earlier chunks of the frame
            // is not charged to it. The buffer is reused, so push must not keep the pointer.
            stamp_chunk(chunk.data());
            push(chunk.data(), unit_bytes);
        }
    }
}

// User plus system time of all this process's threads since it began; the running fleet child is
// not included. Take the difference of two calls to measure an interval.
double process_cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long process_context_switches()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

plain_sender::plain_sender()
{
    listener_ = loopback_listener(port_);
}

// The accepting thread appends to clients_, so it must have ended before the list is walked and
// the listener closed.
plain_sender::~plain_sender()
{
    wait_clients();
    for (int c : clients_)
        close(c);
    if (listener_ >= 0)
        close(listener_);
}

// Works in the background because the client_fleet constructor blocks until every client has its
// header; call this first, then build the fleet. clients_ has no lock, so wait_clients must come
// before send_to_all. A second call also needs wait_clients first, since assigning over a running
// thread ends the program.
void plain_sender::accept_clients(int count)
{
    accepting_ = std::thread([this, count] {
        for (int i = 0; i < count; ++i) {
            int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            // The client's request, then the same header the web server sends.
            std::string got;
            char b[512];
            while (got.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(c, b, sizeof b, 0);
                if (n <= 0)
                    break;
                got.append(b, size_t(n));
            }
            // As the unit's connection threads do: no small write waits for an ACK.
            int on = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            write_all(c, ts_header, sizeof ts_header - 1);
            clients_.push_back(c);
        }
    });
}

void plain_sender::wait_clients()
{
    if (accepting_.joinable())
        accepting_.join();
}

// Clients are served in turn with blocking writes, so a later client's delay includes the writes
// before it. A failed write is ignored and the rest are still served.
void plain_sender::send_to_all(const uint8_t* data, int length)
{
    for (int c : clients_)
        write_all(c, data, size_t(length));
}

client_fleet::client_fleet(int port, int count, int unit_bytes)
{
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) {
        perror("pipe");
        exit(1);
    }
    // Built before the fork: in a child forked from a threaded process, allocating memory could
    // hang on a lock another thread held.
    const std::string port_text = std::to_string(port), count_text = std::to_string(count),
                      unit_text = std::to_string(unit_bytes);
    pid_ = fork();
    if (pid_ == 0) {
        if (fleet_cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(fleet_cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        // The copies made by dup2 stay open across exec, while the original pipe ends close by
        // themselves.
        dup2(down[0], 0);
        dup2(up[1], 1);
        // Starts this same executable again, with the five arguments fleet_main checks for.
        execl("/proc/self/exe", "fleet", "--fleet", port_text.c_str(), count_text.c_str(), unit_text.c_str(),
              nullptr);
        _exit(127);
    }
    close(down[0]);
    // If the parent kept this write end, read_line would never see the end of the pipe after the
    // child died.
    close(up[1]);
    to_child_ = down[1];
    from_child_ = up[0];
    // Blocks until all clients have their headers. A child that fails closes the pipe, which gives
    // an empty line and ends up here as well.
    if (read_line() != "ready") {
        fprintf(stderr, "the client fleet did not start\n");
        exit(1);
    }
}

client_fleet::~client_fleet()
{
    if (write(to_child_, "q", 1) != 1)
        kill(pid_, SIGTERM);
    close(to_child_);
    close(from_child_);
    // Reaps the child, so that none is left as a zombie when several fleets are run in turn.
    waitpid(pid_, nullptr, 0);
}

// Returns what it has when the pipe ends, so an empty string can mean that the child is gone.
std::string client_fleet::read_line()
{
    std::string line;
    char c;
    while (read(from_child_, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line;
}

client_fleet::report client_fleet::collect()
{
    // Chunks still on their way arrive within this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    report r;
    if (write(to_child_, "r", 1) != 1)
        return r;
    // The fields must keep the order in which run_fleet prints them. An empty line leaves the
    // report at its initial values.
    sscanf(read_line().c_str(), "%ld %ld %lf %lf %lf", &r.chunks, &r.bad, &r.p50_ms, &r.p99_ms, &r.max_ms);
    return r;
}

// Returns -1 when the arguments are not a fleet's, otherwise the child's exit status from
// run_fleet.
int fleet_main(int argc, char** argv)
{
    if (argc != 5 || strcmp(argv[1], "--fleet") != 0)
        return -1;
    return run_fleet(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
}

std::string format_report(const client_fleet::report& r)
{
    if (r.chunks == 0)
        return "FAILED: no chunk reached the clients (no figure)";
    char text[160];
    snprintf(text, sizeof text, "%7ld chunks  median %7.3f ms  99th %7.3f ms  max %8.3f ms%s", r.chunks, r.p50_ms,
             r.p99_ms, r.max_ms, r.bad ? "  (misframed or unstamped chunks!)" : "");
    return text;
}

}  // namespace delivery_bench
