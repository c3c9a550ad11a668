// Pictures inside the software media platform: planar YUV 4:2:0 frames shared
// by reference between capture, processing and the encoders, and the picture
// operations of those stages (test pattern, crop and scale, mirror, rotation,
// overlay blending).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct SwsContext;

struct mpp_picture {
    int width = 0;
    int height = 0;
    // Y plane (width x height), then U and V (width/2 x height/2 each).
    std::vector<uint8_t> bytes;

    uint8_t* y() { return bytes.data(); }
    uint8_t* u() { return bytes.data() + size_t(width) * height; }
    uint8_t* v() { return u() + size_t(width / 2) * (height / 2); }
    const uint8_t* y() const { return bytes.data(); }
    const uint8_t* u() const { return bytes.data() + size_t(width) * height; }
    const uint8_t* v() const { return u() + size_t(width / 2) * (height / 2); }
};
using picture_ptr = std::shared_ptr<const mpp_picture>;

// A picture of even size (odd sizes are rounded down, at least 2 x 2). Its pixels
// are unspecified: the caller writes every one. Pictures are made at the frame rate
// of every input, so the buffer of a released picture is kept for the next one of its
// size instead of mapping, zeroing and unmapping fresh pages each time.
std::shared_ptr<mpp_picture> make_picture(int width, int height);
void fill_picture(mpp_picture& pic, uint8_t y, uint8_t u, uint8_t v);
// 0xRRGGBB to limited-range Y, U, V.
void rgb_to_yuv(uint32_t rgb, uint8_t& y, uint8_t& u, uint8_t& v);

// The synthetic input: colour bars with a bar that moves one step per frame, the
// input's group number and its frame counter in large digits.
class test_pattern {
public:
    void draw(mpp_picture& out, int group, uint32_t counter);

private:
    std::shared_ptr<mpp_picture> background_;
};

// Crops (rectangle in source pixels, clipped to the source) and scales with a
// cached libswscale context.
class picture_scaler {
public:
    picture_scaler() = default;
    ~picture_scaler();
    picture_scaler(const picture_scaler&) = delete;
    picture_scaler& operator=(const picture_scaler&) = delete;

    picture_ptr crop_scale(const picture_ptr& src, int x, int y, int w, int h, int out_w, int out_h);

private:
    SwsContext* ctx_ = nullptr;
    int key_[4] = {0, 0, 0, 0};
};

picture_ptr mirror_flip(const picture_ptr& src, bool mirror, bool flip);
// steps of 90 degrees clockwise: 1, 2 or 3.
picture_ptr rotate_picture(const picture_ptr& src, int steps);
// Draws premultiplied ARGB8888 pixels (0xAARRGGBB words, colour already scaled by
// alpha) at (x, y): picture * (1 - alpha) + colour. Luma per pixel; each chroma
// sample takes the mean of its 2 x 2 pixels. Pixels outside the picture are cut off.
void blend_argb(mpp_picture& pic, const uint32_t* argb, int w, int h, int x, int y);
