// The first-in first-out list of packets that joins a producing thread to a
// consuming one. Any thread may call any operation; the queue's own mutex
// serialises them. It has no limit: producers that need one check size() and
// bytes() first.
#pragma once

#include "core/shared_buffer.h"

#include <cstdint>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

class packet_queue {
public:
    packet_queue() = default;
    ~packet_queue();
    packet_queue(const packet_queue&) = delete;
    packet_queue& operator=(const packet_queue&) = delete;

    // Appends a copy of item (sharing its bytes) at the back.
    void push(const orla::shared_buffer& item);
    // Removes and returns the front item; (false, an empty packet) when empty.
    std::pair<bool, orla::shared_buffer> pop();
    // Copies (sharing their bytes) of up to count items from the front, in order,
    // left in the queue.
    void peek(size_t count, std::vector<orla::shared_buffer>& out);
    bool empty();
    unsigned size();
    // The bytes of the queued packets, as they were when pushed.
    uint64_t bytes();
    // Releases every item.
    void clear();

private:
    void packet_list_release();

    std::recursive_mutex mutex_;
    std::list<orla::shared_buffer> list_;
    uint64_t bytes_ = 0;
};
