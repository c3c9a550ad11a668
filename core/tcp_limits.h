// The bounds of the TCP services' client connections, shared by every service of
// the process: how many connections may be open at once, how many of them live
// viewers may hold, and the stack of each connection's thread. Each connection
// costs a thread and two descriptors (its socket and its wake-up descriptor), so
// the count follows the descriptor limit and leaves a reserve for the rest of the
// unit (files, muxers, pipes, helpers).
#pragma once

#include <atomic>
#include <cstddef>

const int tcp_max_connections = 384;
const int tcp_min_connections = 8;
const long tcp_descriptor_reserve = 256;

// The bound for a descriptor limit: (limit - reserve) / 2, within
// tcp_min_connections..tcp_max_connections.
int tcp_connection_limit_for(long descriptor_limit);
// The bound of this process, from its descriptor limit as it is now: read again at
// each call, so that a limit lowered (or raised) on the running process moves the
// bound with it.
int tcp_connection_limit();

// How many connections of a bound live viewers may hold: the rest, a quarter of
// the bound (at least 4, at most 16), is kept for requests, so that viewers can
// never lock the logged-in user's pages and API requests out.
int tcp_viewer_limit_for(int connection_limit);
int tcp_viewer_limit();

// The connections of the process counted against the bounds. A connection counts
// from its admission until its socket descriptor is closed, so that connections
// still being closed hold their place: a flood of reconnecting clients cannot
// push the descriptors past the bound while closed ones wait for their threads.
struct tcp_connection_counts {
    std::atomic<int> open{0};
    std::atomic<int> viewers{0};
};
tcp_connection_counts& tcp_counts();

// A connection closed at the bound to make room for a newcomer hands its place to
// that newcomer when its descriptor is closed, rather than giving it back to the
// bound, where another accept could take it first: the newcomer waits for exactly
// the room it made, however long the closed connection takes to end, and
// connections being closed never pile up.
class tcp_place_handover {
public:
    // For the closed connection, as its descriptor is closed: true when the place
    // went to the newcomer; false when the newcomer no longer waits for it (the
    // place then goes back to the bound).
    bool hand_over();
    // For the newcomer: true once the place is its own.
    bool handed_over() const { return state_.load() == handed; }
    // For a newcomer that stops waiting: true when the place was not handed over
    // yet and never will be; false when it already was (the newcomer then holds it).
    bool give_up();

private:
    enum : int { waiting, handed, given_up };
    std::atomic<int> state_{waiting};
};

// Stack of a connection thread: 256 KiB, four times that in an AddressSanitizer
// build (its red zones grow every frame). The thread only polls, receives and
// writes; parsing and replies run on the service's dispatch thread.
size_t tcp_connection_stack_size();
