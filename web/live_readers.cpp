#include "web/live_readers.h"

#include <cstdio>
#include <cstring>

#include "core/tcp_service.h"

live_reader_groups live_readers_of(live_reader_map& readers)
{
    live_reader_groups groups;
    std::lock_guard<std::recursive_mutex> lock(readers.mutex);
    for (const auto& r : readers.sessions) {
        switch (r.second) {
        case reader_step::streaming: groups.streaming.push_back(r.first); break;
        case reader_step::waiting: groups.waiting.push_back(r.first); break;
        case reader_step::resuming: groups.resuming.push_back(r.first); break;
        }
    }
    return groups;
}

void live_reader_join(live_reader_map& readers, uint32_t session, reader_step step)
{
    std::lock_guard<std::recursive_mutex> lock(readers.mutex);
    readers.sessions.emplace(session, step);
}

void live_readers_offer(accept_service* sender, live_reader_map& readers, const std::vector<uint32_t>& sessions,
                        const orla::shared_buffer& packet)
{
    if (sessions.empty())
        return;
    std::vector<std::pair<uint32_t, reader_step>> changes;
    for (uint32_t session : sessions)
        changes.emplace_back(session, sender->offer(session, packet) ? reader_step::streaming : reader_step::resuming);
    std::lock_guard<std::recursive_mutex> lock(readers.mutex);
    for (const auto& c : changes) {
        auto it = readers.sessions.find(c.first);
        if (it == readers.sessions.end() || it->second == c.second)
            continue;
        if (c.second == reader_step::resuming && it->second == reader_step::streaming)
            printf("live reader %u fell behind: it resumes at the next key frame\n", c.first);
        // A waiting reader that was refused its start stays waiting: it still
        // needs the stream's header.
        if (!(c.second == reader_step::resuming && it->second == reader_step::waiting))
            it->second = c.second;
    }
}

bool live_join_packet(orla::shared_buffer& packet, const uint8_t* lead, size_t lead_length, const uint8_t* unit,
                      size_t unit_length)
{
    if (lead_length + unit_length > UINT32_MAX || !packet.buf->reserve(uint32_t(lead_length + unit_length)))
        return false;
    if (lead_length > 0)
        memcpy(packet.buf->data, lead, lead_length);
    if (unit_length > 0)
        memcpy(packet.buf->data + lead_length, unit, unit_length);
    return true;
}
