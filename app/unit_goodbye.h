// The unit's goodbye when it is told to stop (SIGTERM, SIGINT): a thread of its
// own runs the goodbye (the GB28181 agents end their calls and registrations),
// bounded by goodbye_limit_s, and the process then ends by the same signal as
// it would have without it. The signal handler only wakes that thread.
#pragma once

#include <functional>

constexpr unsigned goodbye_limit_s = 4;
// Of that, how long the goodbye waits for the web replies still on their way.
constexpr int goodbye_reply_wait_ms = 3000;

void start_goodbye_on_signals(std::function<void()> goodbye);
