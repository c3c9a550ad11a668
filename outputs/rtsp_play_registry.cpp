/*
 * Holds sixteen lists of playing clients, each a map from session to record with its own mutex, so
 * work on one stream does not block another. Walks over all lists lock them one after the other
 * and never hold two locks at once. Snapshots are copies: a flag changed in one does not reach the
 * registry and has to go through the methods here.
 */
#include "outputs/rtsp_play_registry.h"

play_registry& play_registry::instance()
{
    static play_registry* registry = new play_registry;
    return *registry;
}

void play_registry::add(int stream, const play_record& record)
{
    list& l = at(stream);
    std::lock_guard<std::mutex> guard(l.mutex);
    l.records.emplace(record.session, record);
}

play_registry::play_list play_registry::snapshot(int stream)
{
    list& l = at(stream);
    std::lock_guard<std::mutex> guard(l.mutex);
    return l.records;
}

bool play_registry::remove(int stream, uint32_t session)
{
    list& l = at(stream);
    std::lock_guard<std::mutex> guard(l.mutex);
    return l.records.erase(session) != 0;
}

void play_registry::remove_all(uint32_t session)
{
    for (int s = 0; s < stream_count; ++s)
        remove(s, session);
}

// A session no longer in the list is ignored, since it may have been removed after the caller took
// its snapshot.
void play_registry::set_wait(int stream, uint32_t session, uint32_t wait)
{
    list& l = at(stream);
    std::lock_guard<std::mutex> guard(l.mutex);
    auto found = l.records.find(session);
    if (found != l.records.end())
        found->second.wait_key_frame = wait;
}

void play_registry::clear_wait(int stream, uint32_t session) { set_wait(stream, session, 0); }

// Test and clear happen under one lock, so of two callers only one gets true for the same mark.
bool play_registry::take_reports_due(int stream, uint32_t session)
{
    list& l = at(stream);
    std::lock_guard<std::mutex> guard(l.mutex);
    auto found = l.records.find(session);
    if (found == l.records.end() || !found->second.reports_due)
        return false;
    found->second.reports_due = 0;
    return true;
}

void play_registry::rearm_wait(int stream, uint32_t session) { set_wait(stream, session, 1); }

void play_registry::rearm_all(int stream)
{
    list& l = at(stream);
    std::lock_guard<std::mutex> guard(l.mutex);
    for (auto& entry : l.records)
        entry.second.wait_key_frame = 1;
}

// The lowest stream number wins if a session is in several lists. The lock is gone on return, so
// the session may have left that list by the time the caller acts.
int play_registry::stream_of(uint32_t session)
{
    for (int s = 0; s < stream_count; ++s) {
        list& l = lists_[s];
        std::lock_guard<std::mutex> guard(l.mutex);
        if (l.records.count(session))
            return s;
    }
    return -1;
}
