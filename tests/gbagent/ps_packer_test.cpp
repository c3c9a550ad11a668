// The program-stream packer and the RTP packetiser: header images byte for byte,
// unit layouts for the frame sizes that matter, and the cutting into RTP packets.
#include "gbagent/ps_packer.h"
#include "gbagent/rtp_packetizer.h"
#include "ps_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Copies each unit with its timestamp, so a test can still check it after later pushes.
struct unit_capture : mux_handler {
    std::vector<bytes> units;
    std::vector<unsigned> stamps;
    int onps(unsigned char* unit, int length, unsigned timestamp) override
    {
        units.emplace_back(unit, unit + length);
        stamps.push_back(timestamp);
        return 0;
    }
};

struct packet_capture : tiny_rtpmux_h264_handler_i {
    std::vector<bytes> packets;
    int on_rtp_video(void* packet, unsigned length, bool) override
    {
        auto p = static_cast<uint8_t*>(packet);
        packets.emplace_back(p, p + length);
        return 0;
    }
};

// Fill bytes, opened by a start code and a NAL header when these fit: type 5 gives the header
// 0x65. Below five bytes there is only fill.
bytes frame(int length, int nal_type)
{
    bytes f(size_t(length), 0x5A);
    if (length >= 5) {
        f[0] = f[1] = f[2] = 0;
        f[3] = 1;
        f[4] = uint8_t(0x60 | nal_type);
    }
    return f;
}

bytes slice(const bytes& b, size_t at, size_t n)
{
    return bytes(b.begin() + long(at), b.begin() + long(at + n));
}

