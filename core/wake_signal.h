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
    // until the thread waits again; that producer must then call wake, or hand
    // the claim back with unclaim once the work is done without the thread.
    bool claim() { return claim_as(claimed); }
    // As claim, and the thread learns from its wait's result that it was woken
    // to help (see result::to_help).
    bool claim_to_help() { return claim_as(claimed_to_help); }
    // Whether the thread waits unclaimed; a cheap look before a claim.
    bool waits() const { return state_.load() == waiting; }
    // Gives a claim (not one to help) back while the thread still waits, so
    // that the next producer claims it anew; false when the thread has stopped
    // waiting meanwhile (it then looks at its work itself).
    bool unclaim()
    {
        int expected = claimed;
        return state_.compare_exchange_strong(expected, waiting);
    }
    void wake();

    struct result {
        bool socket_ready = false;  // the socket is readable, hung up or failed
        bool timed_out = false;     // neither the socket nor a notification came
        bool to_help = false;       // claimed with claim_to_help during the wait
    };
    // The waiting thread's side. has_work() (the queue's emptiness, a stop flag) is
    // checked after the thread has announced its wait, so work queued from then on
    // wakes it; when it is already true only the socket is polled, without waiting.
    // Otherwise waits up to timeout_ms (negative: without limit) for a notification
    // or for sock (ignored when negative) to become ready.
    template <typename F>
    result wait(int sock, int timeout_ms, F has_work)
    {
        state_.store(waiting);
        if (has_work())
            return wait_ready(sock, 0);
        return wait_ready(sock, timeout_ms);
    }

private:
    result wait_ready(int sock, int timeout_ms);
    bool claim_as(int how)
    {
        int expected = waiting;
        return state_.load() == waiting && state_.compare_exchange_strong(expected, how);
    }

    // The thread's state: busy, waiting, or still waiting but claimed by a
    // producer; every wait ends by setting busy and reading how it was claimed.
    enum : int { busy, waiting, claimed, claimed_to_help };
    std::atomic<int> state_{busy};
    std::mutex fd_mutex_;  // guards fd_ against a notification racing close
    int fd_ = -1;
};
