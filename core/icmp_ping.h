// A one-shot ICMP echo ("ping") of an IPv4 host, for connectivity diagnostics.
#pragma once

// 0 a reply came, -1 time-out, -2 the host cannot be resolved, -3 no raw socket.
int icmp_ping(const char* host, int timeout_ms);
