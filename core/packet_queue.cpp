/*
 * Keeps a list of shared buffers and a running byte total in step under one recursive mutex. push
 * adds a buffer's current size and pop takes the front buffer's size off again. What empty, size
 * and bytes report can be out of date once the lock is released, so a consumer relies on the flag
 * that pop returns.
 */
#include "core/packet_queue.h"

#include <algorithm>

packet_queue::~packet_queue()
{
    clear();
}

void packet_queue::push(const orla::shared_buffer& item)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    list_.push_back(item);
    // Reads the size through buf, so item must hold a buffer.
    bytes_ += item.buf->size;
}

std::pair<bool, orla::shared_buffer> packet_queue::pop()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (list_.empty())
        return {false, orla::shared_buffer()};
    // Moved out before pop_front destroys the list node.
    std::pair<bool, orla::shared_buffer> out{true, std::move(list_.front())};
    list_.pop_front();
    // A buffer resized after it was queued must not leave the count wrong for
    // good: an empty queue holds no bytes.
    if (list_.empty())
        bytes_ = 0;
    else
        bytes_ -= std::min<uint64_t>(bytes_, out.second.buf->size);
    return out;
}

void packet_queue::peek(size_t count, std::vector<orla::shared_buffer>& out)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto it = list_.begin(); it != list_.end() && count > 0; ++it, --count)
        out.push_back(*it);
}

bool packet_queue::empty()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return list_.empty();
}

uint64_t packet_queue::bytes()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return bytes_;
}

unsigned packet_queue::size()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return static_cast<unsigned>(list_.size());
}

void packet_queue::clear()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    packet_list_release();
}

// The caller must hold mutex_.
void packet_queue::packet_list_release()
{
    list_.clear();
    bytes_ = 0;
}
