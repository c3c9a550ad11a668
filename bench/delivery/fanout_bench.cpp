// Fan-out cost: 200 HTTP-TS clients of one stream served by the unit's web server,
// against a plain one-thread sender writing the same units to 200 clients of its
// own, in one run with interleaved rounds, for two streams: the 3.3 Mbit/s default
// stream in whole chunks, and a low-rate stream like the unit's own small pictures,
// one burst smaller than a chunk per frame. The clients run in a child process, so
// this process's CPU time is the senders' alone. Prints CPU and context switches
// per client-second and the ratio; asserts nothing. A round in which no unit reached
// the clients of either sender prints why and no figure, is counted, and makes the
// status 1.
#include <cstdio>
#include <string>

#include "bench/lib/bench_args.h"
#include "delivery_rig.h"
#include "web/web_server.h"

using namespace delivery_bench;

namespace {

struct cost {
    double cpu = 0;
    long switches = 0;
    long units = 0;
};

// One stream's rounds; returns the web server's CPU per client over the plain
// sender's over the rounds that measured, or -1 when none did.
double measure(const feed_profile& profile, int web_port, int clients, double seconds, int rounds, int& failed)
{
    plain_sender plain;
    plain.accept_clients(clients);
    client_fleet plain_fleet(plain.port(), clients, profile.unit_bytes);
    plain.wait_clients();
    client_fleet web_fleet(web_port, clients, profile.unit_bytes);

    // CPU seconds and context switches of each phase, without the pause of the collection.
    auto phase = [&](const std::function<void(const uint8_t*, int)>& push, client_fleet& fleet, cost& c) {
        const double cpu = process_cpu_seconds();
        const long switches = process_context_switches();
        feed(seconds, push, profile);
        client_fleet::report r = fleet.collect();
        c.cpu += process_cpu_seconds() - cpu;
        c.switches += process_context_switches() - switches;
        c.units += r.chunks;
    };
    const double client_seconds = clients * seconds;
    printf("\n%s (%.2f Mbit/s), %d HTTP-TS clients, %d rounds of %.1f s\n", profile.name,
           profile.bits_per_second / 1e6, clients, rounds, seconds);
    double web_total = 0, plain_total = 0;
    for (int round = 0; round < rounds; ++round) {
        cost web, direct;
        phase([](const uint8_t* u, int n) { web_push_ts(0, u, n); }, web_fleet, web);
        phase([&](const uint8_t* u, int n) { plain.send_to_all(u, n); }, plain_fleet, direct);
        if (web.units == 0 || direct.units == 0) {
            printf("round %d: FAILED: no unit reached the clients (web server %ld units, one-thread sender %ld): "
                   "no figure\n",
                   round + 1, web.units, direct.units);
            ++failed;
            continue;
        }
        web_total += web.cpu;
        plain_total += direct.cpu;
        printf("round %d: web server %.3f ms CPU and %.1f context switches per client-second (%ld units), "
               "one-thread sender %.3f ms and %.1f (%ld units): ratio %.2f\n",
               round + 1, web.cpu * 1000 / client_seconds, web.switches / client_seconds, web.units,
               direct.cpu * 1000 / client_seconds, direct.switches / client_seconds, direct.units,
               direct.cpu > 0 ? web.cpu / direct.cpu : 0.0);
    }
    return plain_total > 0 ? web_total / plain_total : -1.0;
}

} // namespace

int main(int argc, char** argv)
{
    int fleet = fleet_main(argc, argv);
    if (fleet >= 0)
        return fleet;
    const char* usage = "delivery_fanout_bench [SECONDS=4]";
    bench_args::at_most(argc, argv, 1, usage);
    const int clients = 200;
    const double seconds = bench_args::seconds(argc, argv, 1, "SECONDS", 4.0, 3600, usage);
    const int rounds = 3;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    pin_senders();
    const int web_port = start_web_server();
    int failed = 0;
    const double high = measure(default_stream, web_port, clients, seconds, rounds, failed);
    const double low = measure(low_rate_stream, web_port, clients, seconds, rounds, failed);
    // A stream none of whose rounds measured has no ratio.
    auto ratio = [](double r) {
        char text[32] = "no figure";
        if (r >= 0)
            snprintf(text, sizeof text, "%.2f", r);
        return std::string(text);
    };
    printf("\nCPU per client, web server / one-thread sender: %s on the 3.3 Mbit/s stream, %s on the "
           "low-rate stream (over the rounds that measured); %d of %d rounds failed\n",
           ratio(high).c_str(), ratio(low).c_str(), failed, 2 * rounds);
    return failed ? 1 : 0;
}
