// The FLV tag splitter and the HLS segment aggregator, fed byte streams of known
// shape; what they hand on is seen through the carrier tap.
#include <gtest/gtest.h>

#include "core/settings.h"
#include "output_test_support.h"
#include "outputs/flv_splitter.h"
#include "outputs/fmp4_splitter.h"
#include "outputs/ts_chunker.h"

namespace {

// Nine header bytes, with flags 5 for audio plus video and a header length of 9, followed by the
// four zero bytes of the first PreviousTagSize: 13 in all.
std::vector<uint8_t> flv_file_header()
{
    return {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
}

// One tag: 11-byte header, body, PreviousTagSize.
std::vector<uint8_t> flv_tag(uint8_t type, std::vector<uint8_t> body)
{
    // FLV sizes are big-endian, 24 bits in the tag header and 32 bits at the end. Timestamp and
    // stream id stay zero. A 3-byte body gives size 3, a trailing size of 14 and 18 bytes in
    // total.
    uint32_t size = uint32_t(body.size());
    std::vector<uint8_t> t = {type, uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size), 0, 0, 0, 0, 0, 0, 0};
    t.insert(t.end(), body.begin(), body.end());
    uint32_t prev = size + 11;
    t.insert(t.end(), {uint8_t(prev >> 24), uint8_t(prev >> 16), uint8_t(prev >> 8), uint8_t(prev)});
    return t;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The splitters are free functions that keep state per stream between calls, so each test starts
// by resetting all three and emptying the recorder.
class splitter_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        quiet_output_settings();
        flv_splitter_reset_all();
        ts_chunker_reset_all();
        fmp4_splitter_reset_all();
        recorder.clear();
    }
    carrier_recorder recorder;
};

// Three settings and the number of leading tags they should make the splitter join to the file
// header in its first unit.
struct header_case {
    uint32_t audio_only, video_only, ai_samplerate;
    size_t tags_in_header;
};

class flv_header_block : public splitter_test, public ::testing::WithParamInterface<header_case> {};

TEST_P(flv_header_block, gathers_the_counted_tags_then_forwards_each_tag_alone)
{
    const header_case c = GetParam();
    g_system_config.audio_only = c.audio_only;
    g_system_config.video_only = c.video_only;
    g_group_config[1].ai_samplerate = c.ai_samplerate;
    // Groups hold four streams, so stream 5 reads its audio sample rate from g_group_config[1].
    const int stream = 5;  // group 1

    // In the body's first byte, 0x17 marks an AVC key frame, 0x27 an AVC inter frame and 0xAF AAC
    // audio. A second byte of 0 means decoder configuration, 1 means media data. The tag order
    // matters, because the header block takes tags from the front by count.
    auto meta = flv_tag(18, {2, 0, 10});
    auto vseq = flv_tag(9, {0x17, 0, 0, 0, 0, 1});
    auto aseq = flv_tag(8, {0xAF, 0, 0x11, 0x90});
    auto key = flv_tag(9, {0x17, 1, 0, 0, 0, 0x65});
    auto inter = flv_tag(9, {0x27, 1, 0, 0, 0, 0x41});
    auto audio = flv_tag(8, {0xAF, 1, 0x21});
    std::vector<std::vector<uint8_t>> tags = {meta, vseq, aseq, key, inter, audio};
    auto stream_bytes = flv_file_header();
    for (auto& t : tags)
        stream_bytes.insert(stream_bytes.end(), t.begin(), t.end());
    // Everything goes in with one write, so the splitter has to find the tag borders from the
    // sizes inside the data.
    flv_splitter_write(stream, stream_bytes.data(), int(stream_bytes.size()));

    auto units = recorder.take(carrier_unit::flv_unit, stream);
    // The header block is one unit and each remaining tag another: with 3 of the 6 tags in the
    // header, 1 + 6 - 3 = 4.
    ASSERT_EQ(units.size(), 1 + tags.size() - c.tags_in_header);
    std::vector<uint8_t> header = flv_file_header();
    for (size_t i = 0; i < c.tags_in_header; ++i)
        header.insert(header.end(), tags[i].begin(), tags[i].end());
    // Flag 3 marks the header unit, which must hold the file header and its tags byte for byte.
    EXPECT_EQ(units[0].flag, 3);
    EXPECT_EQ(units[0].bytes, header);
    // The rest, one by one, flagged by type and key nibble.
    const int flags[] = {2, 1, 2, 1, 0, 2};
    // Unit 0 was checked above. With 3 header tags, unit 1 maps to tag 3 + 1 - 1 = 3, the key
    // frame with flag 1. A video configuration tag left out of the header also gets 1, as its
    // nibble is that of a key frame; audio gets 2.
    for (size_t i = 1; i < units.size(); ++i) {
        size_t tag = c.tags_in_header + i - 1;
        EXPECT_EQ(units[i].bytes, tags[tag]) << tag;
        EXPECT_EQ(units[i].flag, flags[tag]) << tag;
    }
}

INSTANTIATE_TEST_SUITE_P(settings, flv_header_block,
                         ::testing::Values(header_case{0, 0, 48000, 3},  // metadata, video, audio
                                           header_case{0, 1, 48000, 2},  // video only
                                           header_case{1, 1, 48000, 1},  // both set
                                           header_case{0, 0, 0, 2}),     // group without audio
                         [](const ::testing::TestParamInfo<header_case>& info) {
                             // Two cases expect 2 tags, so the index is appended to keep the test
                             // names unique.
                             return "tags_" + std::to_string(info.param.tags_in_header) + "_case" +
                                    std::to_string(info.index);
                         });

