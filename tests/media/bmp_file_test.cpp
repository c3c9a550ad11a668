// The BMP reader of the overlay logos: accepted layouts read into top-down ARGB
// pixels, and a table of hostile files that must give an empty picture and a message.
#include "media/bmp_file.h"
#include "osd_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A picture whose every pixel differs: x in blue, y in green, a fixed red.
uint32_t numbered(int x, int y) { return 0xFF400000u | uint32_t(y) << 8 | uint32_t(x); }

TEST(bmp_file, reads_24_and_32_bit_rows_bottom_up_with_padding)
{
    temp_workdir dir;
    // The widths vary the row padding at 24 bits: 3 pixels take 9 bytes and 3 of padding, 4 take
    // 12 and none, 5 take 15 and 1. Rows of 32-bit pixels are multiples of 4 bytes by themselves.
    struct {
        int width, height, bits;
    } cases[] = {{3, 2, 24}, {4, 3, 24}, {5, 1, 24}, {2, 2, 32}, {7, 5, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.bits));
        ASSERT_TRUE(write_bytes("logo.bmp", make_bmp(c.width, c.height, c.bits, numbered)));
        osd_bitmap b;
        osd_load_bmp(b, "logo.bmp");
        ASSERT_EQ(b.width, c.width);
        ASSERT_EQ(b.height, c.height);
        // The size is in bytes at 4 per pixel whatever the depth of the file, so the 3 x 2 picture
        // at 24 bits gives 24.
        ASSERT_EQ(b.pixels->size, uint32_t(c.width * c.height * 4));
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                ASSERT_EQ(pixel_at(b, x, y), numbered(x, y)) << x << "," << y;
    }
    // A 24-bit file 3 pixels wide has 3 padding bytes a row, 4 wide none.
    EXPECT_EQ(make_bmp(3, 1, 24, numbered).size(), 54u + 12u);
    EXPECT_EQ(make_bmp(4, 1, 24, numbered).size(), 54u + 12u);
}

TEST(bmp_file, a_24_bit_picture_is_opaque_and_a_32_bit_one_keeps_its_alpha)
{
    temp_workdir dir;
    // The colour depends on x alone: column 0 is half transparent, column 1 is zero in all four
    // bytes.
    auto half = [](int x, int) { return x ? 0x00000000u : 0x80102030u; };
    ASSERT_TRUE(write_bytes("a24.bmp", make_bmp(2, 2, 24, half)));
    ASSERT_TRUE(write_bytes("a32.bmp", make_bmp(2, 2, 32, half)));
    osd_bitmap b24, b32;
    osd_load_bmp(b24, "a24.bmp");
    osd_load_bmp(b32, "a32.bmp");
    ASSERT_EQ(b24.width, 2);
    ASSERT_EQ(b32.width, 2);
    // A 24-bit file has nowhere to store the 0x80, so the loader must supply 0xFF: 0x80102030
    // comes back as 0xFF102030.
    EXPECT_EQ(pixel_at(b24, 0, 0), 0xFF102030u);
    EXPECT_EQ(pixel_at(b24, 1, 1), 0xFF000000u);
    EXPECT_EQ(pixel_at(b32, 0, 0), 0x80102030u);
    // An alpha of 0 must survive too; a loader that took it for "no alpha given" and made the
    // pixel opaque would fail here.
    EXPECT_EQ(pixel_at(b32, 1, 1), 0x00000000u);
}

TEST(bmp_file, the_pixel_data_offset_field_is_not_consulted)
{
    temp_workdir dir;
    auto bytes = make_bmp(2, 1, 32, numbered);
    // The file is 54 + 2 * 4 = 62 bytes long, so 138 points past its end. A loader that followed
    // the field would find no pixels at all.
    poke32(bytes, 10, 138); // a larger info header would put the pixels there
    ASSERT_TRUE(write_bytes("offset.bmp", bytes));
    osd_bitmap b;
    osd_load_bmp(b, "offset.bmp");
    ASSERT_EQ(b.width, 2);
    EXPECT_EQ(pixel_at(b, 1, 0), numbered(1, 0));
}

