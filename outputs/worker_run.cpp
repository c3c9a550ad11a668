/*
 * Passes buffers between threads through a bounded queue, with one mutex and one condition
 * variable that signals both new items and the stop.
 */
#include "outputs/worker_run.h"

#include <chrono>

worker_run::worker_run(int stream, unsigned limit)
    : stream_(stream), limit_(limit), running_(std::make_shared<std::atomic<bool>>(true))
{
}

void worker_run::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Changed under the lock, so a waiter cannot test the old value and then sleep through the
        // notification.
        running_->store(false);
    }
    wake_.notify_all();
}

bool worker_run::offer(const orla::shared_buffer& item)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.size() >= limit_)
            return false;
        items_.push_back(item);
    }
    wake_.notify_one();
    return true;
}

std::pair<bool, orla::shared_buffer> worker_run::take(int wait_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                   [this] { return !items_.empty() || !running_->load(); });
    // Items still queued after stop are handed out first; an empty result means a timeout or a
    // stopped run.
    if (items_.empty())
        return {false, orla::shared_buffer()};
    std::pair<bool, orla::shared_buffer> out{true, std::move(items_.front())};
    items_.pop_front();
    return out;
}

void worker_run::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
}

unsigned worker_run::size()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return unsigned(items_.size());
}

bool worker_run::pause(int ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait yields true once the flag is cleared, hence the negation.
    return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running_->load(); });
}