TEST_F(splitter_test, flv_tag_split_across_writes_is_forwarded_once_when_complete)
{
    // A group without audio needs just two tags for its header block, so metadata and video
    // configuration complete it and the first unit is out before the key frame starts.
    g_group_config[0].ai_samplerate = 0;
    auto head = cat({flv_file_header(), flv_tag(18, {2}), flv_tag(9, {0x17, 0})});
    auto key = flv_tag(9, {0x17, 1, 0, 0, 0, 0x65, 1, 2, 3});
    flv_splitter_write(0, head.data(), int(head.size()));
    ASSERT_EQ(recorder.take(carrier_unit::flv_unit).size(), 1u);
    // The tag is 11 + 9 + 4 = 24 bytes, fed as six writes of 4. The first five must leave the
    // count at 1, and the sixth raises it to 2. take() leaves the units in the recorder, so these
    // counts are running totals.
    for (size_t i = 0; i < key.size(); i += 4) {
        size_t n = std::min<size_t>(4, key.size() - i);
        flv_splitter_write(0, key.data() + i, int(n));
        EXPECT_EQ(recorder.take(carrier_unit::flv_unit).size(), i + n < key.size() ? 1u : 2u);
    }
    auto units = recorder.take(carrier_unit::flv_unit);
    EXPECT_EQ(units.back().bytes, key);
    EXPECT_EQ(units.back().flag, 1);
}

TEST_F(splitter_test, flv_reset_takes_the_next_bytes_as_a_new_file)
{
    g_group_config[0].ai_samplerate = 0;
    // The pieces are 13, 16, 17 and 17 bytes, 63 in total. Holding back 3 ends the first write
    // inside the last tag's trailing size, so the header unit is already out but the inter frame
    // is still pending.
    auto file = cat({flv_file_header(), flv_tag(18, {2}), flv_tag(9, {0x17, 0}), flv_tag(9, {0x27, 1})});
    // A half tag left behind by a failed muxer must not spoil the new file.
    flv_splitter_write(2, file.data(), int(file.size()) - 3);
    flv_splitter_reset_one(2);
    // Drops the header unit of the first write, so the units below come from the second file
    // alone.
    recorder.clear();
    flv_splitter_write(2, file.data(), int(file.size()));
    auto units = recorder.take(carrier_unit::flv_unit, 2);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].flag, 3);
    EXPECT_EQ(units[0].bytes.size(), 13 + 16 + 17u);
    EXPECT_EQ(units[1].flag, 0);
    // Ids outside 0-15 are ignored.
    flv_splitter_write(16, file.data(), int(file.size()));
    flv_splitter_write(-1, file.data(), int(file.size()));
    // Still the header and the inter frame, counted over all streams, so the two bad ids produced
    // nothing anywhere.
    EXPECT_EQ(recorder.all().size(), 2u);
}

TEST_F(splitter_test, ts_segments_carry_bytes_duration_and_a_sequence_that_survives_resets)
{
    std::vector<uint8_t> a(188 * 43, 0x47), b(188 * 3, 0x47);
    ts_chunker_write(7, a.data(), int(a.size()));
    ts_chunker_write(7, b.data(), int(b.size()));
    // A null pointer closes the current segment, and the third argument is then its duration in
    // milliseconds instead of a byte count. This segment holds both writes: 8084 + 564 = 8648
    // bytes.
    ts_chunker_write(7, nullptr, 3000);
    ts_chunker_write(7, nullptr, 1500);  // empty ring: an empty segment
    ts_chunker_write(7, a.data(), int(a.size()));
    ts_chunker_reset_group(1);  // streams 4-7: the bytes go, the count stays
    ts_chunker_write(7, b.data(), int(b.size()));
    ts_chunker_write(7, nullptr, 2000);
    // A segment larger than the ring's first size grows it.
    std::vector<uint8_t> big(0x30000, 0x47);
    ts_chunker_write(7, big.data(), int(big.size()));
    ts_chunker_write(7, nullptr, 10);

    auto segments = recorder.take(carrier_unit::hls_segment, 7);
    // One segment for each of the four closing calls, the empty one included. The group reset
    // emits none.
    ASSERT_EQ(segments.size(), 4u);
    EXPECT_EQ(segments[0].bytes.size(), a.size() + b.size());
    EXPECT_EQ(segments[0].duration_ms, 3000u);
    EXPECT_EQ(segments[1].bytes.size(), 0u);
    EXPECT_EQ(segments[1].duration_ms, 1500u);
    // The size of b alone shows that the bytes of a written before the reset were discarded.
    EXPECT_EQ(segments[2].bytes.size(), b.size());
    EXPECT_EQ(segments[3].bytes.size(), big.size());
    // Numbers are compared with the first segment's, so the test doesn't depend on where the count
    // started. The empty segment uses up a number, and the reset leaves no gap.
    for (size_t i = 1; i < segments.size(); ++i)
        EXPECT_EQ(segments[i].sequence, segments[0].sequence + i);
}

} // namespace
