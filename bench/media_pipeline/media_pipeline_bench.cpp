// Runs the media pipeline with the default settings and every stream encoding for
// a number of seconds (argument, default 20), then prints the frames each channel
// delivered per second, the pump's time-outs and the process's CPU use.
#include "app/layer_wiring.h"
#include "bench/lib/bench_args.h"
#include "core/settings.h"
#include "media/frame_dispatch.h"
#include "media/pipeline.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

int no_mac(const char*, std::string&) { return 0; }
int no_modem() { return 0; }

// Sums user and system time over every thread of the process, so a difference of two calls covers
// the pump and any encoder threads, not just the caller.
double cpu_seconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    const char* usage = "media_pipeline_bench [SECONDS=20]";
    bench_args::at_most(argc, argv, 1, usage);
    // The upper limit of 86400 keeps the narrowing to int lossless.
    const int seconds = int(bench_args::whole(argc, argv, 1, "SECONDS", 20, 1, 86400, usage));
    if (chdir(ENCODERD_BINARY_DIR) != 0)
        return 1;
    wire_layers();
    default_config(device_probes{no_mac, no_modem});
    validate_config();
    for (auto& g : g_group_config)
        for (auto& st : g.stream)
            st.no_use = 0; // every stream encodes, whatever its outputs
    // Static, so the capture-less tap below can reach it; atomic, because frames are counted on
    // other threads while main resets and reads the counters.
    static std::atomic<uint64_t> frames[16];
    set_frame_tap([](frame_receiver r, int channel, const coded_frame& frame) {
        // Parameter sets arrive as units of their own but hold no picture, so counting them would
        // inflate the video rate.
        if ((r == frame_receiver::muxer_video && frame.kind != frame_parameter_sets) || r == frame_receiver::muxer_mjpeg)
            frames[channel & 15].fetch_add(1);
    });
    build_media_pipeline();
    // A plain int is enough: only the pump thread writes it, and main reads it after the join.
    int turns = 0;
    std::atomic<bool> done{false};
    std::thread pump([&] {
        while (!done.load()) {
            run_stream_pump();
            ++turns;
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2)); // settle
    // Drops what was counted during start-up, so the rates cover the timed window and not the
    // settling.
    for (auto& f : frames)
        f.store(0);
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Measured rather than taken from the argument, since a sleep may overrun.
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_seconds() - cpu0;
    // Set before the restart request: the request ends the current pump turn, and the loop must
    // then find done true or it would begin another turn with nothing to end it.
    done.store(true);
    request_pipeline_restart();
    pump.join();
    teardown_media_pipeline();
    printf("\n%-8s %-12s %-10s %s\n", "channel", "size", "set fps", "delivered fps");
    int failed = 0;
    for (int c = 0; c < 16; ++c) {
        // Four streams to a group: channel 6 is group 1, stream 2.
        const stream_config& st = g_group_config[c / 4].stream[c % 4];
        if (frames[c].load() == 0) {
            // Every stream encodes: one that delivered nothing measured nothing.
            printf("%-8d %4ux%-7u %-10u FAILED: no picture delivered\n", c, st.venc_width.load(),
                   st.venc_height.load(), st.venc_framerate.load());
            ++failed;
            continue;
        }
        printf("%-8d %4ux%-7u %-10u %.1f\n", c, st.venc_width.load(), st.venc_height.load(),
               st.venc_framerate.load(), double(frames[c].load()) / wall);
    }
    // The last turn is the one ended by the shutdown above, so 3 turns mean 2 early ends.
    printf("pump turns ended early: %d\n", turns - 1);
    // May pass 100%: 30 s of CPU over 20 s is 150% of one core.
    printf("CPU: %.2f s over %.1f s = %.0f%% of one core (%ld cores online)\n", cpu, wall, 100.0 * cpu / wall,
           sysconf(_SC_NPROCESSORS_ONLN));
    printf("%d of 16 channels failed (no picture delivered)\n", failed);
    return failed ? 1 : 0;
}
