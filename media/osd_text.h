// Overlay text: one line of text rasterised by FreeType from "font.ttf" in the
// working directory into an ARGB8888 bitmap whose width is a multiple of 32 pixels,
// in the overlay's colour on an opaque background or on a transparent one.
#pragma once

#include "media/osd_bitmap.h"

#include <cstdint>
#include <memory>
#include <string>

typedef struct FT_FaceRec_* FT_Face;

// The background colour that means "no background".
constexpr uint32_t osd_transparent_bcolor = 0xF1F1F1;
// The largest canvas a line may need (32 MiB of pixels); a longer or larger line
// is refused rather than allocated.
constexpr int64_t osd_text_max_pixels = int64_t(8) << 20;
// Font sizes (points) outside 1..osd_text_max_font_size are refused.
constexpr int osd_text_max_font_size = 1000;

// One rasterised character while a line is laid out.
struct osd_glyph {
    int width = 0;
    int rows = 0;
    int left = 0;    // from the pen position to the bitmap's first column
    int top = 0;     // from the baseline up to the bitmap's top row
    int advance = 0; // whole pixels
    // width x rows pixels of 4 bytes, every byte the pixel's coverage.
    std::shared_ptr<orla::buffer> pixels = std::make_shared<orla::buffer>();
};

// Converts text from charset to UTF-16 and renders it; colours are 0xRRGGBB. 0, or
// -1 when the conversion, the font or a glyph fails (out is then left unchanged).
int render_text(int font_size, const std::string& text, osd_bitmap& out, uint32_t color, uint32_t bcolor,
                int min_width, const char* charset);
// Opens "font.ttf" at font_size points (96 dpi), renders, and releases the font.
int freetype_render(int font_size, const std::u16string& units, osd_bitmap& out, uint32_t color, uint32_t bcolor,
                    int min_width);
// Lays the line out and fills out. Each code unit is one character.
int render_glyphs(FT_Face face, const std::u16string& units, osd_bitmap& out, uint32_t color, uint32_t bcolor,
                  int min_width);
