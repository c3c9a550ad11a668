/*
 * Creates, draws, scales, turns and blends planar 4:2:0 pictures. Pixel buffers come from a shared
 * pool through make_picture and go back to it when the last reference is dropped, so a new picture
 * may hold old pixels and its maker must write every sample. The scaling, mirroring and rotating
 * functions return the source itself when there is nothing to do, so their result may be shared
 * and must not be drawn on without care. Even sizes and offsets are kept throughout so that each
 * chroma sample covers a whole 2 x 2 block.
 */
#include "platform/mpp/mpp_picture.h"

#include <algorithm>
#include <cstring>
#include <mutex>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

// Buffers of released pictures, newest last. A few per input are in use at any time,
// so a handful covers every size in use; a size no longer made ages out as newer
// buffers come back. Small pictures are not kept: their allocation costs little.
class buffer_pool {
public:
    std::vector<uint8_t> take(size_t size)
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Searches from the newest buffer for an exact size, so no resize is needed; the
            // content is whatever the last picture left there.
            for (size_t i = free_.size(); i-- > 0;)
                if (free_[i].size() == size) {
                    std::vector<uint8_t> bytes = std::move(free_[i]);
                    free_.erase(free_.begin() + long(i));
                    held_ -= size;
                    return bytes;
                }
        }
        // Allocated after the lock is released, so clearing a large new buffer does not hold up
        // other threads.
        std::vector<uint8_t> bytes;
        bytes.resize(size);
        return bytes;
    }

    void give(std::vector<uint8_t>&& bytes)
    {
        if (bytes.size() < min_kept_bytes)
            return;
        std::lock_guard<std::mutex> guard(mutex_);
        held_ += bytes.size();
        free_.push_back(std::move(bytes));
        // Drops the oldest first. A 1920x1080 picture takes 3,110,400 bytes, so the count limit of
        // 16 applies first; at 4096x4096 (25,165,824 bytes) the byte limit leaves only two. The
        // loop cannot run past empty, since held_ is then 0.
        while (free_.size() > max_buffers || held_ > max_held_bytes) {
            held_ -= free_.front().size();
            free_.erase(free_.begin());
        }
    }

private:
    static constexpr size_t min_kept_bytes = 64 * 1024;
    static constexpr size_t max_buffers = 16;
    static constexpr size_t max_held_bytes = 64 * 1024 * 1024;
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> free_;
    size_t held_ = 0;
};

buffer_pool& pool()
{
    // Never destroyed: pictures may be released by threads that outlive static
    // destruction.
    static buffer_pool* p = new buffer_pool;
    return *p;
}

} // namespace

std::shared_ptr<mpp_picture> make_picture(int width, int height)
{
    auto* pic = new mpp_picture;
    // Odd sizes are rounded down and the least is 2: 721x577 becomes 720x576, a buffer of 622,080
    // bytes. Callers must use the picture's own size, not the one they asked for.
    pic->width = std::max(2, width & ~1);
    pic->height = std::max(2, height & ~1);
    pic->bytes = pool().take(size_t(pic->width) * pic->height * 3 / 2);
    // The deleter moves the buffer back to the pool before deleting the picture, whichever thread
    // drops the last reference.
    return std::shared_ptr<mpp_picture>(pic, [](mpp_picture* p) {
        pool().give(std::move(p->bytes));
        delete p;
    });
}

void fill_picture(mpp_picture& pic, uint8_t y, uint8_t u, uint8_t v)
{
    size_t luma = size_t(pic.width) * pic.height;
    size_t chroma = luma / 4;
    memset(pic.y(), y, luma);
    memset(pic.u(), u, chroma);
    memset(pic.v(), v, chroma);
}

