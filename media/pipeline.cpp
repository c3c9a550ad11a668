// Stand-in pipeline: until the media platform is wired in, the pump only waits
// for a restart request or 5 s, so that the pipeline loop keeps turning.
#include "media/pipeline.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {
std::atomic<int> pipeline_running{0};
std::atomic<int> pipeline_restart_pending{0};
std::atomic<int> group_reset[4];
}

void request_pipeline_restart()
{
    pipeline_restart_pending.store(1);
    pipeline_running.store(0);
}

void request_group_reset(int group, int value)
{
    if (group >= 0 && group < 4)
        group_reset[group].exchange(value);
}

int take_group_reset(int group)
{
    if (group < 0 || group >= 4)
        return 0;
    return group_reset[group].exchange(0);
}

void build_media_pipeline() {}
void teardown_media_pipeline() {}

int run_stream_pump()
{
    // A request made while no pump ran is served now: the turn ends at once.
    if (pipeline_restart_pending.exchange(0))
        return 0;
    pipeline_running.store(1);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pipeline_running.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int g = 0; g < 4; ++g)
            take_group_reset(g);
    }
    pipeline_restart_pending.store(0);
    return 0;
}
