// Overlay text rendering with FreeType and the unit's font.ttf: the canvas rules
// (width rounded up to 32 and the line centred in it, margins from the tallest
// glyph, opaque or transparent background), UTF-8 and GBK input, and bad input.
#include "media/osd_text.h"
#include "osd_test_support.h"

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstring>
#include <unistd.h>

namespace {

class osd_text : public ::testing::Test {
protected:
    // font.ttf lies in the build folder, the unit's working directory.
    void SetUp() override { ASSERT_EQ(chdir(ENCODERD_BINARY_DIR), 0); }
};

// Glyph metrics as FreeType gives them for the unit's font at a size in points.
struct metrics {
    // In whole pixels. top is the distance from the baseline up to the glyph's first row, so rows
    // - top is the part below the baseline.
    int advance, left, top, rows;
};

// Returns zeros when the library, the font or the glyph fails, so a caller should check a value
// before relying on it.
metrics measure(char16_t unit, int points)
{
    FT_Library lib;
    FT_Face face;
    metrics m{0, 0, 0, 0};
    if (FT_Init_FreeType(&lib))
        return m;
    if (!FT_New_Face(lib, "font.ttf", 0, &face)) {
        // FreeType takes sizes in 1/64 point; at 96 dpi, 20 points are about 26.7 pixels. The
        // advance is in 1/64 pixel too, hence the shift by 6 below.
        FT_Set_Char_Size(face, 0, points * 64, 96, 96);
        if (!FT_Load_Char(face, unit, FT_LOAD_DEFAULT) && !FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL))
            m = {int(face->glyph->advance.x >> 6), face->glyph->bitmap_left, face->glyph->bitmap_top,
                 int(face->glyph->bitmap.rows)};
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    return m;
}

// Columns form the outer loop, so the leftmost lit pixel of any row wins. It needs a transparent
// background, since an opaque one would count as lit at column 0. It gives -1 when nothing is lit.
int first_lit_column(const osd_bitmap& b)
{
    for (int x = 0; x < b.width; ++x)
        for (int y = 0; y < b.height; ++y)
            if (pixel_at(b, x, y) >> 24)
                return x;
    return -1;
}

TEST_F(osd_text, the_width_is_rounded_up_to_32_and_the_line_centred_in_it)
{
    const metrics l = measure(u'l', 20);
    ASSERT_GT(l.advance, 0);
    // The last count gives a total that is already a multiple of 32 when the advance divides 32:
    // an advance of 8 gives 16 letters and 128 pixels, where nothing is rounded.
    for (int count : {1, 5, 13, 32 / l.advance * 4}) {
        const int total = count * l.advance;
        const int total32 = (total + 31) / 32 * 32;
        SCOPED_TRACE("advances " + std::to_string(total));
        osd_bitmap b;
        ASSERT_EQ(render_text(20, std::string(size_t(count), 'l'), b, 0xFFFFFF, osd_transparent_bcolor, 0, "utf-8"),
                  0);
        EXPECT_EQ(b.width, total32);
        // With a total of 35 the width is 64 and the line starts at column 14; the glyph's own
        // left offset comes on top.
        EXPECT_EQ(first_lit_column(b), (total32 - total) / 2 + l.left);
        // Margin m = maxH / 10; the glyph's top row lies 2m below the top, and the
        // height is the even extent below plus 2m.
        const int max_h = l.rows + std::abs(l.rows - l.top), m = max_h / 10;
        // For a glyph of 20 rows that stands on the baseline, max_h is 20 and m is 2, so the
        // height is 22 + 4 = 26.
        EXPECT_EQ(b.height, (m + l.rows + 1) / 2 * 2 + 2 * m);
        bool lit_at_top_row = false;
        for (int x = 0; x < b.width; ++x)
            lit_at_top_row |= (pixel_at(b, x, 2 * m) >> 24) != 0;
        EXPECT_TRUE(lit_at_top_row);
    }
    osd_bitmap wide;
    // One letter fills a line of 32 columns, so the rest of the 100 columns gets no background,
    // not even an opaque one.
    ASSERT_EQ(render_text(20, "l", wide, 0xFFFFFF, 0x000000, 100, "utf-8"), 0);
    EXPECT_EQ(wide.width, 100) << "the minimum width";
    EXPECT_EQ(pixel_at(wide, 40, 0), 0u) << "columns past the rounded line stay clear";
    EXPECT_EQ(pixel_at(wide, 0, 0), 0xFF000000u);
}

TEST_F(osd_text, the_background_is_transparent_or_an_opaque_rectangle)
{
    osd_bitmap clear, solid;
    ASSERT_EQ(render_text(24, "Hi", clear, 0x3366CC, osd_transparent_bcolor, 0, "utf-8"), 0);
    ASSERT_EQ(render_text(24, "Hi", solid, 0x3366CC, 0xFFFFFF, 0, "utf-8"), 0);
    ASSERT_EQ(clear.width, solid.width);
    ASSERT_EQ(clear.height, solid.height);
    int lit = 0, partial = 0;
    for (int y = 0; y < clear.height; ++y)
        for (int x = 0; x < clear.width; ++x) {
            const uint32_t c = pixel_at(clear, x, y), s = pixel_at(solid, x, y);
            // The transparent picture gives the coverage of each pixel, from which the opaque
            // picture can be worked out.
            const uint32_t coverage = c >> 24;
            EXPECT_EQ(c & 0xFFFFFF, 0x3366CCu) << "text colour everywhere, the coverage in alpha";
            EXPECT_EQ(s >> 24, 0xFFu);
            for (int k = 0; k < 3; ++k) {
                const uint32_t fg = (0x3366CCu >> (8 * k)) & 0xFF;
                // The background bytes are all 255. With coverage 128 the blue byte 204 becomes
                // (128 * 204 + 127 * 255) / 255 = 229.
                EXPECT_EQ((s >> (8 * k)) & 0xFF, (coverage * fg + (255 - coverage) * 255) / 255);
            }
            lit += coverage == 255;
            partial += coverage > 0 && coverage < 255;
        }
    EXPECT_GT(lit, 20);
    EXPECT_GT(partial, 0) << "anti-aliased edges";
    EXPECT_EQ(pixel_at(solid, 0, 0), 0xFFFFFFFFu) << "unlit pixels are the background";
}

TEST_F(osd_text, descenders_make_the_line_taller)
{
    osd_bitmap flat, deep;
    ASSERT_EQ(render_text(30, "ace", flat, 0, osd_transparent_bcolor, 0, "utf-8"), 0);
    ASSERT_EQ(render_text(30, "gyp", deep, 0, osd_transparent_bcolor, 0, "utf-8"), 0);
    EXPECT_GT(deep.height, flat.height);
}

TEST_F(osd_text, utf8_and_gbk_give_the_same_picture)
{
    // "Ж2026年" in both character sets.
    osd_bitmap utf8, gbk;
    // The literals are split because a hex escape takes in all hex digits that follow it; unsplit,
    // the digits of 2026 would become part of the escape.
    ASSERT_EQ(render_text(24, "\xD0\x96" "2026\xE5\xB9\xB4", utf8, 0xFFFFFF, 0, 0, "utf-8"), 0);
    ASSERT_EQ(render_text(24, "\xA7\xA8" "2026\xC4\xEA", gbk, 0xFFFFFF, 0, 0, "gbk"), 0);
    ASSERT_EQ(utf8.width, gbk.width);
    ASSERT_EQ(utf8.height, gbk.height);
    EXPECT_EQ(memcmp(utf8.pixels->data, gbk.pixels->data, utf8.pixels->size), 0);
    // A different text of the same length must look different; otherwise two equally wrong
    // pictures would pass the comparison above.
    osd_bitmap latin;
    ASSERT_EQ(render_text(24, "Z2026?", latin, 0xFFFFFF, 0, 0, "utf-8"), 0);
    EXPECT_TRUE(latin.width != utf8.width ||
                memcmp(latin.pixels->data, utf8.pixels->data, utf8.pixels->size) != 0);
}

TEST_F(osd_text, empty_and_blank_lines)
{
    osd_bitmap empty, blank;
    // An empty line is a success, not an error: the minimum width is kept, but with height 0 there
    // are no pixels.
    EXPECT_EQ(render_text(24, "", empty, 0, 0xFFFFFF, 64, "utf-8"), 0);
    EXPECT_EQ(empty.width, 64);
    EXPECT_EQ(empty.height, 0);
    const metrics space = measure(u' ', 24);
    EXPECT_EQ(render_text(24, "    ", blank, 0, 0xFFFFFF, 0, "utf-8"), 0);
    // Spaces have an advance but no rows, so they add width and no height. An advance of 9 gives
    // 36, rounded up to 64.
    EXPECT_EQ(blank.width, (4 * space.advance + 31) / 32 * 32);
    EXPECT_EQ(blank.height, 0);
}

// Bad input: a message, -1, and the out bitmap as the caller passed it.
TEST_F(osd_text, bad_input_leaves_the_bitmap_alone)
{
    // An empty message is found in any output, so those cases check only the return value and the
    // untouched bitmap.
    struct {
        const char* name;
        int size;
        std::string text;
        const char* charset;
        const char* message;
    } cases[] = {
        {"invalid UTF-8", 24, "a\xFF\xFE", "utf-8", ""},
        {"unknown character set", 24, "a", "no-such-charset", ""},
        {"huge font size", 100000, "a", "utf-8", "font size 100000 not supported"},
        {"zero font size", 0, "a", "utf-8", "font size 0 not supported"},
        {"line too long", 300, std::string(20000, 'W'), "utf-8", "too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        osd_bitmap out;
        // Eight bytes are one row of two pixels, a state that fits the width and height set next,
        // so any change by the failed render shows up.
        ASSERT_TRUE(out.pixels->reserve(8));
        out.width = 2;
        out.height = 1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(render_text(c.size, c.text, out, 0, 0, 0, c.charset), -1);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
        EXPECT_EQ(out.width, 2);
        EXPECT_EQ(out.height, 1);
        EXPECT_EQ(out.pixels->size, 8u);
    }
}

TEST_F(osd_text, a_missing_font_fails_each_render)
{
    // Replaces the folder chosen by SetUp. The font is opened by a relative name, so it cannot be
    // found from here.
    temp_workdir empty; // no font.ttf here
    osd_bitmap out;
    testing::internal::CaptureStdout();
    EXPECT_EQ(render_text(24, "abc", out, 0, 0, 0, "utf-8"), -1);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("FT_New_Face failed"), std::string::npos) << said;
    // Both messages are expected: after the font fails to open, the render still goes on to load a
    // character.
    EXPECT_NE(said.find("FT_Load_Char failed"), std::string::npos) << said;
    EXPECT_EQ(out.width, 0);
}

TEST_F(osd_text, a_failed_allocation_abandons_the_line)
{
    osd_bitmap out;
    testing::internal::CaptureStdout();
    {
        // The inner scope puts the allocator back before the captured output is read, so the
        // failure is limited to the render.
        failing_allocations no_memory;
        EXPECT_EQ(render_text(24, "abc", out, 0, 0, 0, "utf-8"), -1);
    }
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("buffer::reserve malloc return 0"), std::string::npos);
    EXPECT_EQ(out.width, 0);
}

} // namespace
