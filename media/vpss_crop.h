// The capture crop: settings give the crop rectangle in the coordinates of the
// displayed (rotated, mirrored) picture; the processing group crops in its input
// coordinates, before rotation and mirroring.
#pragma once

#include <cstdint>

struct vpss_crop_rect {
    int32_t x, y;
    uint32_t width, height;
    uint32_t bound_width, bound_height;
};

// W x H capture size, (x, y, w, h) the crop, flip_mirror 0-3, rotate 0-3.
vpss_crop_rect compute_vpss_crop(uint32_t W, uint32_t H, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                 uint32_t flip_mirror, uint32_t rotate);
