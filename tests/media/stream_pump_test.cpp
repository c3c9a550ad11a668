// The pump's gathering of packs into dispatched frames, fed with hand-made packs.
#include "media_fixture.h"

#include "core/settings.h"
#include "media/stream_pump.h"
#include "platform/mpp/mpp_venc.h"

#include <gtest/gtest.h>

namespace {

// Keeps the bytes of hand-made packs next to their descriptors: units[i] holds the data of
// packs[i], so both vectors must grow together, as add does. The object has to outlive a stream
// taken from it, because the stream carries raw pointers into both vectors.
struct pack_source {
    std::vector<std::vector<uint8_t>> units;
    std::vector<venc_pack> packs;

    void add(std::vector<uint8_t> unit, int type, uint64_t pts, uint32_t offset = 0)
    {
        units.push_back(std::move(unit));
        venc_pack p;
        p.data_type = type;
        p.pts = pts;
        p.offset = offset;
        packs.push_back(p);
    }
    // Addresses and lengths are filled in here and not in add, so one pass covers the finished
    // list. A later add may reallocate packs and leave s.packs dangling, so take a new stream
    // after adding. The length is the full unit, including bytes that the offset skips.
    venc_stream stream()
    {
        for (size_t i = 0; i < packs.size(); ++i) {
            packs[i].addr = units[i].data();
            packs[i].len = uint32_t(units[i].size());
        }
        venc_stream s;
        s.packs = packs.data();
        s.pack_count = uint32_t(packs.size());
        return s;
    }
};

class gather_test : public ::testing::Test {
protected:
    void SetUp() override { small_media_settings(); }
};

TEST_F(gather_test, h264_key_frame_gives_parameter_sets_then_the_whole_unit)
{
    pack_source src;
    src.add({0, 0, 0, 1, 0x67, 1}, 7, 100);
    src.add({0, 0, 0, 1, 0x68, 2}, 8, 101);
    src.add({0, 0, 0, 1, 0x06, 3}, 6, 102);
    src.add({9, 9, 0, 0, 0, 1, 0x65, 4}, 5, 103, 2); // the offset skips two bytes
    frame_recorder rec;
    ASSERT_EQ(SaveStreamByPayload(8, payload_h264, src.stream()), 0);
    auto frames = rec.frames(frame_receiver::muxer_video, 4);
    ASSERT_EQ(frames.size(), 2u) << "hardware channel 8 is channel id 4";
    EXPECT_EQ(frames[0].kind, 2);
    EXPECT_EQ(frames[0].pts, 101);
    // Types 7 and 8 are joined into one 12-byte frame, which takes the time of its last pack, 101.
    EXPECT_EQ(frames[0].bytes, (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2}));
    EXPECT_EQ(frames[1].kind, 1);
    EXPECT_EQ(frames[1].pts, 103);
    // The picture frame repeats the parameter sets: 6 + 6 + 6 bytes, then 8 - 2 = 6 after the
    // offset, gives 24.
    EXPECT_EQ(frames[1].bytes.size(), 24u);
    EXPECT_EQ(frames[1].bytes.back(), 4);

    pack_source other;
    // A lone type 1 pack on the same channel brings no parameter-set frame, just one more frame of
    // kind 0.
    other.add({0, 0, 0, 1, 0x41, 5}, 1, 200);
    ASSERT_EQ(SaveStreamByPayload(8, payload_h264, other.stream()), 0);
    frames = rec.frames(frame_receiver::muxer_video, 4);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].kind, 0);
    EXPECT_EQ(frames[2].bytes.size(), 6u) << "the reused buffer starts empty for every frame";
}

TEST_F(gather_test, h265_parameter_sets_end_at_its_pps_and_pictures_are_kind_ten)
{
    pack_source src;
    src.add({0, 0, 0, 1, 0x40, 1}, 32, 10);
    src.add({0, 0, 0, 1, 0x42, 1}, 33, 10);
    src.add({0, 0, 0, 1, 0x44, 1}, 34, 10);
    src.add({0, 0, 0, 1, 0x26, 1}, 19, 10);
    frame_recorder rec;
    ASSERT_EQ(SaveStreamByPayload(15, payload_h265, src.stream()), 0);
    auto frames = rec.frames(frame_receiver::muxer_video, 3);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, 265);
    EXPECT_EQ(frames[0].kind, 2);
    // Three units of 6 bytes each, types 32, 33 and 34, make 18; the type 19 picture starts the
    // next frame.
    EXPECT_EQ(frames[0].bytes.size(), 18u);
    EXPECT_EQ(frames[1].kind, 1);

    pack_source jpeg;
    jpeg.add({0xFF, 0xD8, 1, 2}, 0, 5);
    jpeg.add({3, 0xFF, 0xD9}, 0, 6);
    // Both JPEG packs form one picture: 4 + 3 = 7 bytes, stamped with the second pack's time, 6.
    ASSERT_EQ(SaveStreamByPayload(0, payload_jpeg, jpeg.stream()), 0);
    auto pictures = rec.frames(frame_receiver::web_mjpeg, 12);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].payload, 1002) << "JPEG pictures go out as 1002";
    EXPECT_EQ(pictures[0].kind, 10);
    EXPECT_EQ(pictures[0].pts, 6);
    EXPECT_EQ(pictures[0].bytes.size(), 7u);
    // The same packs went through as JPEG above, so the -1 comes from the payload type alone.
    EXPECT_EQ(SaveStreamByPayload(0, payload_type(27), jpeg.stream()), -1);
}

TEST_F(gather_test, debug_off_stream_drops_every_frame)
{
    pack_source src;
    src.add({0, 0, 0, 1, 0x41, 5}, 1, 200);
    frame_recorder rec;
    g_system_config.debug_off_stream = 1;
    // Dropping is not an error: the call still returns 0, and the empty recorder is the sole sign
    // of it.
    ASSERT_EQ(SaveStreamByPayload(12, payload_h264, src.stream()), 0);
    g_system_config.debug_off_stream = 0;
    EXPECT_TRUE(rec.frames().empty());
}

} // namespace
