/*
 * Checks transport stream packet parsing, clock reference handling, a ping to an unknown host and
 * the timed process exit. A small builder makes 188-byte packets, some of which the tests then
 * damage to reach the error paths. Parser complaints go to standard output, where they are
 * captured and compared exactly.
 */
#include "core/icmp_ping.h"
#include "core/system_utils.h"
#include "core/ts_packet.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> ts_packet(uint16_t pid, int afc, uint8_t adaptation_length, bool pcr)
{
    std::vector<uint8_t> p(188, 0xFF);
    p[0] = 0x47;
    // 0x40 is the payload unit start flag; the low bits take the top of the 13-bit PID.
    p[1] = static_cast<uint8_t>(0x40 | pid >> 8);
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>(afc << 4);
    // The length byte does not count itself, so a length of 7 takes 8 bytes, and 183 fills the
    // packet after the 4-byte header.
    if (afc & 2) {
        p[4] = adaptation_length;
        p[5] = pcr ? 0x10 : 0;
    }
    return p;
}

} // namespace

TEST(ts_packet, header_fields_and_payload_by_adaptation_field_control)
{
    struct { int afc; uint8_t adaptation; const void* payload_offset; size_t payload_size; } cases[] = {
        {1, 0, nullptr, 184},
        {3, 7, nullptr, 188 - 4 - 8},
        {2, 183, nullptr, 0},
    };
    for (const auto& c : cases) {
        auto p = ts_packet(0x100, c.afc, c.adaptation, false);
        ts_packet_info info;
        ASSERT_TRUE(parse_ts_packet(p.data(), info));
        EXPECT_TRUE(info.payload_unit_start);
        EXPECT_EQ(info.pid, 0x100);
        EXPECT_EQ(info.adaptation_field_control, c.afc);
        EXPECT_EQ(info.payload_size, c.payload_size) << c.afc;
        EXPECT_EQ(info.adaptation != nullptr, (c.afc & 2) != 0);
    }
    // An adaptation field longer than the packet is refused.
    auto bad = ts_packet(0x100, 3, 200, false);
    ts_packet_info info;
    EXPECT_FALSE(parse_ts_packet(bad.data(), info));

    auto null_packet = ts_packet(0x1FFF, 1, 0, false);
    // The null PID parses with success yet yields no payload.
    ASSERT_TRUE(parse_ts_packet(null_packet.data(), info));
    EXPECT_EQ(info.payload, nullptr);

    testing::internal::CaptureStdout();
    auto reserved = ts_packet(0x20, 0, 0, false);
    EXPECT_TRUE(parse_ts_packet(reserved.data(), info));
    reserved[0] = 0x46;
    EXPECT_FALSE(parse_ts_packet(reserved.data(), info));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "### Packet PID 0020 has adaptation field control = 0\n"
              "    which is a reserved value (no payload, no adaptation field)\n"
              "### TS packet starts 46, not 47\n");
}

TEST(ts_packet, pcr_round_trip_and_first_pcr_time)
{
    auto p = ts_packet(0x100, 3, 7, true);
    // A clock value is a 33-bit base times 300 plus an extension below 300; this one uses the high
    // bits of the base and the largest extension.
    const uint64_t pcr = ((1ull << 33) - 5) * 300 + 299;
    ASSERT_TRUE(write_pcr(p.data() + 4, pcr));
    uint64_t back = 0;
    ASSERT_TRUE(read_pcr(p.data() + 4, back));
    EXPECT_EQ(back, pcr);
    auto no_pcr = ts_packet(0x100, 3, 7, false);
    EXPECT_FALSE(read_pcr(no_pcr.data() + 4, back));

    std::vector<uint8_t> buffer = ts_packet(0x100, 1, 0, false);
    auto broken = ts_packet(0x100, 1, 0, false);
    broken[0] = 0;
    buffer.insert(buffer.end(), broken.begin(), broken.end());
    buffer.insert(buffer.end(), p.begin(), p.end());
    // Holds only while nothing in this process has scanned a PCR before.
    EXPECT_EQ(first_pcr_wall_time_us(), 0);
    testing::internal::CaptureStdout();
    // The broken second packet is reported without ending the scan, and the third supplies the
    // PCR.
    scan_ts_buffer(buffer.data(), buffer.size());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "### TS packet starts 00, not 47\n### Error interpreting TS packet\n");
    EXPECT_GT(first_pcr_wall_time_us(), 0);
}

TEST(icmp_ping, unresolvable_host)
{
    // The .invalid domain is reserved, so the name does not resolve on a normal resolver.
    EXPECT_EQ(icmp_ping("no-such-host.invalid", 100), -2);
}

TEST(delayed_exit, ends_the_process_with_status_zero)
{
    // The statement runs in a child process; the endless loop keeps it alive until the timed exit
    // ends it.
    EXPECT_EXIT(
        {
            exit_after_half_second();
            for (;;)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        },
        testing::ExitedWithCode(0), "");
}
