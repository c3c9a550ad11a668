/*
 * Atomic counters let one thread count while another reads or resets; a group outside 0 to 3 is
 * ignored and reads 0.
 */
#include "media/input_frames.h"

#include <atomic>

namespace {

std::atomic<uint32_t> input_frames[4];

} // namespace

void count_input_frame(int group)
{
    if (group >= 0 && group < 4)
        input_frames[group].fetch_add(1);
}

void reset_input_frame_counts()
{
    for (auto& count : input_frames)
        count.store(0);
}

uint32_t input_frame_count(int group)
{
    return (group >= 0 && group < 4) ? input_frames[group].load() : 0;
}