void rgb_to_yuv(uint32_t rgb, uint8_t& y, uint8_t& u, uint8_t& v)
{
    int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    // Integer BT.601 conversion to limited range: white gives (56100 + 128) >> 8 = 219, plus 16 =
    // 235, and black gives 16. The chroma weights sum to zero, so greys land on 128.
    y = uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    u = uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
    v = uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

namespace {

// 5 x 7 glyphs of the digits and "G", one row per byte, bit 4 leftmost.
const uint8_t glyphs[11][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
    {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F},
};

void fill_rect(mpp_picture& pic, int x, int y, int w, int h, uint8_t yy, uint8_t uu, uint8_t vv)
{
    // Position and size are cut to even values so luma and chroma cover the same area; a width of
    // 5 fills 4 columns and a width of 1 fills none.
    x = std::max(0, x) & ~1;
    y = std::max(0, y) & ~1;
    w = std::min(w, pic.width - x) & ~1;
    h = std::min(h, pic.height - y) & ~1;
    if (w <= 0 || h <= 0)
        return;
    for (int r = 0; r < h; ++r)
        memset(pic.y() + size_t(y + r) * pic.width + x, yy, w);
    for (int r = 0; r < h / 2; ++r) {
        memset(pic.u() + size_t(y / 2 + r) * (pic.width / 2) + x / 2, uu, w / 2);
        memset(pic.v() + size_t(y / 2 + r) * (pic.width / 2) + x / 2, vv, w / 2);
    }
}

void draw_text(mpp_picture& pic, const char* text, int x, int y, int scale)
{
    int n = int(strlen(text));
    // A light panel is drawn first so the dark glyphs stay readable on any background. Each
    // character takes 6 dots, five for the glyph and one as a gap.
    fill_rect(pic, x - scale, y - scale, n * 6 * scale + scale, 9 * scale, 235, 128, 128);
    for (int i = 0; i < n; ++i) {
        int g = text[i] == 'G' ? 10 : text[i] - '0';
        // Characters without a glyph leave an empty cell, since the position depends on i alone.
        if (g < 0 || g > 10)
            continue;
        // Dots are widened to an even size because fill_rect would drop a dot 1 wide and shrink
        // one 3 wide to 2.
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col)
                if (glyphs[g][row] & (0x10 >> col))
                    fill_rect(pic, x + (i * 6 + col) * scale, y + row * scale, scale + (scale & 1),
                              scale + (scale & 1), 16, 128, 128);
    }
}

} // namespace

void test_pattern::draw(mpp_picture& out, int group, uint32_t counter)
{
    // The bars are drawn only for the first picture and after a size change; other frames just
    // copy them.
    if (!background_ || background_->width != out.width || background_->height != out.height) {
        background_ = make_picture(out.width, out.height);
        static const uint32_t bars[8] = {0xC0C0C0, 0xC0C000, 0x00C0C0, 0x00C000,
                                         0xC000C0, 0xC00000, 0x0000C0, 0x202020};
        for (int i = 0; i < 8; ++i) {
            uint8_t y, u, v;
            rgb_to_yuv(bars[i], y, u, v);
            int x0 = (out.width * i / 8) & ~1, x1 = (out.width * (i + 1) / 8) & ~1;
            fill_rect(*background_, x0, 0, x1 - x0, out.height, y, u, v);
        }
    }
    // Copying the whole background also erases the previous content of the buffer, including an
    // older box and counter.
    out.bytes = background_->bytes;
    int span = std::max(2, out.width - out.width / 16);
    // The box moves 8 pixels per count and stays inside the picture: at width 1920 it is 120 wide,
    // the span is 1800, and it returns to 0 at count 225.
    int x = int((counter * 8u) % uint32_t(span));
    fill_rect(out, x, out.height * 3 / 4, out.width / 16, out.height / 8, 235, 128, 128);
    int scale = std::max(1, out.height / 60);
    char text[32];
    snprintf(text, sizeof text, "G%d", group);
    draw_text(out, text, 2 * scale, 2 * scale, scale);
    snprintf(text, sizeof text, "%u", counter);
    // The label's panel ends at 10 * scale and this one starts at 12 * scale, so they do not
    // overlap.
    draw_text(out, text, 2 * scale, 13 * scale, scale);
}

picture_scaler::~picture_scaler()
{
    sws_freeContext(ctx_);
}

