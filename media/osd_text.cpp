/*
 * Draws a line in two passes, because the canvas size is known only after the last glyph. The
 * first pass loads each character and copies its coverage out of FreeType while measuring; the
 * second places the copies on a cleared canvas, and the colours are mixed in at the end.
 * render_text converts the string, freetype_render opens the font for this one call, and
 * render_glyphs does the layout. No font or glyph is kept between calls.
 */
#include "media/osd_text.h"

#include "core/text_utils.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The glyph in the face's slot as an osd_glyph; false when its pixels cannot be held.
bool take_glyph(FT_GlyphSlot slot, osd_glyph& glyph)
{
    // A face has a single glyph slot that the next FT_Load_Char overwrites, so the pixels must be
    // copied out now.
    const FT_Bitmap& bm = slot->bitmap;
    glyph.width = int(bm.width);
    glyph.rows = int(bm.rows);
    glyph.left = slot->bitmap_left;
    glyph.top = slot->bitmap_top;
    // FreeType counts advances in 1/64 pixel: 650 gives 10, the fraction being dropped.
    glyph.advance = int(slot->advance.x >> 6);
    const int64_t bytes = osd_bitmap_bytes(glyph.width, glyph.rows);
    if (bytes < 0 || !glyph.pixels->reserve(uint32_t(bytes)))
        return false;
    for (int r = 0; r < glyph.rows; ++r) {
        // Rows lie pitch bytes apart, which can be more than the width needs.
        const unsigned char* row = bm.buffer + int64_t(r) * bm.pitch;
        uint8_t* out = glyph.pixels->data + int64_t(r) * glyph.width * 4;
        for (int c = 0; c < glyph.width; ++c) {
            uint8_t coverage;
            if (bm.pixel_mode == FT_PIXEL_MODE_MONO) // bitmap fonts: one bit a pixel
                coverage = (row[c >> 3] & (0x80 >> (c & 7))) ? 255 : 0;
            else
                coverage = row[c];
            // Coverage goes into the alpha byte too, where the colour pass of render_glyphs reads
            // it back.
            memset(out + c * 4, coverage, 4);
        }
    }
    return true;
}

void report_too_large(int64_t width, int64_t height)
{
    printf("overlay text %lld x %lld too large\n", static_cast<long long>(width), static_cast<long long>(height));
}

} // namespace

