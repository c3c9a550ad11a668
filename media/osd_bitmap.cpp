/*
 * Gives take_glyph and render_glyphs a byte count that fits the uint32_t their reserve calls take.
 */
#include "media/osd_bitmap.h"

int64_t osd_bitmap_bytes(int64_t width, int64_t height)
{
    if (width < 0 || height < 0)
        return -1;
    if (width == 0 || height == 0)
        return 0;
    // 32768 x 32768, exactly 4 GiB, compares 32768 > 32767 and is refused.
    if (width > int64_t(UINT32_MAX / 4) / height) // checked before multiplying: no overflow
        return -1;
    return width * height * 4;
}
