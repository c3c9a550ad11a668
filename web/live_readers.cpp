/*
 * Keeps each session's step in line with what its connection accepts. A caller takes the sessions
 * by step from live_readers_of and sends units through live_readers_offer or live_readers_resume,
 * which write the outcome back to the map. The map's lock is held while steps are copied or
 * changed, but not while the sender is called. A session can therefore leave in between, so
 * updates look each one up and skip those gone.
 */
#include "web/live_readers.h"

#include <cstdio>
#include <cstring>

#include "core/tcp_service.h"

namespace {

void report_fall_behind(uint32_t session)
{
    printf("live reader %u fell behind: it resumes at the next key frame\n", session);
}

} // namespace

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
        // Only the change from streaming is reported, so a reader refused several units in a row
        // is printed once per fall.
        if (c.second == reader_step::resuming && it->second == reader_step::streaming)
            report_fall_behind(c.first);
        // A waiting reader that was refused its start stays waiting: it still
        // needs the stream's header.
        if (!(c.second == reader_step::resuming && it->second == reader_step::waiting))
            it->second = c.second;
    }
}

void live_readers_set(live_reader_map& readers, const std::vector<uint32_t>& sessions, reader_step step)
{
    std::lock_guard<std::recursive_mutex> lock(readers.mutex);
    for (uint32_t session : sessions) {
        auto it = readers.sessions.find(session);
        if (it == readers.sessions.end())
            continue;
        if (step == reader_step::resuming && it->second == reader_step::streaming)
            report_fall_behind(session);
        it->second = step;
    }
}

std::vector<uint32_t> live_readers_take_lagging(accept_service* sender, std::vector<uint32_t>& sessions,
                                                uint32_t packet_bound)
{
    std::vector<uint32_t> lagging, keep;
    for (uint32_t session : sessions) {
        // Exactly half still counts as drained, and the packet bound is halved by integer
        // division: with a bound of 5, two queued packets pass and three lag.
        const bool past_half =
            sender->queued_bytes(session) > tcp_queue_byte_limit / 2 || sender->queued(session) > packet_bound / 2;
        (past_half ? lagging : keep).push_back(session);
    }
    sessions.swap(keep);
    return lagging;
}

void live_readers_resume(accept_service* sender, live_reader_map& readers, std::vector<uint32_t> resuming,
                         bool resumes, uint32_t packet_bound, const std::function<bool(orla::shared_buffer&)>& build)
{
    if (resuming.empty())
        return;
    // Taken before the list shrinks, so that lagging readers are counted as well: of 5 resuming
    // with 2 lagging, 3 are offered the unit and 2 count as dropped.
    const size_t all = resuming.size();
    if (resumes)
        live_readers_take_lagging(sender, resuming, packet_bound);
    orla::shared_buffer packet;
    // The order matters: build runs only when a reader is left to receive the packet. After a
    // failed build the list is empty, so live_readers_offer returns before using the packet.
    if (!resumes || resuming.empty() || !build(packet))
        resuming.clear();
    tcp_count_dropped(uint32_t(all - resuming.size()));
    live_readers_offer(sender, readers, resuming, packet);
}

bool live_join_packet(orla::shared_buffer& packet, const uint8_t* lead, size_t lead_length, const uint8_t* unit,
                      size_t unit_length)
{
    // The sum is checked before it is narrowed to 32 bits; a total of 4294967300 would otherwise
    // reserve 4 bytes for a far longer copy.
    if (lead_length + unit_length > UINT32_MAX || !packet.buf->reserve(uint32_t(lead_length + unit_length)))
        return false;
    // memcpy requires valid pointers even for zero bytes, so the length tests let an absent part
    // be passed as null.
    if (lead_length > 0)
        memcpy(packet.buf->data, lead, lead_length);
    if (unit_length > 0)
        memcpy(packet.buf->data + lead_length, unit, unit_length);
    return true;
}
