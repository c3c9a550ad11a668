// The picture type of the overlays: ARGB8888 pixels (bytes blue, green, red,
// alpha; top row first; rows width * 4 bytes apart) in a shared growable block.
#pragma once

#include "core/shared_buffer.h"

#include <cstdint>
#include <memory>

struct osd_bitmap {
    // Copies share the pixel block; a new bitmap has its own empty block.
    std::shared_ptr<orla::buffer> pixels = std::make_shared<orla::buffer>();
    int width = 0;
    int height = 0;
};

// Bytes of a width x height ARGB8888 picture, computed in 64 bits; -1 when a size
// is negative or the picture cannot be held in one block (4 GiB and more).
int64_t osd_bitmap_bytes(int64_t width, int64_t height);
