/*
 * Maps a crop rectangle through one of sixteen flip and rotation combinations, then rounds it and
 * fits it to the picture. The order matters: positions are rounded and corrected before an empty
 * size is filled from them, and the size limit comes last.
 */
#include "media/vpss_crop.h"

vpss_crop_rect compute_vpss_crop(uint32_t W, uint32_t H, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                 uint32_t flip_mirror, uint32_t rotate)
{
    // Signed: a crop larger than the picture gives negative positions, which the
    // bounds below turn into 0 like positions past the edge.
    int64_t iW = W, iH = H, ix = x, iy = y, iw = w, ih = h;
    // Sizes already cut to multiples of 4, as cw and ch are later, for the cases that measure from
    // the far edge with them.
    int64_t w4 = iw / 4 * 4, h4 = ih / 4 * 4;
    int64_t cx = ix, cy = iy, cw = iw, ch = ih;
    bool swapped = rotate == 1 || rotate == 3;
    // The flip value picks a block of four cases and the rotation a case within it. With W=1920,
    // H=1080, crop (100, 50, 640, 480), no flip and rotate 1, case 1 gives cx = 1080-480-50 = 550
    // and cy = 100; the size becomes 480x640 within 1080x1920.
    switch ((flip_mirror & 3) * 4 + (rotate & 3)) {
    case 0:  cx = ix;            cy = iy;            break;
    case 1:  cx = iH - ih - iy;  cy = ix;            break;
    case 2:  cx = iW - iw - ix;  cy = iH - ih - iy;  break;
    case 3:  cx = iy;            cy = iW - iw - ix;  break;
    case 4:  cx = iW - iw - ix;  cy = iy;            break;
    case 5:  cx = iH - h4 - iy;  cy = iW - w4 - ix;  break;
    case 6:  cx = ix;            cy = iH - h4 - iy;  break;
    case 7:  cx = iy;            cy = ix;            break;
    case 8:  cx = ix;            cy = iH - ih - iy;  break;
    case 9:  cx = iy;            cy = ix;            break;
    case 10: cx = iW - w4 - ix;  cy = iy;            break;
    case 11: cx = iH - h4 - iy;  cy = iW - w4 - ix;  break;
    case 12: cx = iW - iw - ix;  cy = iH - ih - iy;  break;
    case 13: cx = iy;            cy = iW - iw - ix;  break;
    case 14: cx = ix;            cy = iy;            break;
    default: cx = iH - h4 - iy;  cy = ix;            break;
    }
    if (swapped) {
        cw = ih;
        ch = iw;
    }
    // Even positions, sizes in multiples of 4.
    cx = cx / 2 * 2;
    cy = cy / 2 * 2;
    cw = cw / 4 * 4;
    ch = ch / 4 * 4;
    int64_t bx = swapped ? iH : iW, by = swapped ? iW : iH;
    if (cx >= bx || cx < 0)
        cx = 0;
    if (cy >= by || cy < 0)
        cy = 0;
    // A size of 0 to 3 has been rounded to 0 and means "up to the edge": with bx 1920 and cx 100
    // the width becomes 1820.
    if (cw == 0)
        cw = bx - cx;
    if (ch == 0)
        ch = by - cy;
    if (cw >= bx)
        cw = bx;
    if (ch >= by)
        ch = by;
    vpss_crop_rect r;
    r.x = int32_t(cx);
    r.y = int32_t(cy);
    r.width = uint32_t(cw);
    r.height = uint32_t(ch);
    r.bound_width = uint32_t(bx);
    r.bound_height = uint32_t(by);
    return r;
}