TEST(ps_packer, header_images_are_byte_exact)
{
    ps_pkt_info info{};
    ps_init_info(info, 0x1B, 0x90);
    // At clock zero the six clock bytes from 0x44 on hold just the fixed prefix and the marker
    // bits. The low three bits of the last byte, 0xF8, announce no stuffing.
    EXPECT_EQ(bytes(info.ps_header, info.ps_header + 14),
              (bytes{0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x00, 0x5F, 0x6B, 0xF8}));
    // The length field counts what follows it: 0x000C is 12, and the 6 bytes up to its end make
    // 18.
    EXPECT_EQ(bytes(info.ps_system_header, info.ps_system_header + 18),
              (bytes{0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C, 0x80, 0xCC, 0xF5, 0x04, 0xE1, 0x7F, 0xE0, 0xE0, 0xE8, 0xC0,
                     0xC0, 0x20}));
    // 0x12 is 18, again plus 6. The 0x08 is the length of two four-byte entries, type 0x1B for
    // stream 0xE0 and 0x90 for 0xC0; the last four bytes are the CRC field, left zero.
    EXPECT_EQ(bytes(info.ps_system_map, info.ps_system_map + 24),
              (bytes{0x00, 0x00, 0x01, 0xBC, 0x00, 0x12, 0xE1, 0xFF, 0x00, 0x00, 0x00, 0x08, 0x1B, 0xE0, 0x00, 0x00,
                     0x90, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(bytes(info.pes_header, info.pes_header + 9), (bytes{0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x88, 0x80, 0x05}));
    EXPECT_EQ(bytes(info.PTS_TAG, info.PTS_TAG + 5), (bytes{0x21, 0x00, 0x01, 0x00, 0x01}));

    // A second build keeps what the first made.
    info.ps_header[13] = 0;
    ps_init_info(info, 0x1B, 0x90);
    // A rebuild would have put 0xF8 back into this byte.
    EXPECT_EQ(info.ps_header[13], 0);
}

TEST(ps_packer, clock_fields_keep_their_marker_bits)
{
    unsigned char header[14];
    ps_init_header(header);
    ps_set_system_clock_reference_base(header, 0x12345678);
    // The value is split around the markers: bits 29-28 are 01, which with the prefix and marker
    // make 0x45; bits 27-20 fill the next byte whole, 0x23.
    EXPECT_EQ(bytes(header + 4, header + 9), (bytes{0x45, 0x23, 0x46, 0xB3, 0xC4}));
    unsigned char tag[5];
    ps_set_pts(tag, 0x12345678);
    EXPECT_EQ(bytes(tag, tag + 5), (bytes{0x21, 0x48, 0xD1, 0xAC, 0xF1}));
    ps_set_pts(tag, 0xFFFFFFFF);
    // A 32-bit stamp leaves bit 32 of the 33-bit field clear, so the first byte is 0x27 and not
    // 0x2F.
    EXPECT_EQ(bytes(tag, tag + 5), (bytes{0x27, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(ps_packer, make_header_sizes_by_unit_type)
{
    ps_pkt_info info{};
    ps_init_info(info, 0x1B, 0x90);
    unsigned char out[128];
    // The sizes are sums of the parts: 28 is pack header 14 plus PES header 14, 70 adds the system
    // header (18) and the map (24), and 14 is a PES header alone. Unknown types write nothing and
    // return 0.
    struct {
        int type;
        int size;
        uint8_t stream;
    } cases[] = {{1, 28, 0xE0}, {2, 28, 0xC0}, {3, 70, 0xE0}, {4, 14, 0xE0}, {5, 14, 0xC0}, {0, 0, 0}, {9, 0, 0}};
    for (auto& c : cases) {
        int carried = -1;
        EXPECT_EQ(ps_make_header(info, out, 500, 1234, c.type, carried), c.size) << c.type;
        if (c.size) {
            EXPECT_EQ(carried, 500);
            // The PES header is the last 14 bytes whatever comes before it, so its fields are
            // found by counting back from the size.
            EXPECT_EQ(out[c.size - 14 + 3], c.stream) << c.type;
            // 500 bytes of payload plus the 8 header bytes behind the length field: two of flags,
            // one of header length, five of PTS.
            EXPECT_EQ(out[c.size - 14 + 4] << 8 | out[c.size - 14 + 5], 508);
        }
    }
    int carried = 0;
    ps_make_header(info, out, 70000, 1, 1, carried);
    // 70000 bytes exceed one PES packet; the length stops at 65435, and carried tells the caller
    // that 65427 bytes were taken.
    EXPECT_EQ(carried, 65435 - 8);
    EXPECT_EQ(out[18] << 8 | out[19], 65435);
}

TEST(ps_packer, units_for_frames_and_blocks)
{
    unit_capture capture;
    mux packer;
    packer.load(&capture);

    bytes p_frame = frame(1000, 1);
    packer.pushVideo(p_frame.data(), int(p_frame.size()), 0);
    ASSERT_EQ(capture.units.size(), 1u);
    // This reference points into the capture's vector, which a later push may reallocate, so it
    // must not be used after the next push.
    const bytes& u = capture.units[0];
    ASSERT_EQ(u.size(), 1028u);
    EXPECT_EQ(slice(u, 0, 4), (bytes{0, 0, 1, 0xBA}));
    EXPECT_EQ(slice(u, 14, 4), (bytes{0, 0, 1, 0xE0}));
    EXPECT_EQ(u[18] << 8 | u[19], 1008);
    EXPECT_EQ(slice(u, 28, 1000), p_frame);

    // Slices of an IDR picture, SEI, SPS and PPS all count as key units and get the system header
    // and the map, which puts the PES header at 14 + 18 + 24 = 56.
    for (int nal : {5, 6, 7, 8}) {
        bytes key = frame(1000, nal);
        packer.pushVideo(key.data(), int(key.size()), 0);
        const bytes& k = capture.units.back();
        ASSERT_EQ(k.size(), 1070u) << nal;
        EXPECT_EQ(slice(k, 14, 4), (bytes{0, 0, 1, 0xBB}));
        EXPECT_EQ(slice(k, 32, 4), (bytes{0, 0, 1, 0xBC}));
        EXPECT_EQ(slice(k, 56, 4), (bytes{0, 0, 1, 0xE0}));
    }

    // A frame longer than one PES packet: a second PES header, without a pack
    // header, carries the rest with the same PTS.
    bytes big = frame(100000, 5);
    packer.pushVideo(big.data(), int(big.size()), 0);
    const bytes& b = capture.units.back();
    // One full set of key headers (70) and one continuation PES header (14).
    ASSERT_EQ(b.size(), 100000u + 70 + 14);
    ps_contents read = read_program_stream(b);
    EXPECT_EQ(read.errors, 0);
    EXPECT_EQ(read.packs, 1);
    EXPECT_EQ(read.system_headers, 1);
    EXPECT_EQ(read.maps, 1);
    ASSERT_EQ(read.pes.size(), 2u);
    EXPECT_EQ(read.pes[0].payload.size(), size_t(65435 - 8));
    // What the first packet left: 100000 - 65427.
    EXPECT_EQ(read.pes[1].payload.size(), 34573u);
    EXPECT_EQ(b[56 + 4] << 8 | b[56 + 5], 65435);
    EXPECT_EQ(read.pes[0].pts, read.pes[1].pts);
    EXPECT_EQ(read.pes[0].pts, read.scr[0]);
    bytes joined = read.pes[0].payload;
    joined.insert(joined.end(), read.pes[1].payload.begin(), read.pes[1].payload.end());
    EXPECT_EQ(joined, big);

    bytes block(160, 0xD5);
    packer.pushAudio(block.data(), int(block.size()), 0);
    const bytes& a = capture.units.back();
    ASSERT_EQ(a.size(), 188u);
    EXPECT_EQ(slice(a, 14, 4), (bytes{0, 0, 1, 0xC0}));
    EXPECT_EQ(a[18] << 8 | a[19], 168);
    // Audio stamps run in the stream's 90 kHz clock, close to the video's.
    const uint32_t audio_ts = capture.stamps.back();
    const uint32_t video_ts = capture.stamps[capture.stamps.size() - 2];
    // The subtraction is unsigned, so this also fails when the audio stamp lies before the
    // video's: the difference would wrap to a huge number. 90000 ticks are one second.
    EXPECT_LT(audio_ts - video_ts, 90000u);
    EXPECT_EQ(read_program_stream(a).pes[0].pts, int64_t(audio_ts & 0xFFFFFFFF));
}

TEST(ps_packer, frames_it_cannot_pack_are_dropped_whole)
{
    unit_capture capture;
    mux packer;
    packer.load(&capture);
    bytes tiny = {0, 0, 1};
    packer.pushVideo(tiny.data(), 3, 0);  // too short for a NAL header: a non-key unit
    ASSERT_EQ(capture.units.size(), 1u);
    // 28 bytes of headers for a non-key unit, plus the 3 given.
    EXPECT_EQ(capture.units[0].size(), 31u);
    // Zero, null and negative input makes no unit and is not counted in dropped() either; the
    // count of 1 below comes from the huge frame alone.
    packer.pushVideo(tiny.data(), 0, 0);
    packer.pushVideo(nullptr, 10, 0);
    packer.pushAudio(tiny.data(), -5, 0);
    EXPECT_EQ(capture.units.size(), 1u);
    bytes huge = frame(mux::buffer_size, 5);
    packer.pushVideo(huge.data(), int(huge.size()), 0);
    EXPECT_EQ(capture.units.size(), 1u);
    EXPECT_EQ(packer.dropped(), 1u);
    // The largest frame that fits still goes.
    bytes fits = frame(mux::buffer_size - 70 - 14 * 16, 1);
    // The margin equals the headers of a key unit (70) and sixteen continuation PES headers of 14
    // bytes.
    packer.pushVideo(fits.data(), int(fits.size()), 0);
    EXPECT_EQ(capture.units.size(), 2u);
}

TEST(rtp_packetizer, units_are_cut_into_marked_packets)
{
    struct {
        int unit;
        std::vector<size_t> sizes;
    } cases[] = {{188, {200}}, {1400, {1412}}, {1401, {1412, 13}}, {2800, {1412, 1412}}, {2801, {1412, 1412, 13}}};
    // Each packet carries up to 1400 bytes of the unit behind a 12-byte RTP header, so 1401 bytes
    // leave one over for a second packet of 13. An exact multiple makes no empty last packet.
    for (auto& c : cases) {
        packet_capture capture;
        tiny_rtpmux_ps rtp;
        rtp.set_handler(&capture);
        bytes unit(size_t(c.unit), 0x11);
        rtp.onps(unit.data(), c.unit, 0xA1B2C3D4);
        ASSERT_EQ(capture.packets.size(), c.sizes.size()) << c.unit;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            const bytes& p = capture.packets[i];
            EXPECT_EQ(p.size(), c.sizes[i]);
            EXPECT_EQ(p[0], 0x80);
            // Payload type 96 is 0x60; the marker bit turns it into 0xE0 on the unit's last packet
            // only.
            EXPECT_EQ(p[1], i + 1 == c.sizes.size() ? 0xE0 : 0x60);
            // The packetiser is new for each case, so its sequence starts at 0.
            EXPECT_EQ(p[2] << 8 | p[3], int(i));
            EXPECT_EQ(slice(p, 4, 4), (bytes{0xA1, 0xB2, 0xC3, 0xD4}));
            const uint32_t ssrc = uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
            EXPECT_EQ(ssrc, rtp.ssrc());
        }
    }
}

TEST(rtp_packetizer, sequence_wraps_and_frames_reach_the_handler)
{
    packet_capture capture;
    tiny_rtpmux_ps rtp;
    rtp.set_handler(&capture);
    // The payload type has seven bits, so 128 is the first value too large.
    EXPECT_EQ(rtp.set_pt(128), -1);
    EXPECT_EQ(rtp.set_pt(-1), -1);
    EXPECT_EQ(rtp.set_pt(98), 0);
    rtp.set_sequence(65535);
    bytes block(160, 0xD5);
    rtp.push_audio_data(block.data(), 160, 0);
    rtp.push_audio_data(block.data(), 160, 0);
    ASSERT_EQ(capture.packets.size(), 2u);
    EXPECT_EQ(capture.packets[0][2] << 8 | capture.packets[0][3], 65535);
    EXPECT_EQ(capture.packets[1][2] << 8 | capture.packets[1][3], 0);
    // 160 bytes of audio, 28 of program-stream headers and 12 of RTP.
    EXPECT_EQ(capture.packets[0].size(), 200u);
    EXPECT_EQ(capture.packets[0][1], 0x80 | 98);  // the payload type set, the unit's last packet marked

    tiny_rtpmux_ps other;
    // A difference of 1 is allowed because the clock may tick between the two constructions.
    EXPECT_LE(other.ssrc() - rtp.ssrc(), 1u);  // the creation second
}

TEST(rtp_packetizer, byte_writers)
{
    unsigned char out[16] = {};
    // Only the low byte is kept: 0x1FF is written as 0xFF. Each writer returns the position behind
    // its bytes, here 1 + 2 + 4 + 2 = 9.
    unsigned char* p = avio_w8(out, 0x1FF);
    p = avio_wb16(p, 0x1234);
    p = avio_wb32(p, 0x89ABCDEF);
    const char text[] = "xy";
    p = avio_buf(p, text, 2);
    EXPECT_EQ(p - out, 9);
    EXPECT_EQ(bytes(out, out + 9), (bytes{0xFF, 0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF, 'x', 'y'}));
}

} // namespace
