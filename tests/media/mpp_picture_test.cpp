// Picture operations of the software media platform: rotation, mirror, crop and
// scale, and overlay blending, on small pictures with known pixels.
#include "platform/mpp/mpp_picture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

// A 4 x 2 picture whose luma is 0..7 row by row.
picture_ptr numbered()
{
    auto p = make_picture(4, 2);
    for (int i = 0; i < 8; ++i)
        p->y()[i] = uint8_t(i);
    return p;
}

std::vector<int> luma(const picture_ptr& p)
{
    // Reads width * height bytes in one run, which relies on luma rows lying next to each other
    // without padding.
    return std::vector<int>(p->y(), p->y() + p->width * p->height);
}

TEST(mpp_picture, rotation_and_mirror_move_pixels_as_the_display_expects)
{
    // 0 1 2 3 / 4 5 6 7
    EXPECT_EQ(luma(rotate_picture(numbered(), 1)), (std::vector<int>{4, 0, 5, 1, 6, 2, 7, 3}));
    // Turn 1 is a quarter clockwise: the left column read upwards, 4 0, becomes the top row. Turn
    // 3 is the other way, so its top row is the right column read downwards, 3 7.
    EXPECT_EQ(luma(rotate_picture(numbered(), 2)), (std::vector<int>{7, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(luma(rotate_picture(numbered(), 3)), (std::vector<int>{3, 7, 2, 6, 1, 5, 0, 4}));
    EXPECT_EQ(rotate_picture(numbered(), 1)->width, 2);
    EXPECT_EQ(luma(mirror_flip(numbered(), true, false)), (std::vector<int>{3, 2, 1, 0, 7, 6, 5, 4}));
    EXPECT_EQ(luma(mirror_flip(numbered(), false, true)), (std::vector<int>{4, 5, 6, 7, 0, 1, 2, 3}));
}

TEST(mpp_picture, crop_without_scaling_copies_the_rectangle_and_scaling_gives_the_size)
{
    auto src = make_picture(8, 4);
    for (int i = 0; i < 32; ++i)
        src->y()[i] = uint8_t(i);
    picture_scaler scaler;
    auto c = scaler.crop_scale(src, 2, 2, 4, 2, 4, 2);
    // The rectangle starts at column 2 of row 2 in a picture 8 wide, so its first value is 2 * 8 +
    // 2 = 18 and its second row starts at 26.
    EXPECT_EQ(luma(c), (std::vector<int>{18, 19, 20, 21, 26, 27, 28, 29}));
    auto s = scaler.crop_scale(src, 0, 0, 8, 4, 16, 8);
    EXPECT_EQ(s->width, 16);
    EXPECT_EQ(s->height, 8);
    // This compares pointers and not pixels: a full-size crop at the same size hands back its
    // source instead of a copy.
    EXPECT_EQ(scaler.crop_scale(src, 0, 0, 8, 4, 8, 4), picture_ptr(src)) << "nothing to do: same picture";
}

TEST(mpp_picture, blending_takes_premultiplied_pixels)
{
    auto p = make_picture(4, 4);
    fill_picture(*p, 16, 128, 128);
    // Opaque white, transparent, half-covering white (premultiplied: 0x80808080), opaque black.
    uint32_t region[4] = {0xFFFFFFFF, 0x00000000, 0x80808080, 0xFF000000};
    // The region is 2 x 2 and the picture 4 wide, so the region's second row lands at luma 4 and
    // 5: half white at 4, opaque black at 5.
    blend_argb(*p, region, 2, 2, 0, 0);
    EXPECT_EQ(p->y()[0], 235);
    EXPECT_EQ(p->y()[1], 16) << "transparent pixel";
    EXPECT_NEAR(p->y()[4], (16 + 235) / 2, 1) << "half alpha: halfway between black and white";
    EXPECT_EQ(p->y()[5], 16);
    EXPECT_EQ(p->u()[0], 128) << "grey colours leave chroma alone";

    auto q = make_picture(4, 4);
    fill_picture(*q, 16, 128, 128);
    uint32_t red = 0xFFFF0000;
    // Pixel (3, 3) is luma 3 * 4 + 3 = 15 and lies in the last of the four chroma blocks. Full red
    // has V 240, and one pixel in four moves the block a quarter of the way: 128 + 112 / 4 = 156,
    // inside the range checked below.
    blend_argb(*q, &red, 1, 1, 3, 3);
    EXPECT_EQ(q->y()[15], 82) << "red luma";
    EXPECT_GT(q->v()[3], 128 + 20) << "a quarter of the chroma block is red";
    EXPECT_LT(q->v()[3], 128 + 40);
    // One position just past the lower right corner and one just before the upper left; neither
    // may touch a pixel.
    blend_argb(*q, &red, 1, 1, 4, 4);
    blend_argb(*q, &red, 1, 1, -1, -1);
    EXPECT_EQ(q->y()[0], 16) << "outside the picture: cut off";
}

// Pictures reuse the buffers of released ones of their size. Each operation runs
// twice, once after buffers full of 0x00 were released and once after buffers full of
// 0xFF: any pixel it leaves unwritten shows as a difference.
TEST(mpp_picture, no_pixel_of_a_reused_buffer_shows_through)
{
    auto pattern = [](int w, int h) {
        auto p = make_picture(w, h);
        // Fixed arguments make the pattern the same on every call, so two runs can differ only
        // through leftover bytes.
        test_pattern().draw(*p, 1, 7);
        return picture_ptr(p);
    };
    struct operation {
        const char* name;
        int width, height; // of the pictures it makes
        std::function<picture_ptr()> run;
    };
    // The size listed is that of the result, because only buffers of that size are reused for it.
    // The rotation therefore names 240 x 320 although its source is 320 x 240.
    const operation operations[] = {
        {"test pattern", 320, 240, [&] { return pattern(320, 240); }},
        {"fill", 320, 240,
         [] {
             auto p = make_picture(320, 240);
             fill_picture(*p, 16, 128, 128);
             return picture_ptr(p);
         }},
        {"crop without scaling", 320, 240,
         [&] { return picture_scaler().crop_scale(pattern(640, 480), 64, 32, 320, 240, 320, 240); }},
        {"scale", 320, 240, [&] { return picture_scaler().crop_scale(pattern(400, 300), 0, 0, 400, 300, 320, 240); }},
        {"mirror and flip", 320, 240, [&] { return mirror_flip(pattern(320, 240), true, true); }},
        {"rotation", 240, 320, [&] { return rotate_picture(pattern(320, 240), 1); }},
    };
    auto after_release = [](const operation& op, uint8_t value) {
        {
            // All four pictures are held together so that they are four separate buffers; made and
            // dropped one by one, they could all be the same one. The closing brace releases them
            // before the operation runs.
            std::vector<std::shared_ptr<mpp_picture>> old;
            for (int i = 0; i < 4; ++i) {
                old.push_back(make_picture(op.width, op.height));
                memset(old.back()->bytes.data(), value, old.back()->bytes.size());
            }
        }
        return op.run()->bytes;
    };
    // The whole buffer is compared, so unwritten chroma shows as well as luma.
    for (const operation& op : operations)
        EXPECT_EQ(after_release(op, 0x00), after_release(op, 0xFF)) << op.name;
}

} // namespace
