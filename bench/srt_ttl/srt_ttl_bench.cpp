// What a time to live on each SRT message costs on a loaded machine: the unit's SRT
// listener sends a numbered MPEG-TS stream (one PID, continuity counter counting)
// to srt-live-transmit on loopback while stress-ng keeps every processor busy, in
// interleaved rounds with the old limit (udp_ttl, 64 ms) and with none. It prints
// per round the packets sent and received and the continuity errors the receiver's
// capture holds. A figure, not a test: it asserts nothing. A round that measured
// nothing (no listener, no packet received) prints why and no figure and makes the
// status 1; a bad argument stops it at once with status 2.
//
// Usage: srt_ttl_bench [ROUNDS=3] [SECONDS=12] [PORT=9710]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/lib/bench_args.h"
#include "core/settings.h"
#include "outputs/srt_muxer.h"

namespace {

constexpr int pid_of_stream = 0x100;
constexpr int packets_per_message = 7;
// About 4 Mbit/s: 380 messages of 1316 bytes a second, in 10 ms batches.
constexpr int messages_per_batch = 4;

int no_mac(const char*, std::string&) { return 0; }
int no_modem() { return 0; }

pid_t spawn(const std::vector<std::string>& args, const std::string& output)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (!output.empty()) {
        FILE* f = freopen(output.c_str(), "wb", stdout);
        (void)f;
    }
    FILE* quiet = freopen("/dev/null", "w", stderr);
    (void)quiet;
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

void end(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

struct capture_figures {
    long packets = 0;
    long continuity_errors = 0;
};

capture_figures read_capture(const std::string& path)
{
    capture_figures f;
    FILE* in = fopen(path.c_str(), "rb");
    if (!in)
        return f;
    unsigned char packet[188];
    int last = -1;
    while (fread(packet, 1, sizeof packet, in) == sizeof packet) {
        if (packet[0] != 0x47 || (((packet[1] & 0x1f) << 8) | packet[2]) != pid_of_stream)
            continue;
        ++f.packets;
        int cc = packet[3] & 0x0f;
        if (last >= 0 && cc != ((last + 1) & 0x0f))
            ++f.continuity_errors;
        last = cc;
    }
    fclose(in);
    return f;
}

// One round: the listener with the time to live ttl_ms sends for seconds. False when
// it measured nothing (no listener, or no packet received): no figure is printed.
bool round(int ttl_ms, int seconds, int port, const char* capture)
{
    srt_muxer::set_message_ttl_ms(ttl_ms);
    srt_muxer listener;
    if (listener.open(0, srt_muxer::listener, std::string(), port) != 0) {
        printf("FAILED: listener on %d not opened\n", port);
        return false;
    }
    const unsigned cpus = std::thread::hardware_concurrency();
    pid_t stress = spawn({"stress-ng", "--cpu", std::to_string(cpus * 2), "--timeout",
                          std::to_string(seconds + 10) + "s", "--quiet"}, "");
    pid_t receiver = spawn({"srt-live-transmit", "-q", "srt://127.0.0.1:" + std::to_string(port) +
                            "?mode=caller&latency=150", "file://con"}, capture);
    for (int i = 0; i < 500 && listener.client_count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    long sent = 0;
    unsigned char message[srt_muxer::message_bytes];
    int cc = 0;
    const auto end_at = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end_at) {
        for (int m = 0; m < messages_per_batch; ++m) {
            for (int p = 0; p < packets_per_message; ++p) {
                unsigned char* packet = message + 188 * p;
                packet[0] = 0x47;
                packet[1] = pid_of_stream >> 8;
                packet[2] = pid_of_stream & 0xff;
                packet[3] = 0x10 | (cc & 0x0f);
                for (int b = 4; b < 188; ++b)
                    packet[b] = static_cast<unsigned char>(sent + b);
                cc = (cc + 1) & 0x0f;
                ++sent;
            }
            listener.write(message, sizeof message);
        }
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    // Let the receiver take what is still on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    listener.close();
    end(receiver);
    end(stress);
    capture_figures f = read_capture(capture);
    unlink(capture);
    if (f.packets == 0) {
        printf("%-8s FAILED: the receiver got no packet (sent %ld): no figure\n",
               ttl_ms < 0 ? "none" : (std::to_string(ttl_ms) + " ms").c_str(), sent);
        return false;
    }
    printf("%-8s %6d %10ld %10ld %12ld\n", ttl_ms < 0 ? "none" : (std::to_string(ttl_ms) + " ms").c_str(),
           seconds, sent, f.packets, f.continuity_errors);
    fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const char* usage = "srt_ttl_bench [ROUNDS=3] [SECONDS=12] [PORT=9710]";
    bench_args::at_most(argc, argv, 3, usage);
    const int rounds = int(bench_args::whole(argc, argv, 1, "ROUNDS", 3, 1, 1000, usage));
    const int seconds = int(bench_args::whole(argc, argv, 2, "SECONDS", 12, 1, 3600, usage));
    const int port = int(bench_args::whole(argc, argv, 3, "PORT", 9710, 1, 65535, usage));
    default_config(device_probes{no_mac, no_modem});
    char capture[] = "/tmp/srt_ttl_bench_XXXXXX";
    int fd = mkstemp(capture);
    if (fd < 0)
        return 1;
    close(fd);
    printf("%-8s %6s %10s %10s %12s\n", "ttl", "secs", "sent", "received", "cc errors");
    int failed = 0;
    for (int r = 0; r < rounds; ++r) {
        failed += !round(int(g_system_config.udp_ttl), seconds, port, capture);
        failed += !round(-1, seconds, port, capture);
    }
    unlink(capture);
    printf("%d of %d rounds failed\n", failed, 2 * rounds);
    return failed ? 1 : 0;
}
