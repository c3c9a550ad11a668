/*
 * Runs one detached thread that kicks the watchdog every second and drives the SAP announcer at a
 * slower pace, next to four frame counters that can be advanced, read and zeroed without a lock.
 */
#include "core/timer_monitor.h"

#include "core/status_leds.h"
#include "core/thread_registry.h"
#include "outputs/sap_announcer.h"

#include <atomic>
#include <boost/thread.hpp>
#include <chrono>
#include <thread>

namespace {

std::atomic<uint32_t> input_frames[4];
std::atomic<bool> timer_running{false};

void run()
{
    thread_register("timer");
    kick_watchdog();
    unsigned pass = 0;
    while (timer_running.load()) {
        ++pass;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        kick_watchdog();
        // True on passes 3, 8, 13 and so on, thus about every five seconds; a slow sap_tick delays
        // the next kick.
        if (pass % 5 == 3)
            sap_tick();
    }
    thread_unregister(0);
}

} // namespace

void timer_monitor::start()
{
    if (timer_running.exchange(true))
        return;
    boost::thread(run).detach();
}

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
