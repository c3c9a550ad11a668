// The private packet format: an encoded frame behind a 16-byte little-endian
// header (total length, version 1, type code, stream id, frame kind or G.711 rate
// in kHz, 64-bit time stamp in microseconds), and its cut into UDP fragments with
// a 24-byte header (datagram length, bytes 4-15 of the packet, fragment count,
// fragment number from 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

enum : uint8_t {
    private_type_h264 = 100,
    private_type_h265 = 101,
    private_type_g711 = 110,
};

struct private_header {
    uint32_t total_length = 0; // payload length + 16
    uint8_t version = 1;
    uint8_t type = 0;
    uint8_t stream = 0;
    uint8_t kind = 0;          // video frame kind, or G.711 rate in kHz, else 0
    int64_t pts = 0;
};

const size_t private_header_size = 16;
const size_t private_fragment_header_size = 24;

void private_header_write(uint8_t out[16], const private_header& header);
bool private_header_read(const uint8_t* bytes, size_t length, private_header& header);

// Number of fragments for a payload with that chunk size (0 when the chunk size
// is 0 or the payload empty).
uint32_t private_fragment_count(size_t payload_length, uint32_t chunk_size);

// Cuts the payload of a whole packet (header + payload) into datagrams, building
// each into scratch and handing it to sink(bytes, length) before the next one.
void private_packet_fragment(const uint8_t* packet, size_t packet_length, uint32_t chunk_size,
                             std::vector<uint8_t>& scratch,
                             const std::function<void(const uint8_t*, size_t)>& sink);
