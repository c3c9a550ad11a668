// A std::map behind one mutex: the agent registry, the call map and the room of
// media sessions are shared between the caller's threads and the SIP event thread.
// Every operation holds the lock for its whole run; values are copied out, so a
// shared_ptr found here keeps its object alive after the lock is released.
#pragma once

#include <map>
#include <mutex>
#include <vector>

template <typename K, typename V>
class sync_map {
public:
    // 1 when the key was present (its value replaced), 0 when the pair was added.
    int insert(const K& key, const V& value)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = items_.find(key);
        if (found != items_.end()) {
            found->second = value;
            return 1;
        }
        items_.emplace(key, value);
        return 0;
    }
    // 0 with the value copied out, -1 when the key is missing.
    int find(const K& key, V& out)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = items_.find(key);
        if (found == items_.end())
            return -1;
        out = found->second;
        return 0;
    }
    // As find, and the entry is removed.
    int find_erase(const K& key, V& out)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = items_.find(key);
        if (found == items_.end())
            return -1;
        out = found->second;
        items_.erase(found);
        return 0;
    }
    // 0 when an entry was removed, -1 when missing. The removed value is destroyed
    // after the lock is released, so a destructor that takes time does not stall
    // the other users of the map.
    int erase(const K& key)
    {
        V gone;
        if (find_erase(key, gone) != 0)
            return -1;
        return 0;
    }
    // Appends every value in key order; returns the vector's size.
    size_t get_all_val(std::vector<V>& out)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto& item : items_)
            out.push_back(item.second);
        return out.size();
    }
    size_t size()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return items_.size();
    }

private:
    std::mutex mutex_;
    std::map<K, V> items_;
};