int render_glyphs(FT_Face face, const std::u16string& units, osd_bitmap& out, uint32_t color, uint32_t bcolor,
                  int min_width)
{
    std::vector<osd_glyph> glyphs;
    glyphs.reserve(units.size());
    int64_t total = 0;
    int max_h = 0, max_rows = 0;
    for (char16_t unit : units) {
        FT_Error error = face ? FT_Load_Char(face, unit, FT_LOAD_DEFAULT) : FT_Err_Invalid_Face_Handle;
        if (error) {
            printf("FT_Load_Char failed %x\n", unsigned(error));
            return -1;
        }
        error = FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL);
        if (error) {
            printf("FT_Render_Glyph failed %x\n", unsigned(error));
            return -1;
        }
        osd_glyph glyph;
        if (!take_glyph(face->glyph, glyph))
            return -1;
        total += glyph.advance;
        // Only feeds the margin m. With 20 rows and top 18 it gives 22; a comma with 4 rows and
        // top 2 gives 6.
        max_h = std::max(max_h, glyph.rows + std::abs(glyph.rows - glyph.top));
        max_rows = std::max(max_rows, glyph.rows);
        // The canvas is at least total wide and max_rows high: stop before a line
        // that cannot be drawn has used up memory for its glyphs.
        if (std::max<int64_t>(total, 0) * max_rows > osd_text_max_pixels) {
            report_too_large(total, max_rows);
            return -1;
        }
        glyphs.push_back(std::move(glyph));
    }

    const int64_t line = std::max<int64_t>(total, 0);
    // A line of 100 pixels becomes 128 wide, with pad 28, so drawing starts at column 14.
    const int64_t total32 = (line + 31) / 32 * 32;
    const int64_t pad = total32 - line;
    // The minimum width compares unsigned: a negative one is a huge width.
    const int64_t width = std::max<int64_t>(int64_t(uint32_t(min_width)), total32);
    const int m = max_h / 10;
    int top_max = 0;
    for (const osd_glyph& g : glyphs)
        top_max = std::max(top_max, g.top);
    // Example: max_h 22 gives m = 2. With top_max 18, the 20-row glyph needs 2 + 0 + 20 = 22 and
    // the comma 2 + 16 + 4 = 22, so the height is 22 + 4 = 26. An empty text gets height 0 and
    // still succeeds.
    int64_t extent = 0;
    for (const osd_glyph& g : glyphs)
        extent = std::max<int64_t>(extent, int64_t(m) + (top_max - g.top) + g.rows);
    extent = (extent + 1) / 2 * 2;
    const int64_t height = glyphs.empty() ? 0 : extent + 2 * m;

    const int64_t bytes = osd_bitmap_bytes(width, height);
    if (bytes < 0 || width * height > osd_text_max_pixels) {
        report_too_large(width, height);
        return -1;
    }
    // The block is reused, not replaced: copies of out that share it see the new pixels but keep
    // their own width and height.
    if (!out.pixels->reserve(uint32_t(bytes)))
        return -1;
    uint8_t* canvas = out.pixels->data;
    if (bytes)
        memset(canvas, 0, size_t(bytes));
    out.width = int(width);
    out.height = int(height);

    // The line is centred in the rounding to 32 pixels; the baseline lies at row 2m + T.
    int64_t pen = 0;
    for (const osd_glyph& g : glyphs) {
        const int64_t x0 = pad / 2 + pen + g.left;
        const int64_t y0 = 2 * int64_t(m) + (top_max - g.top);
        for (int j = 0; j < g.rows; ++j) {
            const int64_t y = y0 + j;
            // Parts outside the canvas are dropped: with pad 0, a first glyph whose left is -2
            // loses two columns.
            if (y < 0 || y >= height)
                continue;
            for (int c = 0; c < g.width; ++c) {
                const int64_t x = x0 + c;
                if (x < 0 || x >= width)
                    continue;
                // Copied, not blended: where two glyph boxes overlap, the later one wins, even
                // with its empty pixels.
                memcpy(canvas + (y * width + x) * 4, g.pixels->data + (int64_t(j) * g.width + c) * 4, 4);
            }
        }
        pen += g.advance;
    }

    // Bytes run blue, green, red: 0xFF8000 becomes 00, 80, FF.
    const uint8_t fg[3] = {uint8_t(color), uint8_t(color >> 8), uint8_t(color >> 16)};
    const uint8_t bg[3] = {uint8_t(bcolor), uint8_t(bcolor >> 8), uint8_t(bcolor >> 16)};
    const bool transparent = bcolor == osd_transparent_bcolor;
    for (int64_t y = 0; y < height; ++y) {
        // Columns that min_width adds beyond total32 stay zero, fully transparent even with an
        // opaque background.
        for (int64_t x = 0; x < total32; ++x) {
            uint8_t* p = canvas + (y * width + x) * 4;
            // Read before the loop overwrites the pixel. On an opaque background, coverage 64 with
            // fg 200 and bg 100 gives (12800 + 19100) / 255 = 125. On a transparent one the colour
            // is stored at full strength and the coverage stays as alpha.
            const int c = p[3];
            for (int k = 0; k < 3; ++k)
                p[k] = transparent ? fg[k] : uint8_t((c * fg[k] + (255 - c) * bg[k]) / 255);
            if (!transparent)
                p[3] = 255;
        }
    }
    return 0;
}

int freetype_render(int font_size, const std::u16string& units, osd_bitmap& out, uint32_t color, uint32_t bcolor,
                    int min_width)
{
    if (font_size < 1 || font_size > osd_text_max_font_size) {
        printf("font size %d not supported\n", font_size);
        return -1;
    }
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    FT_Error error = FT_Init_FreeType(&library);
    if (error) {
        printf("FT_Init_FreeType failed %x\n", unsigned(error));
        // Null marks what was not opened, so the release at the end skips it.
        library = nullptr;
    } else if ((error = FT_New_Face(library, "font.ttf", 0, &face))) {
        printf("FT_New_Face failed %x\n", unsigned(error));
        face = nullptr;
    } else if ((error = FT_Select_Charmap(face, FT_ENCODING_UNICODE))) {
        // The size is in 1/64 point: 12 points at 96 dpi makes 16 pixels per em.
        printf("FT_Select_Charmap failed %x\n", unsigned(error));
    } else if ((error = FT_Set_Char_Size(face, 0, FT_F26Dot6(font_size) * 64, 96, 96))) {
        printf("FT_Set_Pixel_Sizes failed %x\n", unsigned(error));
    }
    // With a face that failed to load, the first glyph fails and says so.
    const int result = render_glyphs(face, units, out, color, bcolor, min_width);
    // The face goes first, since FT_Done_FreeType also frees the faces its library still owns.
    if (face)
        FT_Done_Face(face);
    if (library)
        FT_Done_FreeType(library);
    return result;
}

int render_text(int font_size, const std::string& text, osd_bitmap& out, uint32_t color, uint32_t bcolor,
                int min_width, const char* charset)
{
    std::u16string units;
    if (to_utf16(text, units, charset) == -1)
        return -1;
    return freetype_render(font_size, units, out, color, bcolor, min_width);
}
