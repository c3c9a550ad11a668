/*
 * Keeps one modem status record behind a mutex: readers get a copy, and writers pass a callback
 * that must not call either function, since the mutex is not recursive.
 */
#include "network/modem_status.h"

#include <mutex>

namespace {
std::mutex status_mutex;
g4_status_values status_record; // guarded by status_mutex
} // namespace

g4_status_values g4_status_snapshot()
{
    std::lock_guard<std::mutex> lock(status_mutex);
    return status_record;
}

void g4_status_edit(const std::function<void(g4_status_values&)>& change)
{
    std::lock_guard<std::mutex> lock(status_mutex);
    change(status_record);
}