picture_ptr picture_scaler::crop_scale(const picture_ptr& src, int x, int y, int w, int h, int out_w, int out_h)
{
    // The origin is limited first, which leaves at least 2 pixels for the size limits below. With
    // a 1920-wide source, x = 1919 becomes 1918 and the width becomes 2.
    x = std::clamp(x, 0, src->width - 2) & ~1;
    y = std::clamp(y, 0, src->height - 2) & ~1;
    w = std::clamp(w, 2, src->width - x) & ~1;
    h = std::clamp(h, 2, src->height - y) & ~1;
    out_w = std::max(2, out_w & ~1);
    out_h = std::max(2, out_h & ~1);
    if (x == 0 && y == 0 && w == src->width && h == src->height && out_w == w && out_h == h)
        return src;
    auto out = make_picture(out_w, out_h);
    // A crop without scaling is a plain row copy and needs no swscale context.
    if (w == out_w && h == out_h) {
        for (int r = 0; r < h; ++r)
            memcpy(out->y() + size_t(r) * out_w, src->y() + size_t(y + r) * src->width + x, w);
        for (int r = 0; r < h / 2; ++r) {
            size_t so = size_t(y / 2 + r) * (src->width / 2) + x / 2;
            memcpy(out->u() + size_t(r) * (out_w / 2), src->u() + so, w / 2);
            memcpy(out->v() + size_t(r) * (out_w / 2), src->v() + so, w / 2);
        }
        return out;
    }
    int key[4] = {w, h, out_w, out_h};
    // One context is kept for the last set of sizes, so alternating sizes on one scaler rebuild it
    // each time. Nothing here locks it; a scaler must not be used by two threads at once.
    if (!ctx_ || memcmp(key, key_, sizeof key) != 0) {
        sws_freeContext(ctx_);
        ctx_ = sws_getContext(w, h, AV_PIX_FMT_YUV420P, out_w, out_h, AV_PIX_FMT_YUV420P,
                              SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        memcpy(key_, key, sizeof key);
    }
    // Without a context the caller gets a black picture, not null. The next call tries again, as
    // ctx_ is still null.
    if (!ctx_) {
        fill_picture(*out, 16, 128, 128);
        return out;
    }
    // The pointers start at the crop's corner while the strides stay those of the full source, so
    // no copy of the cropped area is needed.
    const uint8_t* sp[3] = {src->y() + size_t(y) * src->width + x,
                            src->u() + size_t(y / 2) * (src->width / 2) + x / 2,
                            src->v() + size_t(y / 2) * (src->width / 2) + x / 2};
    int ss[3] = {src->width, src->width / 2, src->width / 2};
    uint8_t* dp[3] = {out->y(), out->u(), out->v()};
    int ds[3] = {out_w, out_w / 2, out_w / 2};
    sws_scale(ctx_, sp, ss, 0, h, dp, ds);
    return out;
}

namespace {

// Copies one plane through a pixel mapping: dst(x, y) = src(map(x, y)).
template <typename Map>
void remap_plane(const uint8_t* src, int sw, uint8_t* dst, int dw, int dh, Map map)
{
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x) {
            int sx, sy;
            map(x, y, sx, sy);
            // There is no bounds check: the mapping must give a position inside the source plane
            // for every target pixel.
            dst[size_t(y) * dw + x] = src[size_t(sy) * sw + sx];
        }
}

template <typename Map>
picture_ptr remap(const picture_ptr& src, int dw, int dh, Map map)
{
    auto out = make_picture(dw, dh);
    remap_plane(src->y(), src->width, out->y(), out->width, out->height,
                [&](int x, int y, int& sx, int& sy) { map(x, y, out->width, out->height, src->width, src->height, sx, sy); });
    int cw = out->width / 2, ch = out->height / 2, scw = src->width / 2, sch = src->height / 2;
    // The mapping receives the sizes of the plane at hand, so one formula written in terms of w
    // and h serves both luma and half-size chroma.
    auto cmap = [&](int x, int y, int& sx, int& sy) { map(x, y, cw, ch, scw, sch, sx, sy); };
    remap_plane(src->u(), scw, out->u(), cw, ch, cmap);
    remap_plane(src->v(), scw, out->v(), cw, ch, cmap);
    return out;
}

} // namespace

picture_ptr mirror_flip(const picture_ptr& src, bool mirror, bool flip)
{
    if (!mirror && !flip)
        return src;
    return remap(src, src->width, src->height,
                 [&](int x, int y, int w, int h, int, int, int& sx, int& sy) {
                     // In a row of 8, target pixel 0 reads source pixel 7.
                     sx = mirror ? w - 1 - x : x;
                     sy = flip ? h - 1 - y : y;
                 });
}

