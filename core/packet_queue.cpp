#include "core/packet_queue.h"

packet_queue::~packet_queue()
{
    clear();
}

void packet_queue::push(const orla::shared_buffer& item)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    list_.push_back(item);
}

std::pair<bool, orla::shared_buffer> packet_queue::pop()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (list_.empty())
        return {false, orla::shared_buffer()};
    std::pair<bool, orla::shared_buffer> out{true, std::move(list_.front())};
    list_.pop_front();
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

void packet_queue::packet_list_release()
{
    list_.clear();
}
