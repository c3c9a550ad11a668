// Fan-out cost: 200 HTTP-TS clients of one stream served by the unit's web server,
// against a plain one-thread sender writing the same chunks to 200 clients of its
// own, in one run with interleaved rounds. The clients run in a child process, so
// this process's CPU time is the senders' alone. Prints CPU per client and the
// ratio; asserts nothing.
#include <cstdio>

#include "delivery_rig.h"
#include "web/web_server.h"

using namespace delivery_bench;

int main(int argc, char** argv)
{
    int fleet = fleet_main(argc, argv);
    if (fleet >= 0)
        return fleet;
    const int clients = 200;
    const double seconds = argc > 1 ? atof(argv[1]) : 4.0;
    const int rounds = 3;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    pin_senders();
    const int web_port = start_web_server();
    plain_sender plain;
    plain.accept_clients(clients);
    client_fleet plain_fleet(plain.port(), clients);
    plain.wait_clients();
    client_fleet web_fleet(web_port, clients);

    // CPU seconds of each phase, without the pause of the collection.
    auto phase = [&](const std::function<void(const uint8_t*, int)>& push, client_fleet& fleet, double& cpu,
                     long& chunks) {
        double before = process_cpu_seconds();
        feed(seconds, push);
        client_fleet::report r = fleet.collect();
        cpu += process_cpu_seconds() - before;
        chunks += r.chunks;
    };
    std::vector<std::string> lines;
    double web_total = 0, plain_total = 0;
    for (int round = 0; round < rounds; ++round) {
        double web_cpu = 0, plain_cpu = 0;
        long web_chunks = 0, plain_chunks = 0;
        phase([](const uint8_t* c, int n) { web_push_ts(0, c, n); }, web_fleet, web_cpu, web_chunks);
        phase([&](const uint8_t* c, int n) { plain.send_to_all(c, n); }, plain_fleet, plain_cpu, plain_chunks);
        web_total += web_cpu;
        plain_total += plain_cpu;
        char line[200];
        snprintf(line, sizeof line,
                 "round %d: web server %.2f ms CPU per client-second (%ld chunks), one-thread sender %.2f ms "
                 "(%ld chunks): ratio %.2f",
                 round + 1, web_cpu * 1000 / clients / seconds, web_chunks, plain_cpu * 1000 / clients / seconds,
                 plain_chunks, plain_cpu > 0 ? web_cpu / plain_cpu : 0.0);
        lines.push_back(line);
    }
    printf("\n%d HTTP-TS clients of one %.1f Mbit/s stream in %d-byte chunks, %d rounds of %.1f s\n", clients,
           stream_bits_per_second / 1e6, chunk_bytes, rounds, seconds);
    for (const std::string& l : lines)
        printf("%s\n", l.c_str());
    printf("CPU per client, web server / one-thread sender: %.2f\n", plain_total > 0 ? web_total / plain_total : 0.0);
    return 0;
}
