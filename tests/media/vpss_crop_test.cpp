// The capture crop turned from display coordinates into processing-input ones.
#include "media/vpss_crop.h"

#include <gtest/gtest.h>

// The table pins the order of the two steps: f mirrors first, bit 0 in x and bit 1 in y, and r
// then rotates the mirrored crop by quarter turns. With f 1 and r 1, x becomes 1920 - 100 - 640 =
// 1180, and the quarter turn gives (1080 - 50 - 360, 1180) = (670, 1180), with width, height and
// both bounds swapped.
TEST(vpss_crop, every_flip_and_rotation_on_a_full_hd_input)
{
    struct row {
        uint32_t f, r;
        int32_t x, y;
        uint32_t w, h, bw, bh;
    };
    // Crop (100, 50, 640, 360) of 1920 x 1080.
    const row rows[] = {
        {0, 0, 100, 50, 640, 360, 1920, 1080},   {0, 1, 670, 100, 360, 640, 1080, 1920},
        {0, 2, 1180, 670, 640, 360, 1920, 1080}, {0, 3, 50, 1180, 360, 640, 1080, 1920},
        {1, 0, 1180, 50, 640, 360, 1920, 1080},  {1, 1, 670, 1180, 360, 640, 1080, 1920},
        {1, 2, 100, 670, 640, 360, 1920, 1080},  {1, 3, 50, 100, 360, 640, 1080, 1920},
        {2, 0, 100, 670, 640, 360, 1920, 1080},  {2, 1, 50, 100, 360, 640, 1080, 1920},
        {2, 2, 1180, 50, 640, 360, 1920, 1080},  {2, 3, 670, 1180, 360, 640, 1080, 1920},
        {3, 0, 1180, 670, 640, 360, 1920, 1080}, {3, 1, 50, 1180, 360, 640, 1080, 1920},
        {3, 2, 100, 50, 640, 360, 1920, 1080},   {3, 3, 670, 100, 360, 640, 1080, 1920},
    };
    for (const row& e : rows) {
        vpss_crop_rect r = compute_vpss_crop(1920, 1080, 100, 50, 640, 360, e.f, e.r);
        SCOPED_TRACE(testing::Message() << "F " << e.f << " R " << e.r);
        EXPECT_EQ(r.x, e.x);
        EXPECT_EQ(r.y, e.y);
        EXPECT_EQ(r.width, e.w);
        EXPECT_EQ(r.height, e.h);
        EXPECT_EQ(r.bound_width, e.bw);
        EXPECT_EQ(r.bound_height, e.bh);
    }
}

TEST(vpss_crop, bounds_rounding_and_zero_sizes)
{
    // The start 51 goes down to an even 50, while 642 and 363 go down to 640 and 360, a coarser
    // step than evenness, which would allow 642 and 362.
    vpss_crop_rect r = compute_vpss_crop(1920, 1080, 101, 51, 642, 363, 0, 0);
    EXPECT_EQ(r.x, 100);
    EXPECT_EQ(r.y, 50);
    EXPECT_EQ(r.width, 640u);
    EXPECT_EQ(r.height, 360u);
    r = compute_vpss_crop(1920, 1080, 200, 100, 0, 0, 0, 0);
    EXPECT_EQ(r.width, 1720u) << "width 0 covers the rest from x";
    EXPECT_EQ(r.height, 980u);
    r = compute_vpss_crop(1920, 1080, 2000, 1200, 100, 100, 0, 0);
    EXPECT_EQ(r.x, 0) << "a crop starting beyond the picture starts at 0";
    EXPECT_EQ(r.y, 0);
    r = compute_vpss_crop(1920, 1080, 0, 0, 4000, 3000, 0, 0);
    EXPECT_EQ(r.width, 1920u);
    EXPECT_EQ(r.height, 1080u);
    // Mirroring 2000 columns inside 1920 without a limit would start the crop at 1920 - 0 - 2000 =
    // -80.
    r = compute_vpss_crop(1920, 1080, 0, 0, 2000, 100, 1, 0);
    EXPECT_EQ(r.x, 0) << "a mirrored crop wider than the picture starts at 0";
}
