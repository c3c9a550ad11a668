/*
 * Converts the private packet header between its struct and its little-endian bytes, and cuts one
 * packet into numbered datagrams. Writing and reading go through a matching pair of byte helpers,
 * so the layout does not depend on the processor's byte order. The fragmenter derives each
 * datagram's header from the packet's own, so the packet has to be complete before it is cut.
 */
#include "web/private_packet.h"

#include <cstring>

namespace {

void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

uint32_t get_le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

void private_header_write(uint8_t out[16], const private_header& header)
{
    put_le32(out, header.total_length);
    out[4] = header.version;
    out[5] = header.type;
    out[6] = header.stream;
    out[7] = header.kind;
    uint64_t pts = uint64_t(header.pts);
    put_le32(out + 8, uint32_t(pts));
    put_le32(out + 12, uint32_t(pts >> 32));
}

bool private_header_read(const uint8_t* bytes, size_t length, private_header& header)
{
    if (length < private_header_size)
        return false;
    header.total_length = get_le32(bytes);
    header.version = bytes[4];
    header.type = bytes[5];
    header.stream = bytes[6];
    header.kind = bytes[7];
    header.pts = int64_t(uint64_t(get_le32(bytes + 8)) | uint64_t(get_le32(bytes + 12)) << 32);
    return true;
}

uint32_t private_fragment_count(size_t payload_length, uint32_t chunk_size)
{
    if (chunk_size == 0 || payload_length == 0)
        return 0;
    // Rounds up without adding to the length first, so a very large length cannot wrap: 2500 bytes
    // in chunks of 1000 give 2 + 1 = 3, and 2000 bytes give exactly 2.
    return uint32_t(payload_length / chunk_size + (payload_length % chunk_size ? 1 : 0));
}

void private_packet_fragment(const uint8_t* packet, size_t packet_length, uint32_t chunk_size,
                             std::vector<uint8_t>& scratch,
                             const std::function<void(const uint8_t*, size_t)>& sink)
{
    if (packet_length < private_header_size)
        return;
    const uint8_t* payload = packet + private_header_size;
    size_t left = packet_length - private_header_size;
    uint32_t count = private_fragment_count(left, chunk_size);
    for (uint32_t i = 1; i <= count; ++i) {
        size_t chunk = left < chunk_size ? left : chunk_size;
        size_t datagram = chunk + private_fragment_header_size;
        scratch.resize(datagram);
        // Copies all 16 header bytes and then replaces the first four, so a datagram carries its
        // own length while bytes 4 to 15 stay the packet's. A 2500-byte payload in chunks of 1000
        // gives lengths 1024, 1024 and 524.
        std::memcpy(scratch.data(), packet, private_header_size);
        put_le32(scratch.data(), uint32_t(datagram));
        put_le32(scratch.data() + 16, count);
        put_le32(scratch.data() + 20, i);
        std::memcpy(scratch.data() + private_fragment_header_size, payload, chunk);
        sink(scratch.data(), datagram);
        payload += chunk;
        left -= chunk;
    }
}
