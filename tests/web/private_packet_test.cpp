// The private packet format: header bytes and the UDP fragments.
#include <gtest/gtest.h>

#include <vector>

#include "web/private_packet.h"

namespace {

// Holds the private packet code to exact bytes and sizes worked out by hand. packet_of builds a
// packet with a known payload, fragment collects what private_packet_fragment hands to its
// callback, and le32 reads the numbers back out of each datagram.
struct datagram {
    std::vector<uint8_t> bytes;
};

std::vector<datagram> fragment(const std::vector<uint8_t>& packet, uint32_t chunk)
{
    std::vector<datagram> out;
    std::vector<uint8_t> scratch;
    // The bytes are copied inside the callback, so a datagram stays whole even if scratch is
    // filled again for the next one.
    private_packet_fragment(packet.data(), packet.size(), chunk, scratch, [&](const uint8_t* b, size_t n) {
        out.push_back({std::vector<uint8_t>(b, b + n)});
    });
    return out;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

std::vector<uint8_t> packet_of(const private_header& h, size_t payload)
{
    std::vector<uint8_t> packet(16 + payload);
    private_header_write(packet.data(), h);
    // As 7 is odd, the pattern repeats only after 256 bytes: the second chunk of 1400 starts with
    // 9800 mod 256 = 72, not 0, so swapped chunks show up.
    for (size_t i = 0; i < payload; ++i)
        packet[16 + i] = uint8_t(i * 7);
    return packet;
}

TEST(private_packet, header_bytes)
{
    private_header h;
    h.total_length = 10016;
    h.type = private_type_h264;
    h.stream = 5;
    h.kind = 1;
    h.pts = 0x0102030405060708;
    uint8_t out[16];
    private_header_write(out, h);
    // Numbers are little-endian: 10016 is 0x2720, hence 0x20, 0x27, and the pts fills bytes 8 to
    // 15, lowest first.
    const uint8_t expected[16] = {0x20, 0x27, 0, 0, 1, 100, 5, 1, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(0, memcmp(out, expected, 16));
    private_header back;
    ASSERT_TRUE(private_header_read(out, 16, back));
    EXPECT_EQ(back.total_length, 10016u);
    EXPECT_EQ(back.pts, h.pts);
    EXPECT_FALSE(private_header_read(out, 15, back));
}

TEST(private_packet, key_frame_of_10000_bytes_in_8_fragments)
{
    private_header h;
    h.total_length = 10016;
    h.type = private_type_h264;
    h.stream = 5;
    h.kind = 1;
    h.pts = 123456789;
    std::vector<uint8_t> packet = packet_of(h, 10000);
    auto parts = fragment(packet, 1400);
    ASSERT_EQ(parts.size(), 8u);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto& d = parts[i].bytes;
        // 10000 = 7 * 1400 + 200, and each datagram adds 24 bytes: 16 of header, then the fragment
        // count and an index from 1.
        EXPECT_EQ(d.size(), i < 7 ? 1424u : 224u);
        EXPECT_EQ(le32(d.data()), d.size());
        EXPECT_EQ(0, memcmp(d.data() + 4, packet.data() + 4, 12)); // bytes 4-15 repeated
        EXPECT_EQ(le32(d.data() + 16), 8u);
        EXPECT_EQ(le32(d.data() + 20), i + 1);
        joined.insert(joined.end(), d.begin() + 24, d.end());
    }
    EXPECT_EQ(joined, std::vector<uint8_t>(packet.begin() + 16, packet.end()));
}

TEST(private_packet, fragment_counts)
{
    EXPECT_EQ(private_fragment_count(2800, 1400), 2u);
    EXPECT_EQ(private_fragment_count(2801, 1400), 3u);
    EXPECT_EQ(private_fragment_count(0, 1400), 0u);
    EXPECT_EQ(private_fragment_count(100, 0), 0u);          // no UDP copy for a chunk size of 0
    // Rounding up in 32 bits would wrap here: 100 + 0xffffffff - 1 becomes 98, which gives 0
    // fragments.
    EXPECT_EQ(private_fragment_count(100, 0xffffffffu), 1u); // a negative setting: one fragment
    private_header h;
    EXPECT_TRUE(fragment(packet_of(h, 0), 1400).empty());
}

} // namespace
