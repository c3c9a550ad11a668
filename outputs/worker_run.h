// One run of a stream's worker thread ("rtmp", "srt" or "hls.publish"): the bounded
// queue that the main thread fills and the worker drains, and the run's own running
// flag. The output manager holds the run while the stream runs and lets it go at
// stop; a worker that outlives its join keeps its own run (queue, output, flag) to
// its end, so it shares nothing with the worker of the next turn.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "core/shared_buffer.h"

class worker_run {
public:
    worker_run(int stream, unsigned limit);
    worker_run(const worker_run&) = delete;
    worker_run& operator=(const worker_run&) = delete;

    int stream() const { return stream_; }
    bool running() const { return running_->load(); }
    // The flag that output I/O polls to give up when the run stops.
    std::shared_ptr<const std::atomic<bool>> running_flag() const { return running_; }
    // Clears the flag and wakes the worker.
    void stop();

    // Appends item when fewer than the limit wait; false when it is dropped.
    bool offer(const orla::shared_buffer& item);
    // The front item; waits up to wait_ms for one (less when the run stops).
    std::pair<bool, orla::shared_buffer> take(int wait_ms);
    void clear();
    unsigned size();
    // Sleeps up to ms; returns at once when the run stops. True while running.
    bool pause(int ms);

private:
    const int stream_;
    const unsigned limit_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<orla::shared_buffer> items_;
};
