/*
 * Counts by sleeping in a thread of its own and adding one after each sleep, so the count can lag
 * slightly behind real time.
 */
#include "core/run_timer.h"

#include "core/thread_registry.h"

#include <atomic>
#include <boost/thread.hpp>
#include <chrono>
#include <thread>

namespace {

struct run_timer_state {
    std::atomic<uint64_t> seconds{0};
    std::atomic<bool> running{false};
    boost::thread thread;
};

run_timer_state& state()
{
    // Not deleted, so the thread can still use it during exit.
    static run_timer_state* s = new run_timer_state;
    return *s;
}

void run()
{
    thread_register("run_timer");
    run_timer_state& s = state();
    while (s.running.load()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        s.seconds.fetch_add(1);
    }
    thread_unregister(0);
}

} // namespace

void run_timer::start()
{
    run_timer_state& s = state();
    // Only the first caller gets false here and starts the thread.
    if (s.running.exchange(true))
        return;
    s.thread = boost::thread(run);
}

uint64_t run_timer::seconds()
{
    return state().seconds.load();
}
