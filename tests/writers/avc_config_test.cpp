// NAL unit walking and the avcC / hvcC records built from encoder parameter sets.
#include <gtest/gtest.h>

#include "outputs/avc_config.h"
#include "writer_test_support.h"

namespace {

TEST(avc_config, split_annexb_edges)
{
    struct split_case {
        const char* name;
        std::vector<uint8_t> in;
        std::vector<size_t> sizes;
    };
    // Sizes show where a unit ends. In the 4-byte case the third zero before the 1 belongs to the
    // start code, so 67 11 counts 2 bytes, not 3. A code with nothing after it adds no unit.
    const split_case cases[] = {
        {"empty", {}, {}},
        {"no start code", {0x65, 0x01, 0x02}, {}},
        {"garbage before the first start code", {0xAB, 0, 0, 1, 0x09, 0xF0}, {2}},
        {"4-byte code after a unit", {0, 0, 0, 1, 0x67, 0x11, 0, 0, 0, 1, 0x68}, {2, 1}},
        {"start code at the end", {0, 0, 1, 0x67, 0, 0, 1}, {1}},
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto units = split_annexb(c.in.data(), c.in.size());
        ASSERT_EQ(units.size(), c.sizes.size());
        for (size_t i = 0; i < units.size(); ++i)
            EXPECT_EQ(units[i].size, c.sizes[i]);
    }
}

// The walker, which measures no unit, finds the units split_annexb finds: empty
// units and zero-only units skipped, 01 bytes inside payloads passed over, codes
// at either end; and the same on every frame of a real stream.
TEST(avc_config, walker_finds_the_units_split_annexb_finds)
{
    // In case 9, counted from 0, the 0, 1 after 65 01 01 has one zero too few for a start code.
    // The 0, 0, 1 that follows is a code, and another comes at once, which leaves an empty unit
    // between them.
    const std::vector<std::vector<uint8_t>> cases = {
        {},
        {0x65, 0x01, 0x02},
        {0, 1, 0, 0, 1},
        {0xAB, 0, 0, 1, 0x09, 0xF0},
        {0, 0, 0, 1, 0x67, 0x11, 0, 0, 0, 1, 0x68},
        {0, 0, 1, 0x67, 0, 0, 1},
        {0, 0, 1, 0, 0, 1, 0x68, 0x01},
        {0, 0, 1, 0, 0, 0, 0, 1, 0x65},
        {0, 0, 1, 0x00, 0x07, 0, 0, 1, 0x41},
        {0, 0, 1, 0x65, 0x01, 0x01, 0, 1, 0x01, 0, 0, 0x01, 0, 0, 1, 0x41, 0, 0},
        {0, 0, 1, 0x06, 0, 0},
        {0, 0, 1},
    };
    auto same_units = [](const uint8_t* data, size_t size) {
        // Both lists hold addresses into the same buffer, so equality means the same units at the
        // same places in the same order.
        std::vector<const uint8_t*> split, walked;
        for (const nal_unit& n : split_annexb(data, size))
            split.push_back(n.data);
        annexb_walker walker(data, size);
        while (const uint8_t* header = walker.next())
            walked.push_back(header);
        return split == walked;
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_TRUE(same_units(cases[i].data(), cases[i].size())) << "case " << i;
    const encoded_stream& h264 = test_stream("h264");
    for (const encoded_frame& f : h264.frames)
        ASSERT_TRUE(same_units(f.data.data(), f.data.size()));
}

TEST(avc_config, avcc_from_encoder_parameter_sets)
{
    const encoded_stream& h264 = test_stream("h264");
    std::vector<nal_unit> units = split_annexb(h264.extradata.data(), h264.extradata.size());
    ASSERT_GE(units.size(), 2u);
    // The record's bytes are compared with units[0] below, so it has to be the SPS, type 7.
    ASSERT_EQ(h264_nal_type(units[0]), 7);
    std::vector<uint8_t> avcc;
    ASSERT_TRUE(build_avcc(h264.extradata.data(), h264.extradata.size(), avcc));
    ASSERT_GT(avcc.size(), 8u);
    EXPECT_EQ(avcc[0], 1);
    EXPECT_EQ(avcc[1], units[0].data[1]);
    EXPECT_EQ(avcc[3], units[0].data[3]);
    // Six reserved one bits, then the NAL length size minus one: 3 stands for 4-byte lengths.
    EXPECT_EQ(avcc[4], 0xFF);
    // Three reserved one bits, then the number of SPS units, here 1.
    EXPECT_EQ(avcc[5], 0xE1);
    EXPECT_EQ(size_t(avcc[6] << 8 | avcc[7]), units[0].size);
    // A record is passed through; parameter sets missing are an error.
    std::vector<uint8_t> again;
    ASSERT_TRUE(build_avcc(avcc.data(), avcc.size(), again));
    EXPECT_EQ(again, avcc);
    // 68 & 1F is 8, a PPS; with no SPS beside it there is no profile or level to fill in.
    const uint8_t only_pps[] = {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
    EXPECT_FALSE(build_avcc(only_pps, sizeof only_pps, again));
}

TEST(avc_config, hvcc_fields_from_the_sps)
{
    const encoded_stream& hevc = test_stream("hevc");
    std::vector<uint8_t> hvcc;
    ASSERT_TRUE(build_hvcc(hevc.extradata.data(), hevc.extradata.size(), hvcc));
    EXPECT_EQ(hvcc[0], 1);
    // The low five bits hold the profile; the mask drops the profile space and tier above them.
    EXPECT_EQ(hvcc[1] & 0x1F, 1) << "Main profile";
    EXPECT_EQ(hvcc[16], 0xFD) << "4:2:0";
    EXPECT_EQ(hvcc[17], 0xF8) << "8-bit luma";
    EXPECT_EQ(hvcc[18], 0xF8) << "8-bit chroma";
    // Arrays VPS, SPS, PPS in order, each with array_completeness 0.
    size_t p = 23;
    for (int type : {32, 33, 34}) {
        ASSERT_LT(p + 3, hvcc.size());
        EXPECT_EQ(hvcc[p], type);
        // Counts and lengths are 16 bits, high byte first: 00 01 is one unit.
        const size_t n = size_t(hvcc[p + 1] << 8 | hvcc[p + 2]);
        p += 3;
        // Steps over each unit by its own length field: 00 18 moves p by 2 + 24 bytes. After the
        // last unit p stands on the next array's type byte.
        for (size_t i = 0; i < n; ++i)
            p += 2 + size_t(hvcc[p] << 8 | hvcc[p + 1]);
    }
    // The types are the first byte shifted right by one: 40, 42 and 44 give 32, 33 and 34. All
    // three sets are present, but the SPS has a single byte after its two-byte header, too little
    // to read the fields from.
    const uint8_t truncated_sps[] = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x42, 0x01, 0x01,
                                     0, 0, 0, 1, 0x44, 0x01, 0xC1};
    EXPECT_FALSE(build_hvcc(truncated_sps, sizeof truncated_sps, hvcc));
}

}  // namespace
