#include "app/timer_monitor.h"

#include "core/status_leds.h"
#include "core/thread_registry.h"
#include "network/network_timer.h"
#include "outputs/sap_announcer.h"

#include <atomic>
#include <boost/thread.hpp>
#include <chrono>
#include <thread>

namespace {

std::atomic<bool> timer_running{false};

void run()
{
    thread_register("timer");
    kick_watchdog();
    uint32_t seconds = 0;
    while (timer_running.load()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        kick_watchdog();
        ++seconds;
        network_timer_step(seconds);
        if (seconds % 5 == 3)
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