// Files that are not what they claim: each gives an empty picture (0 x 0, pixels
// untouched) with its message, never a read or write outside the file or buffer.
TEST(bmp_file, hostile_files_give_no_picture_and_a_message)
{
    temp_workdir dir;
    const auto good = make_bmp(4, 4, 24, numbered);
    // Each change is made to a fresh copy of a valid 4 x 4 picture, so a case has only the defect
    // it names. The offsets poked are 18 for width, 22 for height, 28 for bits per pixel and 30
    // for compression.
    auto with = [&](std::function<void(std::vector<uint8_t>&)> change) {
        auto bytes = good;
        change(bytes);
        return bytes;
    };
    // The "both huge" sides are 0x10000 each: their product is 2^32, which is 0 in 32-bit
    // arithmetic, so a size check done in 32 bits would let the file through.
    struct {
        const char* name;
        std::vector<uint8_t> bytes;
        // A part of the expected output, not the whole of it; "bmp " matches only the start of a
        // longer message.
        const char* message;
    } cases[] = {
        {"signature", with([](auto& b) { b[0] = 'X'; }), "not bitmap file"},
        {"16 bits", with([](auto& b) { poke16(b, 28, 16); }), "bitmap format(16) not supported!"},
        {"8 bits", with([](auto& b) { poke16(b, 28, 8); }), "bitmap format(8) not supported!"},
        {"0 bits", with([](auto& b) { poke16(b, 28, 0); }), "bitmap format(0) not supported!"},
        {"RLE", with([](auto& b) { poke32(b, 30, 1); }), "not support compressed bitmap file!"},
        {"top-down", with([](auto& b) { poke32(b, 22, uint32_t(-4)); }), "bmpInfo.bmiHeader.biHeight < 0"},
        {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 53), "not bitmap file"},
        {"empty file", {}, "check_bmp fopen"},
        {"huge height", with([](auto& b) { poke32(b, 22, 0x7FFFFFFF); }), "too large"},
        {"huge width", with([](auto& b) { poke32(b, 18, 0x7FFFFFFF); }), "too large"},
        {"both huge", with([](auto& b) { poke32(b, 18, 0x10000); poke32(b, 22, 0x10000); }), "too large"},
        {"negative width", with([](auto& b) { poke32(b, 18, uint32_t(-4)); }), "bmp "},
        {"zero width", with([](auto& b) { poke32(b, 18, 0); }), "bmp "},
        {"zero height", with([](auto& b) { poke32(b, 22, 0); }), "bmp "},
        {"5 MiB", std::vector<uint8_t>(good.begin(), good.end()), "check_bmp fopen"},
        // row bytes times height would pass 2^63
        {"both at the limit", with([](auto& b) { poke32(b, 18, 0x7FFFFFFF); poke32(b, 22, 0x7FFFFFFF); }),
         "too large"},
    };
    // Index 14 is the "5 MiB" entry, so a case inserted above it must move this number. The resize
    // appends zeros behind a valid picture, which leaves the length as the only reason to refuse,
    // and shows that a file of exactly bmp_max_file_size is already too big.
    cases[14].bytes.resize(bmp_max_file_size);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_bytes("bad.bmp", c.bytes));
        osd_bitmap b;
        // Kept to show that a refused load leaves the same buffer object in place, not merely
        // another empty one.
        auto before = b.pixels;
        testing::internal::CaptureStdout();
        osd_load_bmp(b, "bad.bmp");
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(b.width, 0);
        EXPECT_EQ(b.height, 0);
        EXPECT_EQ(b.pixels->size, 0u);
        EXPECT_EQ(b.pixels, before);
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
    }
}

TEST(bmp_file, a_truncated_file_gives_the_rows_it_holds)
{
    temp_workdir dir;
    auto bytes = make_bmp(4, 4, 32, numbered);
    // 54 + 32 + 5 = 91 of the full 118 bytes. Rows are stored bottom-up, so these are y = 3, y =
    // 2, pixel (0, 1) and a single byte of pixel (1, 1).
    bytes.resize(54 + 16 * 2 + 5); // two whole rows (the bottom two) and one pixel of the third
    ASSERT_TRUE(write_bytes("cut.bmp", bytes));
    osd_bitmap b;
    osd_load_bmp(b, "cut.bmp");
    ASSERT_EQ(b.width, 4);
    // The size still comes from the header, not from the number of rows found.
    ASSERT_EQ(b.height, 4);
    EXPECT_EQ(pixel_at(b, 2, 3), numbered(2, 3));
    EXPECT_EQ(pixel_at(b, 0, 1), numbered(0, 1));
    // The stray fifth byte is this pixel's blue, 1. Copying bytes instead of whole pixels would
    // give 0x00000001 here.
    EXPECT_EQ(pixel_at(b, 1, 1), 0u) << "not in the file: left clear";
    EXPECT_EQ(pixel_at(b, 0, 0), 0u);
}