picture_ptr rotate_picture(const picture_ptr& src, int steps)
{
    // Steps are quarter turns clockwise, taken modulo 4: 5 acts as 1 and -1 as 3.
    steps &= 3;
    if (steps == 0)
        return src;
    if (steps == 2)
        return mirror_flip(src, true, true);
    return remap(src, src->height, src->width,
                 [&](int x, int y, int, int, int sw, int sh, int& sx, int& sy) {
                     if (steps == 1) { // clockwise: dst(x, y) = src(y, sh - 1 - x)
                         sx = y;
                         sy = sh - 1 - x;
                     } else {
                         // Three steps are one turn counterclockwise: from a 4 x 2 source, target
                         // (0, 0) reads (3, 0), the top right corner.
                         sx = sw - 1 - y;
                         sy = x;
                     }
                 });
}

namespace {

// The contribution of one premultiplied pixel to Y, U and V, in 1/255 steps: the
// colour's Y (U, V) times its alpha, which is linear in the premultiplied values.
struct yuv_term {
    int alpha = 0;
    int y = 0, u = 0, v = 0;
};

yuv_term pixel_term(uint32_t p)
{
    yuv_term t;
    t.alpha = int(p >> 24);
    const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    // The offset of 16 is weighted by alpha like the colour. Opaque white gives 55880 + 4080 =
    // 59960, which mix divides by 255 to get 235.
    t.y = (66 * r + 129 * g + 25 * b) * 255 / 256 + 16 * t.alpha;
    t.u = (-38 * r - 74 * g + 112 * b) * 255 / 256 + 128 * t.alpha;
    t.v = (112 * r - 94 * g - 18 * b) * 255 / 256 + 128 * t.alpha;
    return t;
}

// The scale is the value of full coverage: 255 for one pixel, 1020 for a chroma block of four.
// With two of four pixels opaque, covered is 510 and half of the old sample remains.
uint8_t mix(int under, int covered, int term, int scale)
{
    // under * (1 - coverage) + term, rounded; out-of-range premultiplied values are clamped.
    const int value = (under * (scale - covered) + term + scale / 2) / scale;
    return uint8_t(std::clamp(value, 0, 255));
}

} // namespace

void blend_argb(mpp_picture& pic, const uint32_t* argb, int w, int h, int x0, int y0)
{
    // Rows and columns of the region inside the picture.
    const int r0 = std::max(0, -y0), r1 = std::min(h, pic.height - y0);
    const int c0 = std::max(0, -x0), c1 = std::min(w, pic.width - x0);
    if (r0 >= r1 || c0 >= c1)
        return;
    for (int r = r0; r < r1; ++r)
        for (int c = c0; c < c1; ++c) {
            const yuv_term t = pixel_term(argb[size_t(r) * w + c]);
            // Alpha alone does not decide, since a pixel with zero alpha but some colour still
            // adds light.
            if (t.alpha == 0 && t.y == 0)
                continue;
            uint8_t* dy = pic.y() + size_t(y0 + r) * pic.width + (x0 + c);
            *dy = mix(*dy, t.alpha, t.y, 255);
        }
    // Chroma samples whose 2 x 2 block meets the region.
    const int cw = pic.width / 2;
    // The bounds are inclusive and cover partly touched blocks: a region on columns 3 and 4 meets
    // chroma columns 1 and 2.
    for (int cy = (y0 + r0) / 2; cy <= (y0 + r1 - 1) / 2; ++cy)
        for (int cx = (x0 + c0) / 2; cx <= (x0 + c1 - 1) / 2; ++cx) {
            yuv_term sum;
            for (int k = 0; k < 4; ++k) {
                // k walks the block's four pixels, k / 2 giving the row and k % 2 the column,
                // converted to region coordinates.
                const int r = 2 * cy + k / 2 - y0, c = 2 * cx + k % 2 - x0;
                // Pixels outside the region add nothing but still count in the divisor of 4 * 255,
                // so one opaque pixel at a corner replaces a quarter of the chroma sample.
                if (r < r0 || r >= r1 || c < c0 || c >= c1)
                    continue;
                const yuv_term t = pixel_term(argb[size_t(r) * w + c]);
                sum.alpha += t.alpha;
                sum.u += t.u;
                sum.v += t.v;
            }
            if (sum.alpha == 0 && sum.u == 0 && sum.v == 0)
                continue;
            const size_t co = size_t(cy) * cw + cx;
            pic.u()[co] = mix(pic.u()[co], sum.alpha, sum.u, 4 * 255);
            pic.v()[co] = mix(pic.v()[co], sum.alpha, sum.v, 4 * 255);
        }
}
