// The readers of one live stream of one kind and where each of them stands. A
// reader whose connection refuses a unit (its send queue is over its packet or
// byte bound) has lost data: it then waits for the next unit where a player can
// pick the stream up again (a key frame, a whole picture) and is given that unit
// with whatever must precede it, so that what it receives always decodes.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/shared_buffer.h"

class accept_service;

enum class reader_step : uint32_t {
    streaming = 0, // in step with the stream: gets every unit
    waiting = 1,   // joined, waits for the stream's start (its header and a key frame)
    resuming = 2,  // lost data, waits for the next point where it can go on
};

struct live_reader_map {
    std::recursive_mutex mutex;
    std::unordered_map<uint32_t, reader_step> sessions;
};

// The sessions of a map in each step, copied under its lock.
struct live_reader_groups {
    std::vector<uint32_t> streaming, waiting, resuming;
    bool empty() const { return streaming.empty() && waiting.empty() && resuming.empty(); }
};

live_reader_groups live_readers_of(live_reader_map& readers);

// Joins a session in that step; a session already there keeps its step.
void live_reader_join(live_reader_map& readers, uint32_t session, reader_step step);

// Offers the packet to each of the sessions: those whose connection takes it are
// streaming from now on, those that refuse it are resuming. A session that left
// the map meanwhile is not entered again.
void live_readers_offer(accept_service* sender, live_reader_map& readers, const std::vector<uint32_t>& sessions,
                        const orla::shared_buffer& packet);

// Sets the step of those sessions still in the map.
void live_readers_set(live_reader_map& readers, const std::vector<uint32_t>& sessions, reader_step step);

// Moves the readers whose connection queue is past half its packet or byte bound
// out of `sessions` into the result. A reader that lost data goes on only once
// its queue has drained below half (so that it does not lose the next unit at
// once), and a TS stream is cut at a picture boundary for readers past half.
std::vector<uint32_t> live_readers_take_lagging(accept_service* sender, std::vector<uint32_t>& sessions,
                                                uint32_t packet_bound);

// Offers the unit to the resuming readers whose queues have drained below half,
// where the unit is a point at which they can go on (resumes); build makes the
// packet they get (false: none). Every reader left without the unit counts as
// having dropped it, as one whose queue refused it does.
void live_readers_resume(accept_service* sender, live_reader_map& readers, std::vector<uint32_t> resuming,
                         bool resumes, uint32_t packet_bound, const std::function<bool(orla::shared_buffer&)>& build);

// One packet of the lead bytes (may be none) followed by the unit; false when
// it cannot be allocated.
bool live_join_packet(orla::shared_buffer& packet, const uint8_t* lead, size_t lead_length, const uint8_t* unit,
                      size_t unit_length);
