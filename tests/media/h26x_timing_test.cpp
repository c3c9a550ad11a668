// The picture-timing helpers: SPS flag patch and timing-SEI insertion.
#include "codec/h26x_timing.h"
#include "codec/rbsp_bits.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

namespace {

// A baseline SPS unit (with start code) whose VUI has timing and no restriction,
// with the given pic_struct_present_flag.
std::vector<uint8_t> make_sps(int pic_struct)
{
    bit_writer w;
    w.bits(66, 8);
    w.bits(0, 8);
    w.bits(30, 8);
    w.ue(0);     // sps id
    w.ue(0);     // log2_max_frame_num_minus4
    w.ue(2);     // poc type
    w.ue(1);     // max_num_ref_frames
    w.bits(0, 1);
    w.ue(9);     // width in MBs - 1
    w.ue(5);     // height in map units - 1
    w.bits(1, 1); // frame_mbs_only
    w.bits(1, 1); // direct_8x8
    w.bits(0, 1); // cropping
    w.bits(1, 1); // VUI
    w.bits(0, 4); // aspect, overscan, signal, chroma location
    w.bits(1, 1); // timing
    w.bits(1, 32);
    w.bits(60, 32);
    w.bits(1, 1);
    w.bits(0, 2); // NAL and VCL HRD
    w.bits(uint32_t(pic_struct), 1);
    w.bits(0, 1); // bitstream restriction
    w.bits(1, 1); // stop bit
    std::vector<uint8_t> unit = {0, 0, 0, 1, 0x67};
    auto payload = payload_from_rbsp(w.bytes());
    unit.insert(unit.end(), payload.begin(), payload.end());
    return unit;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Sets the local time zone so that the local clock reads about the given time of day
// (seconds after midnight) while it lives: the SEI carries the local time, and hours,
// minutes and seconds of 0 give the runs of zero bytes that need emulation bytes.
class local_clock_at {
public:
    explicit local_clock_at(long seconds_of_day)
    {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        // "ZZZ+h:m:s" puts the local clock h:m:s behind UTC.
        const long behind = ((long(time(nullptr)) % 86400 - seconds_of_day) % 86400 + 86400) % 86400;
        char zone[64];
        snprintf(zone, sizeof zone, "ZZZ+%ld:%02ld:%02ld", behind / 3600, behind / 60 % 60, behind % 60);
        setenv("TZ", zone, 1);
        tzset();
    }
    ~local_clock_at()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// The RBSP of the SEI unit that starts at unit (after its start code), up to end.
std::vector<uint8_t> sei_rbsp(const uint8_t* unit, const uint8_t* end)
{
    // No start code may appear inside the unit: 00 00 00, 00 00 01 or 00 00 02.
    for (const uint8_t* p = unit; p + 2 < end; ++p)
        EXPECT_FALSE(p[0] == 0 && p[1] == 0 && p[2] < 3) << "at " << (p - unit);
    return rbsp_from_payload(unit, size_t(end - unit));
}

// Whether hour, minute and second are the local time at before or at after.
bool local_time_is(uint32_t hour, uint32_t min, uint32_t sec, time_t before, time_t after)
{
    for (time_t t : {before, after}) {
        struct tm l;
        localtime_r(&t, &l);
        if (int(hour) == l.tm_hour && int(min) == l.tm_min && int(sec) == l.tm_sec)
            return true;
    }
    return false;
}

TEST(h26x_timing, sps_patch_sets_the_picture_structure_flag_in_place)
{
    std::vector<uint8_t> sps = make_sps(0), wanted = make_sps(1);
    ASSERT_EQ(sps.size(), wanted.size());
    ASSERT_NE(sps, wanted);
    EXPECT_EQ(patch_sps_pic_struct(sps.data(), int(sps.size())), 0);
    EXPECT_EQ(sps, wanted);
    std::vector<uint8_t> junk = {0, 0, 0, 1, 0x67, 0xFF};
    auto before = junk;
    EXPECT_EQ(patch_sps_pic_struct(junk.data(), int(junk.size())), 0);
    EXPECT_EQ(junk, before) << "too short to be an SPS: untouched";
}

TEST(h26x_timing, key_unit_gets_the_template_between_parameter_sets_and_picture)
{
    const std::vector<uint8_t> pps = {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
    const std::vector<uint8_t> sei = {0, 0, 0, 1, 0x06, 0x05, 0x01, 0x00, 0x80};
    const std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xA0};
    const std::vector<uint8_t> key = cat({make_sps(0), pps, sei, idr});
    const std::vector<uint8_t> head = cat({make_sps(1), pps});
    const std::vector<uint8_t> slice = {0, 0, 0, 1, 0x41, 0x9A, 0x02};
    // The clock as it is, and the times whose fields are all or mostly zero.
    for (long clock : {-1L, 0L, 59L, 3599L, 86399L}) {
        SCOPED_TRACE(clock);
        std::unique_ptr<local_clock_at> zone;
        if (clock >= 0)
            zone = std::make_unique<local_clock_at>(clock);
        std::vector<uint8_t> out;
        time_t before = time(nullptr);
        ASSERT_EQ(insert_time_sei(3, coded_frame{frame_key, payload_h264, key.data(), int(key.size()), 0}, out), 0);
        time_t after = time(nullptr);
        ASSERT_GE(out.size(), head.size() + 18 + idr.size());
        EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin())) << "patched SPS and PPS, encoder SEI left out";
        EXPECT_TRUE(std::equal(idr.begin(), idr.end(), out.end() - long(idr.size())));
        const uint8_t* t = out.data() + head.size();
        EXPECT_EQ((std::vector<uint8_t>(t, t + 5)), (std::vector<uint8_t>{0, 0, 0, 1, 6}));
        const std::vector<uint8_t> body = sei_rbsp(t + 4, out.data() + out.size() - idr.size());
        ASSERT_EQ(body.size(), 14u);
        EXPECT_EQ((std::vector<uint8_t>(body.begin(), body.begin() + 6)),
                  (std::vector<uint8_t>{6, 0, 1, 0xC0, 1, 7}));
        EXPECT_EQ(body[8], 0) << "the key unit restarts the picture counter";
        bit_reader r(body.data() + 9, 3);
        uint32_t sec = r.bits(6), min = r.bits(6), hour = r.bits(5);
        EXPECT_TRUE(local_time_is(hour, min, sec, before, after)) << hour << ":" << min << ":" << sec;

        ASSERT_EQ(insert_time_sei(3, coded_frame{frame_other, payload_h264, slice.data(), int(slice.size()), 0}, out), 0);
        const std::vector<uint8_t> next = sei_rbsp(out.data() + 4, out.data() + out.size() - slice.size());
        ASSERT_EQ(next.size(), 14u);
        EXPECT_EQ(next[8], 1) << "the next picture";
        EXPECT_TRUE(std::equal(slice.begin(), slice.end(), out.end() - long(slice.size())));
    }
}

TEST(h26x_timing, refusals)
{
    const std::vector<uint8_t> no_idr = {0, 0, 0, 1, 0x40, 1, 2, 0, 0, 0, 1, 0x42, 1, 2, 3};
    std::vector<uint8_t> out;
    testing::internal::CaptureStdout();
    EXPECT_EQ(insert_time_sei(0, coded_frame{frame_key, payload_h265, no_idr.data(), int(no_idr.size()), 0}, out), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "not find idr\n");
    const std::vector<uint8_t> no_sps = {0, 0, 0, 1, 0x65, 1, 2, 3};
    testing::internal::CaptureStdout();
    EXPECT_EQ(insert_time_sei(1, coded_frame{frame_key, payload_h264, no_sps.data(), int(no_sps.size()), 0}, out), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "not find sps\n");
    EXPECT_EQ(insert_time_sei(1, coded_frame{frame_parameter_sets, payload_h264, no_sps.data(), int(no_sps.size()), 0}, out), -1);
    EXPECT_EQ(insert_time_sei(16, coded_frame{frame_other, payload_h264, no_sps.data(), int(no_sps.size()), 0}, out), -1);
    EXPECT_EQ(insert_time_sei(1, coded_frame{frame_other, payload_mjpeg, no_sps.data(), int(no_sps.size()), 0}, out), -1);

    const std::vector<uint8_t> h265_key = {0, 0, 0, 1, 0x40, 1, 2, 0, 0, 0, 1, 0x26, 1, 7, 7, 7};
    for (long clock : {-1L, 0L, 59L, 3599L, 86399L}) {
        SCOPED_TRACE(clock);
        std::unique_ptr<local_clock_at> zone;
        if (clock >= 0)
            zone = std::make_unique<local_clock_at>(clock);
        time_t before = time(nullptr);
        ASSERT_EQ(insert_time_sei(2, coded_frame{frame_key, payload_h265, h265_key.data(), int(h265_key.size()), 0}, out), 0);
        time_t after = time(nullptr);
        EXPECT_EQ((std::vector<uint8_t>(out.begin(), out.begin() + 7)),
                  (std::vector<uint8_t>{0, 0, 0, 1, 0x40, 1, 2}));
        EXPECT_EQ((std::vector<uint8_t>(out.begin() + 7, out.begin() + 13)),
                  (std::vector<uint8_t>{0, 0, 0, 1, 0x4E, 0x01}));
        EXPECT_TRUE(std::equal(h265_key.begin() + 7, h265_key.end(), out.end() - 9));
        // The seconds, minutes and hours after the 9-bit picture counter, read back
        // through the emulation bytes.
        const std::vector<uint8_t> body = sei_rbsp(out.data() + 11, out.data() + out.size() - 9);
        ASSERT_EQ(body.size(), 11u);
        bit_reader r(body.data(), body.size());
        r.bits(44);
        EXPECT_EQ(r.bits(9), 0u) << "the key unit restarts the picture counter";
        uint32_t sec = r.bits(6), min = r.bits(6), hour = r.bits(5);
        EXPECT_TRUE(local_time_is(hour, min, sec, before, after)) << hour << ":" << min << ":" << sec;
    }
}

} // namespace
