// The LAN finder's datagram: exactly 184 bytes of 32-bit little-endian words, with
// IPv4 addresses as the number whose most significant byte is the first dotted
// component; and the rule a new wired address must meet before it is taken.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

const int finder_port = 34462;
const size_t finder_record_size = 184;

enum finder_type : uint32_t { finder_probe = 100, finder_reply = 101, finder_set_address = 102 };

// One datagram of the protocol: 32-bit little-endian words, addresses as the
// number whose most significant byte is the first dotted component.
struct finder_record {
    std::array<uint8_t, finder_record_size> bytes{};

    uint32_t word(size_t offset) const;
    void set_word(size_t offset, uint32_t value);
};

// A sound wired configuration: a contiguous netmask, a unicast host address of
// its subnet (neither the subnet's own address nor its broadcast) and a gateway
// that is another host of the same subnet.
bool finder_address_sound(uint32_t ip, uint32_t mask, uint32_t gateway);
