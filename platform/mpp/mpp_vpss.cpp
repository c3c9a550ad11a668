// Processing group and channel operations: the records the capture threads read.
#include "platform/mpp/mpp_vpss.h"

#include "platform/mpp/mpp_core.h"

namespace {

HI_S32 err(int32_t number) { return mpp_error(HI_ID_VPSS, number); }

// Checks the system, the group number and (need_created) that the group exists.
HI_S32 check_grp(int32_t grp, bool need_created = true)
{
    // The number is tested first because the last check uses it as an index. Creating a group
    // passes need_created as false, since the group must not exist yet at that point.
    if (grp < 0 || grp >= VPSS_GRP_COUNT)
        return err(MPP_EN_INVALID_DEVID);
    if (!mpp().sys_ready)
        return err(MPP_EN_SYS_NOTREADY);
    if (need_created && !mpp().vpss[grp].created)
        return err(MPP_EN_UNEXIST);
    return 0;
}

} // namespace

// Opens the operations on an existing group. The guard and g are declared in the calling function
// itself, so the lock is held until it returns and g stays usable below the macro. Group errors
// therefore come before the callers' null pointer errors.
#define VPSS_GRP_OP(name, grp)                                 \
    if (HI_S32 f = mpp_enter("HI_MPI_VPSS_" name, grp))        \
        return f;                                              \
    std::lock_guard<std::mutex> guard(mpp_lock());             \
    if (HI_S32 e = check_grp(grp))                             \
        return e;                                              \
    vpss_grp_state& g = mpp().vpss[grp];

// As VPSS_GRP_OP, then checks the channel number before taking the channel's record; a missing
// group is reported ahead of a bad channel.
#define VPSS_CHN_OP(name, grp, chn)                            \
    if (HI_S32 f = mpp_enter("HI_MPI_VPSS_" name, grp, chn))   \
        return f;                                              \
    std::lock_guard<std::mutex> guard(mpp_lock());             \
    if (HI_S32 e = check_grp(grp))                             \
        return e;                                              \
    if (chn < 0 || chn >= VPSS_CHN_COUNT)                      \
        return err(MPP_EN_INVALID_CHNID);                      \
    vpss_chn_state& c = mpp().vpss[grp].chn[chn];

