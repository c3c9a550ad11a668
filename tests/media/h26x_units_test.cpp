// Finding units of an access unit in Annex B form.
#include "codec/h26x_units.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// SPS, PPS, SEI, IDR with 4-byte start codes.
const std::vector<uint8_t> key_unit = {0, 0, 0, 1, 0x67, 1, 2, 3,   0, 0, 0, 1, 0x68, 4, 5,
                                       0, 0, 0, 1, 0x06, 6, 7, 8, 9, 0, 0, 0, 1, 0x65, 10, 11, 12, 13, 14};

TEST(h26x_units, each_unit_of_a_key_access_unit_with_its_start_code)
{
    struct row {
        int type, position, length;
    };
    // The type is the low five bits of the byte after the start code: 0x67 & 0x1F is 7. Each
    // position is the sum of the lengths before it, 0, 8, 15 and 24, and 24 + 10 reaches the end
    // of the 34 bytes.
    for (row r : {row{7, 0, 8}, row{8, 8, 7}, row{6, 15, 9}, row{5, 24, 10}}) {
        // pos is both the place to search from and the result, so it is set back to 0 for each
        // type.
        int pos = 0, len = -1;
        EXPECT_EQ(find_nal_unit(payload_h264, key_unit.data(), int(key_unit.size()), r.type, &pos, &len), r.type);
        EXPECT_EQ(pos, r.position) << r.type;
        EXPECT_EQ(len, r.length) << r.type;
    }
}

TEST(h26x_units, absent_type_short_data_and_bad_position_give_minus_one_and_keep_outs)
{
    // 77 is a length no unit here has, so a failed search that wrote to len would show.
    int pos = 0, len = 77;
    EXPECT_EQ(find_nal_unit(payload_h264, key_unit.data(), int(key_unit.size()), 1, &pos, &len), -1);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(len, 77);
    const uint8_t tiny[5] = {0, 0, 0, 1, 0x65};
    EXPECT_EQ(find_nal_unit(payload_h264, tiny, 5, 5, &pos, &len), -1);
    pos = -1;
    EXPECT_EQ(find_nal_unit(payload_h264, key_unit.data(), int(key_unit.size()), 7, &pos, &len), -1);
    pos = 9; // past the SPS: the next SPS is none
    EXPECT_EQ(find_nal_unit(payload_h264, key_unit.data(), int(key_unit.size()), 7, &pos, &len), -1);
    pos = 0;
    // 0x107 has 7 as its low byte; a comparison cut down to eight bits would wrongly find the SPS.
    EXPECT_EQ(find_nal_unit(payload_h264, key_unit.data(), int(key_unit.size()), 0x100 + 7, &pos, &len), -1)
        << "the type is compared whole";
}

TEST(h26x_units, h265_types_come_from_bits_one_to_six)
{
    const std::vector<uint8_t> au = {0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1, 2,
                                     0, 0, 0, 1, 0x26, 1, 9, 9, 9, 9, 9};
    // The header byte shifted right by one gives the type: 0x40 is 32, 0x42 is 33 and 0x26 is 19.
    for (int type : {32, 33, 19}) {
        int pos = 0, len = 0;
        EXPECT_EQ(find_nal_unit(payload_h265, au.data(), int(au.size()), type, &pos, &len), type);
    }
}

TEST(h26x_units, three_byte_start_codes_are_part_of_the_unit)
{
    const std::vector<uint8_t> au = {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 3, 4, 5, 6};
    int pos = 0, len = 0;
    EXPECT_EQ(find_nal_unit(payload_h264, au.data(), int(au.size()), 7, &pos, &len), 7);
    // Six bytes of SPS plus the five bytes 0 0 1 0x68 2: the search ends a unit at a four-byte
    // start code, so the PPS counts as part of it and is not found by itself below.
    EXPECT_EQ(len, 11);
    pos = 0;
    EXPECT_EQ(find_nal_unit(payload_h264, au.data(), int(au.size()), 8, &pos, &len), -1);
}

} // namespace
