// IPv4 address conversions shared by encoderd and libsurvsip: dotted text to a
// host-order number and back, and a thread-safe lookup of a host's first IPv4
// address for the socket helpers.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

// "a.b.c.d" read as four decimal numbers into a << 24 | b << 16 | c << 8 | d
// (host order); fields that cannot be read count as 0.
uint32_t ip_string_to_uint(const char* text);
// The four bytes from the most significant one, as "a.b.c.d".
std::string uint_to_ip_string(uint32_t address);
// First IPv4 address of host (a name or dotted text). False when it has none.
bool resolve_ipv4(const char* host, in_addr& out);