HI_S32 HI_MPI_VPSS_CreateGrp(int32_t grp, const vpss_grp_attr* attr)
{
    // The group macro cannot serve here because it demands an existing group. The attributes are
    // checked before the lock, as they need no shared state, so a null pointer is reported even
    // when the group number is bad too.
    if (HI_S32 f = mpp_enter("HI_MPI_VPSS_CreateGrp", grp))
        return f;
    if (!attr)
        return err(MPP_EN_NULL_PTR);
    // Both limits are inclusive: 64x64 and 4096x4096 pass, while 63 or 4097 on either side is
    // refused.
    if (attr->max_width < 64 || attr->max_height < 64 || attr->max_width > 4096 || attr->max_height > 4096)
        return err(MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> guard(mpp_lock());
    if (HI_S32 e = check_grp(grp, false))
        return e;
    vpss_grp_state& g = mpp().vpss[grp];
    if (g.created)
        return err(MPP_EN_EXIST);
    // Starts from a default record, so parameters, crop and channels hold nothing from earlier
    // use.
    g = vpss_grp_state();
    g.created = true;
    g.attr = *attr;
    return 0;
}

HI_S32 HI_MPI_VPSS_DestroyGrp(int32_t grp)
{
    // A started group cannot be destroyed; HI_MPI_VPSS_StopGrp has to come first.
    VPSS_GRP_OP("DestroyGrp", grp)
    if (g.started)
        return err(MPP_EN_NOT_PERM);
    // This drops the channels' settings and switches along with the group's, so they must be set
    // again after a new create.
    g = vpss_grp_state();
    return 0;
}

HI_S32 HI_MPI_VPSS_StartGrp(int32_t grp)
{
    // No channel has to be enabled first, and starting a running group succeeds again.
    VPSS_GRP_OP("StartGrp", grp)
    g.started = true;
    return 0;
}

HI_S32 HI_MPI_VPSS_StopGrp(int32_t grp)
{
    VPSS_GRP_OP("StopGrp", grp)
    g.started = false;
    return 0;
}

HI_S32 HI_MPI_VPSS_GetGrpParam(int32_t grp, vpss_grp_param* param)
{
    VPSS_GRP_OP("GetGrpParam", grp)
    if (!param)
        return err(MPP_EN_NULL_PTR);
    *param = g.param;
    return 0;
}

HI_S32 HI_MPI_VPSS_SetGrpParam(int32_t grp, const vpss_grp_param* param)
{
    VPSS_GRP_OP("SetGrpParam", grp)
    if (!param)
        return err(MPP_EN_NULL_PTR);
    // The fields are unsigned, so upper limits are enough: a caller's -1 arrives as 4294967295 and
    // is refused. One bad field rejects the whole record and the old parameters stay.
    if (param->contrast > 64 || param->ie_strength > 255 || param->sf_strength > 255 || param->tf_strength > 63 ||
        param->cf_strength > 255 || param->ctf_strength > 32)
        return err(MPP_EN_ILLEGAL_PARAM);
    g.param = *param;
    return 0;
}

HI_S32 HI_MPI_VPSS_SetGrpCrop(int32_t grp, const vpss_crop_info* crop)
{
    VPSS_GRP_OP("SetGrpCrop", grp)
    if (!crop)
        return err(MPP_EN_NULL_PTR);
    // A disabled crop is stored whatever its rectangle holds. An enabled one needs even,
    // non-negative offsets and sides from 32 up to the group's maximum: in a 1920x1080 group, x 10
    // with width 640 passes these tests, x 11 does not.
    if (crop->enable && (crop->crop_rect.x < 0 || crop->crop_rect.y < 0 || crop->crop_rect.width < 32 ||
                         crop->crop_rect.height < 32 || (crop->crop_rect.x & 1) || (crop->crop_rect.y & 1) ||
                         crop->crop_rect.width > g.attr.max_width || crop->crop_rect.height > g.attr.max_height))
        return err(MPP_EN_ILLEGAL_PARAM);
    g.crop = *crop;
    return 0;
}

HI_S32 HI_MPI_VPSS_GetGrpCrop(int32_t grp, vpss_crop_info* crop)
{
    VPSS_GRP_OP("GetGrpCrop", grp)
    if (!crop)
        return err(MPP_EN_NULL_PTR);
    *crop = g.crop;
    return 0;
}

HI_S32 HI_MPI_VPSS_SetChnAttr(int32_t grp, int32_t chn, const vpss_chn_attr* attr)
{
    VPSS_CHN_OP("SetChnAttr", grp, chn)
    if (!attr)
        return err(MPP_EN_NULL_PTR);
    // Replaces the attributes only; the channel's switch and mode stay as they were.
    c.attr = *attr;
    return 0;
}

HI_S32 HI_MPI_VPSS_EnableChn(int32_t grp, int32_t chn)
{
    // Neither attributes nor a mode need to be set before this.
    VPSS_CHN_OP("EnableChn", grp, chn)
    c.enabled = true;
    return 0;
}

HI_S32 HI_MPI_VPSS_DisableChn(int32_t grp, int32_t chn)
{
    VPSS_CHN_OP("DisableChn", grp, chn)
    c.enabled = false;
    return 0;
}

HI_S32 HI_MPI_VPSS_GetChnMode(int32_t grp, int32_t chn, vpss_chn_mode* mode)
{
    VPSS_CHN_OP("GetChnMode", grp, chn)
    if (!mode)
        return err(MPP_EN_NULL_PTR);
    *mode = c.mode;
    return 0;
}

HI_S32 HI_MPI_VPSS_SetChnMode(int32_t grp, int32_t chn, const vpss_chn_mode* mode)
{
    VPSS_CHN_OP("SetChnMode", grp, chn)
    if (!mode)
        return err(MPP_EN_NULL_PTR);
    // The size is tested in user mode only, so an automatic channel may leave width and height at
    // 0.
    if (mode->mode == VPSS_CHN_MODE_USER &&
        (mode->width < 32 || mode->height < 32 || mode->width > 4096 || mode->height > 4096))
        return err(MPP_EN_ILLEGAL_PARAM);
    c.mode = *mode;
    return 0;
}

bool mpp_vpss_grp_state(int32_t grp, bool* created, bool* started, vpss_grp_param* param)
{
    // An out-of-range number leaves the outputs untouched.
    if (grp < 0 || grp >= VPSS_GRP_COUNT)
        return false;
    std::lock_guard<std::mutex> guard(mpp_lock());
    const vpss_grp_state& g = mpp().vpss[grp];
    if (created)
        *created = g.created;
    if (started)
        *started = g.started;
    if (param)
        *param = g.param;
    // For a group that is in range but not created the outputs are filled as well, so callers must
    // look at the result to tell it from a real one.
    return g.created;
}

bool mpp_vpss_chn_state(int32_t grp, int32_t chn, bool* enabled, vpss_chn_attr* attr)
{
    if (grp < 0 || grp >= VPSS_GRP_COUNT || chn < 0 || chn >= VPSS_CHN_COUNT)
        return false;
    std::lock_guard<std::mutex> guard(mpp_lock());
    const vpss_chn_state& c = mpp().vpss[grp].chn[chn];
    if (enabled)
        *enabled = c.enabled;
    if (attr)
        *attr = c.attr;
    // The result tells whether the group exists, not whether the channel is enabled; that goes to
    // the enabled output.
    return mpp().vpss[grp].created;
}