TEST(bmp_file, logo_paths_stay_in_the_working_and_install_folders)
{
    temp_workdir dir;
    ASSERT_TRUE(write_bytes("logo.bmp", make_bmp(2, 2, 24, numbered)));
    // The absolute name of the file just written. It exists, so its refusal comes from the path
    // rule and not from a failed open.
    const std::string outside = dir.path() + "/logo.bmp";
    // substr(5) drops as many characters as "/tmp/" has, so that "../" and the rest lead back to
    // the same folder when the working directory lies directly in /tmp. The "/nodu/../" path
    // starts like an install path and then climbs out, which a plain prefix comparison would miss.
    for (const std::string& path : {outside, std::string("../") + dir.path().substr(5) + "/logo.bmp",
                                    std::string("sub/../logo.bmp"), std::string("/nodu/../") + outside,
                                    std::string("")}) {
        SCOPED_TRACE(path);
        osd_bitmap b;
        testing::internal::CaptureStdout();
        osd_load_bmp(b, path);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(b.width, 0);
    }
    osd_bitmap ok;
    osd_load_bmp(ok, "./logo.bmp");
    EXPECT_EQ(ok.width, 2) << "a relative path inside the working directory";
}

TEST(bmp_file, a_failed_allocation_abandons_the_load)
{
    temp_workdir dir;
    ASSERT_TRUE(write_bytes("logo.bmp", make_bmp(8, 8, 24, numbered)));
    osd_bitmap b;
    testing::internal::CaptureStdout();
    {
        // Lives for the load only: it is gone before the captured output is fetched, which needs
        // memory for its string.
        failing_allocations no_memory;
        osd_load_bmp(b, "logo.bmp");
    }
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(b.width, 0);
    EXPECT_EQ(b.pixels->size, 0u);
    EXPECT_NE(said.find("buffer::reserve malloc return 0"), std::string::npos) << said;
}

TEST(bmp_file, check_and_readers_on_their_own)
{
    temp_workdir dir;
    const auto bytes = make_bmp(3, 2, 24, numbered);
    int w = 0, h = 0, bits = 0;
    // Two conventions meet in this test: bmp_check_header and bmp_load return 1 for success and 0
    // for failure, the bmp_read functions and bmp_build_header 0 for success and -1 for failure.
    EXPECT_EQ(bmp_check_header(bytes.data(), bytes.size(), &w, &h, &bits), 1);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(bits, 24);
    EXPECT_EQ(bmp_check_header(bytes.data(), 53, &w, &h, &bits), 0);
    ASSERT_TRUE(write_bytes("r.bmp", bytes));
    EXPECT_EQ(bmp_load(&w, &h, &bits, "r.bmp"), 1);
    EXPECT_EQ(bmp_load(&w, &h, &bits, "missing.bmp"), 0);

    // 18 bytes hold the 3 x 2 picture without padding. The 0xEE fill makes the 0x00 expected below
    // proof of a write.
    std::vector<uint8_t> packed(3 * 2 * 3, 0xEE);
    EXPECT_EQ(bmp_read_24_packed(packed.data(), packed.size(), &w, &h, "r.bmp"), 0);
    EXPECT_EQ(packed[0], 0x00); // blue of (0, 0)
    // Row 1 starts at byte 9 here; with the file's padding kept it would start at 12.
    EXPECT_EQ(packed[3 * 3 + 1], 0x01); // green of (0, 1)
    // A buffer smaller than the header promises is never overrun: rows that do not
    // fit are left out.
    std::vector<uint8_t> small(3 * 4 + 4, 0xEE);
    // The reader is told of 12 of the 16 bytes; the last four are a guard that must keep its 0xEE.
    EXPECT_EQ(bmp_read_24(small.data(), 3 * 4, &w, &h, "r.bmp"), 0);
    EXPECT_EQ(small[3 * 4], 0xEE);
    // No room at all is not an error: no row fits and the call succeeds. Only a file that cannot
    // be read gives -1.
    EXPECT_EQ(bmp_read_32(nullptr, 0, &w, &h, "r.bmp"), 0);
    EXPECT_EQ(bmp_read_32(nullptr, 0, &w, &h, "missing.bmp"), -1);
    ASSERT_TRUE(write_bytes("short.bmp", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 40)));
    EXPECT_EQ(bmp_read_24(nullptr, 0, &w, &h, "short.bmp"), -1);

    uint8_t header[54];
    uint32_t length = sizeof header;
    ASSERT_EQ(bmp_build_header(2, 2, header, &length, 24), 0);
    EXPECT_EQ(length, 54u);
    // Byte 2 is the low byte of the file size field: 54 + 2 * 2 * 3 = 66. Rows padded to 8 bytes
    // would make it 70.
    EXPECT_EQ(header[2], 66) << "2 x 2 at 24 bits: 12 bytes of pixels, padding not counted";
    EXPECT_EQ(bmp_check_header(header, 54, &w, &h, &bits), 1);
    // length carries the room in the buffer in and the header size out, so it is set again before
    // this call; 53 is one byte short.
    length = 53;
    EXPECT_EQ(bmp_build_header(2, 2, header, &length, 24), -1);
}

} // namespace
