/*
 * Turns (g, s, slot) into a region handle and a processing channel by calculation alone, so
 * nothing is remembered between calls and each function finds the same region again. Creation and
 * attachment succeed or fail as one step, and removal runs them backwards. A picture may arrive
 * before the creation or after the removal: it is then dropped and counts as success.
 */
#include "media/osd_regions.h"

#include "core/settings.h"
#include "media/hw_numbering.h"
#include "media/media_log.h"
#include "platform/mpp/mpp_rgn.h"

#include <algorithm>

namespace {

// The one RGN_GetAttr result that RgnSetBitMap takes as "nothing to draw into"; after any other
// result it goes on to the platform's SetBitMap, which reports the failure.
constexpr HI_S32 region_missing = HI_S32(0xA0038005);

bool valid_slot(int g, int s, int slot)
{
    return g >= 0 && g <= 3 && s >= 0 && s <= 3 && slot >= 0 && slot <= 3;
}

mpp_chn region_channel(int g, int s)
{
    mpp_chn chn;
    chn.mod_id = HI_ID_VPSS;
    chn.dev_id = hw_vpss_grp(g);
    chn.chn_id = s;
    return chn;
}

} // namespace

int RgnCreate(int g, int s, int slot, int width, int height, int alpha, int layer, int x, int y)
{
    if (!valid_slot(g, s, slot))
        return -1;
    const int handle = hw_rgn_handle(g, s, slot);
    const stream_config& st = g_group_config[g].stream[s];
    // A width of 333 in a 1920 wide stream gives 332. A negative size turns huge as unsigned and
    // is clipped to the stream's.
    const uint32_t clipped_w = std::min(uint32_t(width), st.venc_width.load()) / 2 * 2;
    const uint32_t clipped_h = std::min(uint32_t(height), st.venc_height.load()) / 2 * 2;
    rgn_attr attr;
    attr.type = OVERLAYEX_RGN;
    attr.pixel_format = PIXEL_FORMAT_ARGB_8888;
    attr.bg_color = 0;
    attr.size = {clipped_w, clipped_h};
    HI_S32 ret = HI_MPI_RGN_Create(handle, &attr);
    if (ret != 0) {
        MEDIA_PRT_AS("RgnCreate", "HI_MPI_RGN_Create (%d)(%dx%d) failed with %#x!\n", handle, width, height, ret);
        HI_MPI_RGN_Destroy(handle);
        return -1;
    }
    // The division truncates towards zero: 7 becomes 6 and -3 becomes -2.
    x = x / 2 * 2;
    y = y / 2 * 2;
    printf("HI_MPI_RGN_Create (%d)(%d,%d)(%dx%d)!\n", handle, x, y, int(clipped_w), int(clipped_h));
    const mpp_chn chn = region_channel(g, s);
    rgn_chn_attr chn_attr;
    chn_attr.show = true;
    chn_attr.type = OVERLAYEX_RGN;
    chn_attr.point = {x, y};
    chn_attr.fg_alpha = uint32_t(alpha);
    chn_attr.bg_alpha = 0;
    chn_attr.layer = uint32_t(layer);
    ret = HI_MPI_RGN_AttachToChn(handle, &chn, &chn_attr);
    if (ret != 0) {
        MEDIA_PRT_AS("RgnCreate", "HI_MPI_RGN_AttachToChn (%d) failed with %#x!\n", handle, ret);
        // An unattached region would keep the handle occupied for the next creation.
        HI_MPI_RGN_Destroy(handle);
        return -1;
    }
    return 0;
}

int RgnDestroy(int g, int s, int slot)
{
    if (!valid_slot(g, s, slot))
        return -1;
    const int handle = hw_rgn_handle(g, s, slot);
    const mpp_chn chn = region_channel(g, s);
    // Detaching comes first; when it fails, the region is left in existence and no message is
    // printed.
    if (HI_MPI_RGN_DetachFromChn(handle, &chn) != 0)
        return -1;
    const HI_S32 ret = HI_MPI_RGN_Destroy(handle);
    if (ret != 0) {
        MEDIA_PRT_AS("RgnDestroy", "HI_MPI_RGN_Destroy (%d) failed with %#x\n", handle, ret);
        return -1;
    }
    return 0;
}

int RgnSetBitMap(int g, int s, int slot, int width, int height, const void* pixels)
{
    if (!valid_slot(g, s, slot))
        return -1;
    const int handle = hw_rgn_handle(g, s, slot);
    rgn_attr attr;
    if (HI_MPI_RGN_GetAttr(handle, &attr) == region_missing)
        return 0;
    rgn_bitmap bitmap;
    bitmap.pixel_format = PIXEL_FORMAT_ARGB_8888;
    bitmap.width = uint32_t(width);
    bitmap.height = uint32_t(height);
    bitmap.data = pixels;
    const HI_S32 ret = HI_MPI_RGN_SetBitMap(handle, &bitmap);
    if (ret != 0) {
        MEDIA_PRT_AS("RgnSetBitMap", "HI_MPI_RGN_SetBitMap(%d) failed with %#x, %p!\n", handle, ret, pixels);
        return -1;
    }
    return 0;
}
