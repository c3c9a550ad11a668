// Overlay region operations: the regions the capture threads blend into pictures.
#include "platform/mpp/mpp_rgn.h"

#include "platform/mpp/mpp_core.h"

#include <algorithm>

namespace {

// Keeps the table of overlay regions and checks each HI_MPI_RGN call before it touches an entry.
// The entries live in mpp().rgn and are read and written under mpp_lock(). A region is created on
// a ready system, given pixels by SetBitMap and attached to one VPSS channel. Detaching keeps the
// region, while Destroy resets the whole entry. The two read-back functions bypass mpp_enter and
// the system-ready test.
HI_S32 err(int32_t number) { return mpp_error(HI_ID_RGN, number); }

// The caller holds mpp_lock(). The range test comes first because the later tests index the table.
// Create passes need_created = false, as it needs a free entry.
HI_S32 check_handle(int32_t handle, bool need_created = true)
{
    if (handle < 0 || handle >= RGN_HANDLE_COUNT)
        return err(MPP_EN_INVALID_CHNID);
    if (!mpp().sys_ready)
        return err(MPP_EN_SYS_NOTREADY);
    if (need_created && !mpp().rgn[handle].created)
        return err(MPP_EN_UNEXIST);
    return 0;
}

} // namespace

// Expands to several statements in the calling function: guard holds the lock until that function
// returns, and r is the table entry. The mutex is not recursive, so code after it must not call
// anything that takes mpp_lock(). The name must be a string literal, since it is pasted onto the
// prefix.
#define RGN_OP(name, handle)                                   \
    if (HI_S32 f = mpp_enter("HI_MPI_RGN_" name, handle))      \
        return f;                                              \
    std::lock_guard<std::mutex> guard(mpp_lock());             \
    if (HI_S32 e = check_handle(handle))                       \
        return e;                                              \
    rgn_state& r = mpp().rgn[handle];

HI_S32 HI_MPI_RGN_Create(int32_t handle, const rgn_attr* attr)
{
    if (HI_S32 f = mpp_enter("HI_MPI_RGN_Create", handle))
        return f;
    if (!attr)
        return err(MPP_EN_NULL_PTR);
    if (attr->pixel_format != PIXEL_FORMAT_ARGB_8888 || attr->size.width < 2 || attr->size.height < 2 ||
        attr->size.width > 4096 || attr->size.height > 4096 || (attr->size.width & 1) || (attr->size.height & 1))
        return err(MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> guard(mpp_lock());
    if (HI_S32 e = check_handle(handle, false))
        return e;
    rgn_state& r = mpp().rgn[handle];
    if (r.created)
        return err(MPP_EN_EXIST);
    r = rgn_state();
    r.created = true;
    r.attr = *attr;
    // Zero words have alpha 0 and no colour, so a new region leaves the picture unchanged until
    // SetBitMap.
    r.pixels = std::make_shared<std::vector<uint32_t>>(size_t(attr->size.width) * attr->size.height, 0u);
    return 0;
}

HI_S32 HI_MPI_RGN_Destroy(int32_t handle)
{
    RGN_OP("Destroy", handle)
    r = rgn_state();
    return 0;
}

HI_S32 HI_MPI_RGN_GetAttr(int32_t handle, rgn_attr* attr)
{
    RGN_OP("GetAttr", handle)
    if (attr)
        *attr = r.attr;
    return 0;
}

HI_S32 HI_MPI_RGN_SetBitMap(int32_t handle, const rgn_bitmap* bitmap)
{
    // Tested ahead of RGN_OP, so a missing bitmap is reported even for a bad handle; mpp_enter is
    // therefore called by hand.
    if (!bitmap || !bitmap->data) {
        mpp_enter("HI_MPI_RGN_SetBitMap", handle);
        return err(MPP_EN_NULL_PTR);
    }
    RGN_OP("SetBitMap", handle)
    if (bitmap->pixel_format != PIXEL_FORMAT_ARGB_8888)
        return err(MPP_EN_ILLEGAL_PARAM);
    uint32_t w = r.attr.size.width, h = r.attr.size.height;
    // A fresh buffer replaces the old one, so a holder of the previous pointer keeps a complete
    // bitmap.
    auto pixels = std::make_shared<std::vector<uint32_t>>(size_t(w) * h, 0u);
    const uint32_t* src = static_cast<const uint32_t*>(bitmap->data);
    // A 100 x 20 bitmap on a 64 x 32 region gives cw = 64 and ch = 20: source rows step by 100,
    // region rows by 64, and rows 20 to 31 stay transparent.
    uint32_t cw = std::min(w, bitmap->width), ch = std::min(h, bitmap->height);
    for (uint32_t y = 0; y < ch; ++y)
        std::copy(src + size_t(y) * bitmap->width, src + size_t(y) * bitmap->width + cw,
                  pixels->begin() + size_t(y) * w);
    r.pixels = pixels;
    return 0;
}

HI_S32 HI_MPI_RGN_AttachToChn(int32_t handle, const mpp_chn* chn, const rgn_chn_attr* attr)
{
    RGN_OP("AttachToChn", handle)
    if (!chn || !attr)
        return err(MPP_EN_NULL_PTR);
    if (chn->mod_id != HI_ID_VPSS || chn->dev_id < 0 || chn->dev_id >= VPSS_GRP_COUNT || chn->chn_id < 0 ||
        chn->chn_id >= VPSS_CHN_COUNT || attr->fg_alpha > 255)
        return err(MPP_EN_ILLEGAL_PARAM);
    if (r.attached)
        return err(MPP_EN_EXIST);
    r.attached = true;
    r.target = *chn;
    r.chn_attr = *attr;
    return 0;
}

HI_S32 HI_MPI_RGN_DetachFromChn(int32_t handle, const mpp_chn* chn)
{
    RGN_OP("DetachFromChn", handle)
    if (!chn)
        return err(MPP_EN_NULL_PTR);
    if (!r.attached || mpp_key(*chn) != mpp_key(r.target))
        return err(MPP_EN_UNEXIST);
    // The pixels stay, so the region can be attached again without a new bitmap.
    r.attached = false;
    return 0;
}

bool mpp_rgn_state(int32_t handle, rgn_attr* attr, bool* attached, mpp_chn* target, rgn_chn_attr* chn_attr)
{
    if (handle < 0 || handle >= RGN_HANDLE_COUNT)
        return false;
    std::lock_guard<std::mutex> guard(mpp_lock());
    const rgn_state& r = mpp().rgn[handle];
    // The outputs are optional and are filled even for a region that was not created; only the
    // result tells the two apart.
    if (attr)
        *attr = r.attr;
    if (attached)
        *attached = r.attached;
    if (target)
        *target = r.target;
    if (chn_attr)
        *chn_attr = r.chn_attr;
    return r.created;
}

bool mpp_rgn_pixels(int32_t handle, std::vector<uint32_t>& pixels)
{
    pixels.clear();
    if (handle < 0 || handle >= RGN_HANDLE_COUNT)
        return false;
    std::lock_guard<std::mutex> guard(mpp_lock());
    const rgn_state& r = mpp().rgn[handle];
    if (!r.created)
        return false;
    if (r.pixels)
        pixels = *r.pixels;
    return true;
}
