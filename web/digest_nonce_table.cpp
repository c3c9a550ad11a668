/*
 * Keeps the highest accepted count per nonce serial, with one mutex making the comparison and the
 * update a single step. Expired entries leave on each advance call, before the lookup.
 */
#include "web/digest_nonce_table.h"

#include <algorithm>

bool digest_nonce_table::advance(uint32_t serial, int64_t issued_s, uint32_t nc, int64_t now_s, int64_t lifetime_s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now_s - it->second.issued_s > lifetime_s)
            it = entries_.erase(it);
        else
            ++it;
    }
    auto found = entries_.find(serial);
    if (found != entries_.end()) {
        if (nc <= found->second.nc)
            return false;
        found->second.nc = nc;
        return true;
    }
    // Eviction raises this floor past the removed serial, so dropping serial 7 sets it to 8 and 7
    // cannot enter again as new.
    if (nc == 0 || serial < forgotten_below_)
        return false;
    entries_.emplace(serial, entry{issued_s, nc});
    if (entries_.size() > digest_nonce_table_size) {
        auto oldest = entries_.begin();
        forgotten_below_ = std::max(forgotten_below_, oldest->first + 1);
        entries_.erase(oldest);
    }
    return true;
}

size_t digest_nonce_table::size()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}
