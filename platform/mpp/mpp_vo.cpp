// Video output operations: the attributes and switches of the display objects,
// kept for the callers' checks (no display exists on a PC).
#include "platform/mpp/mpp_vo.h"

#include "platform/mpp/mpp_core.h"

namespace {

// Puts the video output module's number into the error code, so a caller can tell this module's
// failures from those of others.
HI_S32 err(int32_t number) { return mpp_error(HI_ID_VO, number); }

// 0 when the system runs and index lies in 0..count-1.
HI_S32 check(int32_t index, int count, int32_t invalid = MPP_EN_INVALID_DEVID)
{
    // The range is tested before the system state, so a bad index gives the invalid-number error
    // even while the system is down. Callers index fixed arrays right after this check and rely on
    // it.
    if (index < 0 || index >= count)
        return err(invalid);
    if (!mpp().sys_ready)
        return err(MPP_EN_SYS_NOTREADY);
    return 0;
}

} // namespace

// Journals the call, returns an injected failure, takes the platform lock and
// checks the object number.
#define VO_OP(name, index, count, ...)                             \
    if (HI_S32 f = mpp_enter("HI_MPI_VO_" name, index, ##__VA_ARGS__)) \
        return f;                                                  \
    std::lock_guard<std::mutex> guard(mpp_lock());                 \
    if (HI_S32 e = check(index, count))                            \
        return e;                                                  \
    vo_state& vo = mpp().vo;

HI_S32 HI_MPI_SYS_SetMemConf(const mpp_chn* chn, const char* mmz_name)
{
    // The call is journaled before the null test, so a null object is journaled too, with -1 for
    // its module and device.
    if (HI_S32 f = mpp_enter("HI_MPI_SYS_SetMemConf", chn ? chn->mod_id : -1, chn ? chn->dev_id : -1))
        return f;
    if (!chn)
        return mpp_error(HI_ID_SYS, MPP_EN_NULL_PTR);
    std::lock_guard<std::mutex> guard(mpp_lock());
    // A second call for the same object replaces the name. A null name is stored as "", which
    // mpp_sys_mem_conf returns just as it does for an object that was never named.
    mpp().mem_conf[mpp_key(*chn)] = mmz_name ? mmz_name : "";
    return 0;
}

HI_S32 HI_MPI_VO_SetPubAttr(int32_t dev, const vo_pub_attr* attr)
{
    // The macro's lock guard lives until the function returns, so the checks below and the change
    // they allow form one step for other threads. A bad device number is reported before a null
    // pointer.
    VO_OP("SetPubAttr", dev, VO_DEV_COUNT)
    if (!attr)
        return err(MPP_EN_NULL_PTR);
    // Attributes can change only while the device is off; a caller must disable it first.
    if (vo.dev_enabled[dev])
        return err(MPP_EN_NOT_PERM);
    // Only the fact that attributes were given is kept, not their values; HI_MPI_VO_Enable tests
    // this flag.
    vo.dev_attr_set[dev] = true;
    return 0;
}

HI_S32 HI_MPI_VO_Enable(int32_t dev)
{
    // Enabling a device that is already on succeeds and changes nothing.
    VO_OP("Enable", dev, VO_DEV_COUNT)
    if (!vo.dev_attr_set[dev])
        return err(MPP_EN_NOT_CONFIG);
    vo.dev_enabled[dev] = true;
    return 0;
}

HI_S32 HI_MPI_VO_Disable(int32_t dev)
{
    // The attribute flag stays set, so the device can be enabled again without new attributes.
    VO_OP("Disable", dev, VO_DEV_COUNT)
    vo.dev_enabled[dev] = false;
    return 0;
}

HI_S32 HI_MPI_VO_SetVideoLayerAttr(int32_t layer, const vo_video_layer_attr* attr)
{
    VO_OP("SetVideoLayerAttr", layer, VO_LAYER_COUNT)
    if (!attr)
        return err(MPP_EN_NULL_PTR);
    // The image size bounds the channel rectangles in HI_MPI_VO_SetChnAttr, where a zero side
    // would leave no rectangle that fits.
    if (attr->image_size.width == 0 || attr->image_size.height == 0)
        return err(MPP_EN_ILLEGAL_PARAM);
    // Unlike a device, a layer takes new attributes while it is enabled, and its switch keeps its
    // state.
    vo.layer[layer].attr = *attr;
    vo.layer[layer].attr_set = true;
    return 0;
}

HI_S32 HI_MPI_VO_GetVideoLayerAttr(int32_t layer, vo_video_layer_attr* attr)
{
    VO_OP("GetVideoLayerAttr", layer, VO_LAYER_COUNT)
    if (!attr)
        return err(MPP_EN_NULL_PTR);
    // On this and the earlier errors the caller's record is left as it was.
    if (!vo.layer[layer].attr_set)
        return err(MPP_EN_UNEXIST);
    *attr = vo.layer[layer].attr;
    return 0;
}

HI_S32 HI_MPI_VO_EnableVideoLayer(int32_t layer)
{
    // Only the layer's own attributes are required; the state of a device is not looked at.
    VO_OP("EnableVideoLayer", layer, VO_LAYER_COUNT)
    if (!vo.layer[layer].attr_set)
        return err(MPP_EN_NOT_CONFIG);
    vo.layer[layer].enabled = true;
    return 0;
}

HI_S32 HI_MPI_VO_DisableVideoLayer(int32_t layer)
{
    VO_OP("DisableVideoLayer", layer, VO_LAYER_COUNT)
    vo.layer[layer].enabled = false;
    return 0;
}

HI_S32 HI_MPI_VO_SetChnAttr(int32_t layer, int32_t chn, const vo_chn_attr* attr)
{
    // The macro checks the layer only, so the channel number is tested separately before it
    // indexes the table.
    VO_OP("SetChnAttr", layer, VO_LAYER_COUNT, chn)
    if (chn < 0 || chn >= VO_CHN_COUNT)
        return err(MPP_EN_INVALID_CHNID);
    if (!attr)
        return err(MPP_EN_NULL_PTR);
    const vo_layer_state& l = vo.layer[layer];
    if (!l.attr_set)
        return err(MPP_EN_NOT_CONFIG);
    // The rectangle may touch the image's edge but not cross it: in a 1920-wide image x 1280 with
    // width 640 ends at 1920 and passes, x 1281 is refused. Negative positions are ruled out
    // first, so the casts keep their value. The sums are 64-bit because in 32 bits x 1000 plus
    // width 4294967295 would wrap to 999 and seem to fit.
    if (attr->rect.x < 0 || attr->rect.y < 0 || attr->rect.width == 0 || attr->rect.height == 0 ||
        uint64_t(attr->rect.x) + attr->rect.width > l.attr.image_size.width ||
        uint64_t(attr->rect.y) + attr->rect.height > l.attr.image_size.height)
        return err(MPP_EN_ILLEGAL_PARAM);
    vo.chn[layer][chn].attr = *attr;
    vo.chn[layer][chn].attr_set = true;
    return 0;
}

HI_S32 HI_MPI_VO_EnableChn(int32_t layer, int32_t chn)
{
    // The channel needs its own attributes, while its layer may still be disabled.
    VO_OP("EnableChn", layer, VO_LAYER_COUNT, chn)
    if (chn < 0 || chn >= VO_CHN_COUNT)
        return err(MPP_EN_INVALID_CHNID);
    if (!vo.chn[layer][chn].attr_set)
        return err(MPP_EN_NOT_CONFIG);
    vo.chn[layer][chn].enabled = true;
    return 0;
}

HI_S32 HI_MPI_VO_DisableChn(int32_t layer, int32_t chn)
{
    // Disabling needs no attributes and keeps those already stored.
    VO_OP("DisableChn", layer, VO_LAYER_COUNT, chn)
    if (chn < 0 || chn >= VO_CHN_COUNT)
        return err(MPP_EN_INVALID_CHNID);
    vo.chn[layer][chn].enabled = false;
    return 0;
}

HI_S32 HI_MPI_VO_SetWbcAttr(int32_t wbc, const vo_wbc_attr* attr)
{
    VO_OP("SetWbcAttr", wbc, VO_WBC_COUNT)
    if (!attr)
        return err(MPP_EN_NULL_PTR);
    vo.wbc_attr_set[wbc] = true;
    return 0;
}

HI_S32 HI_MPI_VO_EnableWbc(int32_t wbc)
{
    VO_OP("EnableWbc", wbc, VO_WBC_COUNT)
    if (!vo.wbc_attr_set[wbc])
        return err(MPP_EN_NOT_CONFIG);
    vo.wbc_enabled[wbc] = true;
    return 0;
}

HI_S32 HI_MPI_VO_DisableWbc(int32_t wbc)
{
    VO_OP("DisableWbc", wbc, VO_WBC_COUNT)
    vo.wbc_enabled[wbc] = false;
    return 0;
}

HI_S32 HI_MPI_VO_SetWbcSource(int32_t wbc, const vo_wbc_source* source)
{
    // The source can be set before the write-back attributes and while the unit is enabled.
    VO_OP("SetWbcSource", wbc, VO_WBC_COUNT)
    if (!source)
        return err(MPP_EN_NULL_PTR);
    vo.wbc_source[wbc] = *source;
    return 0;
}

bool mpp_vo_dev_enabled(int32_t dev)
{
    // The read-back functions take the platform lock themselves, so they must not be called by a
    // thread that already holds it. They are not journaled, and an unknown number gives false.
    std::lock_guard<std::mutex> guard(mpp_lock());
    return dev >= 0 && dev < VO_DEV_COUNT && mpp().vo.dev_enabled[dev];
}

bool mpp_vo_layer_enabled(int32_t layer)
{
    std::lock_guard<std::mutex> guard(mpp_lock());
    return layer >= 0 && layer < VO_LAYER_COUNT && mpp().vo.layer[layer].enabled;
}

bool mpp_vo_chn_state(int32_t layer, int32_t chn, vo_chn_attr* attr, bool* enabled)
{
    std::lock_guard<std::mutex> guard(mpp_lock());
    if (layer < 0 || layer >= VO_LAYER_COUNT || chn < 0 || chn >= VO_CHN_COUNT)
        return false;
    // The reference is valid for reading only under the lock, so the values are copied out; either
    // output pointer may be null.
    const vo_chn_state& c = mpp().vo.chn[layer][chn];
    if (!c.attr_set)
        return false;
    if (attr)
        *attr = c.attr;
    if (enabled)
        *enabled = c.enabled;
    return true;
}

bool mpp_vo_wbc_enabled(int32_t wbc)
{
    std::lock_guard<std::mutex> guard(mpp_lock());
    return wbc >= 0 && wbc < VO_WBC_COUNT && mpp().vo.wbc_enabled[wbc];
}

std::string mpp_sys_mem_conf(const mpp_chn& chn)
{
    std::lock_guard<std::mutex> guard(mpp_lock());
    // A lookup with find leaves the map unchanged for an unknown object, where operator[] would
    // add an empty entry. The result is copied while the lock is still held.
    auto it = mpp().mem_conf.find(mpp_key(chn));
    return it == mpp().mem_conf.end() ? std::string() : it->second;
}
