// Delivery latency: from a chunk handed to the live-stream feed (web_push_ts) to
// the kernel's receive stamp of its last byte at a loopback HTTP-TS client (the
// fleet pinned to a processor of its own), with 1 and with 200 clients, beside
// a plain one-thread sender of the same chunks to clients of its own. Prints
// median, 99th percentile and maximum; asserts nothing. A round in which no chunk
// reached the clients prints why and no figure, is counted, and makes the status 1.
#include <cstdio>

#include "bench/lib/bench_args.h"
#include "delivery_rig.h"
#include "web/web_server.h"

using namespace delivery_bench;

int main(int argc, char** argv)
{
    int fleet = fleet_main(argc, argv);
    if (fleet >= 0)
        return fleet;
    const char* usage = "delivery_latency_bench [SECONDS=5]";
    bench_args::at_most(argc, argv, 1, usage);
    const double seconds = bench_args::seconds(argc, argv, 1, "SECONDS", 5.0, 3600, usage);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    pin_senders();
    const int web_port = start_web_server();
    std::vector<std::string> lines;
    int failed = 0, all = 0;
    for (int clients : {1, 200}) {
        plain_sender plain;
        plain.accept_clients(clients);
        client_fleet plain_fleet(plain.port(), clients);
        plain.wait_clients();
        client_fleet web_fleet(web_port, clients);
        // Interleaved rounds, so that both see the same load of the machine.
        client_fleet::report web, direct;
        std::vector<client_fleet::report> web_rounds, plain_rounds;
        for (int round = 0; round < 3; ++round) {
            feed(seconds / 3, [](const uint8_t* chunk, int length) { web_push_ts(0, chunk, length); });
            web_rounds.push_back(web_fleet.collect());
            feed(seconds / 3, [&](const uint8_t* chunk, int length) { plain.send_to_all(chunk, length); });
            plain_rounds.push_back(plain_fleet.collect());
        }
        for (int round = 0; round < 3; ++round) {
            for (const client_fleet::report* r : {&web_rounds[size_t(round)], &plain_rounds[size_t(round)]}) {
                ++all;
                failed += r->chunks == 0;
            }
            lines.push_back(std::to_string(clients) + " client(s), round " + std::to_string(round + 1) + ":");
            lines.push_back("  web server        " + format_report(web_rounds[size_t(round)]));
            lines.push_back("  one-thread sender " + format_report(plain_rounds[size_t(round)]));
        }
    }
    printf("\nchunk handed to the feed -> its last byte received at the client (%d-byte chunks, %.1f Mbit/s in %d "
           "bursts/s)\n",
           chunk_bytes, stream_bits_per_second / 1e6, frames_per_second);
    for (const std::string& l : lines)
        printf("%s\n", l.c_str());
    printf("%d of %d rounds failed (no chunk reached the clients)\n", failed, all);
    return failed ? 1 : 0;
}
