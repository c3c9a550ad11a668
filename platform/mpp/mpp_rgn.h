// Overlay region (RGN) operations of the software media platform: an ARGB8888
// region attached to a processing channel is blended into every picture that
// channel passes to its encoder. Its pixels are premultiplied by their alpha,
// which alone decides the coverage: the foreground alpha of the attachment is
// kept (and read back) but, for this 8-bit-alpha format, not applied again.
#pragma once

#include "platform/mpp/hi_comm.h"

#include <vector>

constexpr int RGN_HANDLE_COUNT = 128;

enum rgn_type : int32_t { OVERLAY_RGN = 0, COVER_RGN = 1, COVEREX_RGN = 2, OVERLAYEX_RGN = 3 };

struct rgn_attr {
    int32_t type = OVERLAYEX_RGN;
    int32_t pixel_format = PIXEL_FORMAT_ARGB_8888;
    uint32_t bg_color = 0;
    mpp_size size;
};

struct rgn_chn_attr {
    bool show = true;
    int32_t type = OVERLAYEX_RGN;
    mpp_point point;
    uint32_t fg_alpha = 255;
    uint32_t bg_alpha = 0;
    uint32_t layer = 0;
};

struct rgn_bitmap {
    int32_t pixel_format = PIXEL_FORMAT_ARGB_8888;
    uint32_t width = 0;
    uint32_t height = 0;
    const void* data = nullptr;
};

HI_S32 HI_MPI_RGN_Create(int32_t handle, const rgn_attr* attr);
HI_S32 HI_MPI_RGN_Destroy(int32_t handle);
// 0xA0038005 for a handle that has no region.
HI_S32 HI_MPI_RGN_GetAttr(int32_t handle, rgn_attr* attr);
// Copies the pixels during the call; the part outside the region is cut off.
HI_S32 HI_MPI_RGN_SetBitMap(int32_t handle, const rgn_bitmap* bitmap);
HI_S32 HI_MPI_RGN_AttachToChn(int32_t handle, const mpp_chn* chn, const rgn_chn_attr* attr);
HI_S32 HI_MPI_RGN_DetachFromChn(int32_t handle, const mpp_chn* chn);

// ---- read-back for tests ----
bool mpp_rgn_state(int32_t handle, rgn_attr* attr, bool* attached, mpp_chn* target, rgn_chn_attr* chn_attr);
// The region's pixels (its size, rows top first); false when it does not exist.
bool mpp_rgn_pixels(int32_t handle, std::vector<uint32_t>& pixels);
