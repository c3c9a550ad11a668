/*
 * Reads and writes little-endian words byte by byte, whatever the host's byte order, and judges
 * wired address settings. Offsets are not checked, so they must stay at 180 or below.
 */
#include "web/finder_record.h"

namespace {

bool unicast(uint32_t address)
{
    uint8_t first = address >> 24;
    return first != 0 && first != 127 && first < 224;
}

} // namespace

uint32_t finder_record::word(size_t offset) const
{
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
           uint32_t(bytes[offset + 3]) << 24;
}

void finder_record::set_word(size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = uint8_t(value >> (8 * i));
}

bool finder_address_sound(uint32_t ip, uint32_t mask, uint32_t gateway)
{
    uint32_t hosts = ~mask;
    // A /30 mask leaves hosts = 3 and passes, a /31 leaves 1 and fails; mask 0 needs its own test
    // because hosts + 1 wraps to 0.
    if (mask == 0 || (hosts & (hosts + 1)) != 0 || hosts < 3) // contiguous, with room for two hosts
        return false;
    auto host_of_subnet = [&](uint32_t a) {
        return unicast(a) && (a & hosts) != 0 && (a & hosts) != hosts;
    };
    return host_of_subnet(ip) && host_of_subnet(gateway) && (gateway & mask) == (ip & mask) && gateway != ip;
}
