/*
 * Derives the connection and viewer bounds from the descriptor limit, and settles atomically who
 * owns a closed connection's place.
 */
#include "core/tcp_limits.h"

#include <sys/resource.h>

#include <algorithm>

#if defined(__SANITIZE_ADDRESS__)
#define TCP_LIMITS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TCP_LIMITS_ASAN 1
#endif
#endif

int tcp_connection_limit_for(long descriptor_limit)
{
    // A limit of 1024 gives 384, and 512 gives 128; 200 gives -28, which is raised to 8.
    long connections = (descriptor_limit - tcp_descriptor_reserve) / 2;
    return int(std::clamp<long>(connections, tcp_min_connections, tcp_max_connections));
}

int tcp_connection_limit()
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY)
        return tcp_max_connections;
    // Capped before the cast, as rlim_t can be wider than long.
    return tcp_connection_limit_for(long(std::min<rlim_t>(r.rlim_cur, 1 << 20)));
}

int tcp_viewer_limit_for(int connection_limit)
{
    // A bound of 384 keeps 16 and leaves 368; a bound of 8 keeps 4.
    const int kept = std::clamp(connection_limit / 4, 4, 16);
    return std::max(0, connection_limit - kept);
}

int tcp_viewer_limit() { return tcp_viewer_limit_for(tcp_connection_limit()); }

tcp_connection_counts& tcp_counts()
{
    static tcp_connection_counts counts;
    return counts;
}

// Both this and give_up move the state only from waiting, so exactly one of them can succeed.
bool tcp_place_handover::hand_over()
{
    int expected = waiting;
    return state_.compare_exchange_strong(expected, handed);
}

bool tcp_place_handover::give_up()
{
    int expected = waiting;
    return state_.compare_exchange_strong(expected, given_up);
}

size_t tcp_connection_stack_size()
{
#ifdef TCP_LIMITS_ASAN
    return 1024 * 1024;
#else
    return 256 * 1024;
#endif
}
