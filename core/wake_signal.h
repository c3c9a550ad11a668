// Wakes a thread that waits for work other threads queue for it, while it also
// waits for its socket: an eventfd that producers write only while the thread
// waits, so a busy consumer costs its producers nothing but one atomic load.
#pragma once

#include <atomic>
#include <mutex>

class wake_signal {
public:
    wake_signal() = default;
    ~wake_signal() { close(); }
    wake_signal(const wake_signal&) = delete;
    wake_signal& operator=(const wake_signal&) = delete;

    // Opens the eventfd, on the waiting thread before its first wait. False when
    // none can be opened: waits then only run out, as fixed-interval polls.
    bool open();
    // Releases the eventfd; later notifications do nothing. Safe to repeat.
    void close();

    // The producer's side, after it queued work: wakes the thread if it waits.
    void notify()
    {
        if (claim())
            wake();
    }
    // notify in two steps, so that the costly one may be left to another thread:
    // claim says whether the thread waits, and only one producer's claim does
    // until the thread waits again; that producer must then call wake.
    bool claim() { return waiting_.load() && waiting_.exchange(false); }
    void wake();

    struct result {
        bool socket_ready = false;  // the socket is readable, hung up or failed
        bool timed_out = false;     // neither the socket nor a notification came
    };
    // The waiting thread's side. has_work() (the queue's emptiness, a stop flag) is
    // checked after the thread has announced its wait, so work queued from then on
    // wakes it; when it is already true only the socket is polled, without waiting.
    // Otherwise waits up to timeout_ms (negative: without limit) for a notification
    // or for sock (ignored when negative) to become ready.
    template <typename F>
    result wait(int sock, int timeout_ms, F has_work)
    {
        waiting_.store(true);
        if (has_work()) {
            waiting_.store(false);
            return wait_ready(sock, 0);
        }
        return wait_ready(sock, timeout_ms);
    }

private:
    result wait_ready(int sock, int timeout_ms);

    std::atomic<bool> waiting_{false};
    std::mutex fd_mutex_;  // guards fd_ against a notification racing close
    int fd_ = -1;
};
