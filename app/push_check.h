// The timer's push connectivity check: every 120 s (pass n mod 120 = 28), while
// some stream publishes over RTMP, the resolver configuration is reloaded for a
// group whose push is failing and a new connectivity probe starts.
#pragma once

#include <functional>

// What pass n of the timer does for the pushes.
struct push_check {
    int resolver_reloads = 0;  // one per group with a failing push
    bool probe = false;        // a push is configured: start a new probe
};

// rtmp_result(stream): the last write result of the stream's push (0 success).
push_check push_check_at(unsigned n, const std::function<int(int stream)>& rtmp_result);

// Pass n's check against the output manager's results: reloads the resolver
// (res_init) and restarts the connectivity probe when it is due.
void run_push_check(unsigned n);
