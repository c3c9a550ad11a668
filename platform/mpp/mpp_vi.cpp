// Capture device and channel operations: the records the capture threads read.
#include "platform/mpp/mpp_vi.h"

#include "platform/mpp/mpp_clock.h"
#include "platform/mpp/mpp_core.h"

namespace {

HI_S32 err(int32_t number) { return mpp_error(HI_ID_VI, number); }

// Checks the system and the device number; lock held.
HI_S32 check_dev(int32_t dev)
{
    // The number is checked before the system state, so a bad number is reported as such even when
    // the system is not ready. Zero means the caller may go on and use the number as an index.
    if (dev < 0 || dev >= VI_DEV_COUNT)
        return err(MPP_EN_INVALID_DEVID);
    return mpp().sys_ready ? 0 : err(MPP_EN_SYS_NOTREADY);
}

HI_S32 check_chn(int32_t chn)
{
    if (chn < 0 || chn >= VI_CHN_COUNT)
        return err(MPP_EN_INVALID_CHNID);
    return mpp().sys_ready ? 0 : err(MPP_EN_SYS_NOTREADY);
}

} // namespace

// Opens a device operation. A non-zero result of mpp_enter() ends the call before the lock is
// taken. The guard and the reference d are declared in the caller's own scope, so the lock is held
// until the operation returns, and the array is indexed only after the range check.
#define VI_DEV_OP(name, dev)                                   \
    if (HI_S32 f = mpp_enter("HI_MPI_VI_" name, dev))          \
        return f;                                              \
    std::lock_guard<std::mutex> guard(mpp_lock());             \
    if (HI_S32 e = check_dev(dev))                             \
        return e;                                              \
    vi_dev_state& d = mpp().vi_dev[dev];

// The channel counterpart, which leaves the channel's record in c.
#define VI_CHN_OP(name, chn)                                   \
    if (HI_S32 f = mpp_enter("HI_MPI_VI_" name, chn))          \
        return f;                                              \
    std::lock_guard<std::mutex> guard(mpp_lock());             \
    if (HI_S32 e = check_chn(chn))                             \
        return e;                                              \
    vi_chn_state& c = mpp().vi_chn[chn];

HI_S32 HI_MPI_VI_SetDevAttr(int32_t dev, const vi_dev_attr* attr)
{
    VI_DEV_OP("SetDevAttr", dev)
    if (!attr)
        return err(MPP_EN_NULL_PTR);
    // The attributes are frozen while the device is enabled; disable it to change them.
    if (d.enabled)
        return err(MPP_EN_NOT_PERM);
    if (attr->intf_mode != 0 && attr->intf_mode != 3 && attr->intf_mode != 1 && attr->intf_mode != 2)
        return err(MPP_EN_ILLEGAL_PARAM);
    d.attr = *attr;
    d.attr_set = true;
    return 0;
}

HI_S32 HI_MPI_VI_EnableDev(int32_t dev)
{
    // Attributes must have been set once. They survive DisableDev, so a device can be enabled
    // again without setting them anew.
    VI_DEV_OP("EnableDev", dev)
    if (!d.attr_set)
        return err(MPP_EN_NOT_CONFIG);
    d.enabled = true;
    return 0;
}

HI_S32 HI_MPI_VI_DisableDev(int32_t dev)
{
    // A device cannot stop under a running channel: each enabled channel bound to it must be
    // disabled first.
    VI_DEV_OP("DisableDev", dev)
    for (auto& c : mpp().vi_chn)
        if (c.dev == dev && c.enabled)
            return err(MPP_EN_NOT_PERM);
    d.enabled = false;
    return 0;
}

HI_S32 HI_MPI_VI_BindChn(int32_t chn, const vi_chn_bind* bind)
{
    VI_CHN_OP("BindChn", chn)
    if (!bind)
        return err(MPP_EN_NULL_PTR);
    if (bind->dev < 0 || bind->dev >= VI_DEV_COUNT || bind->way < 0 || bind->way > 3)
        return err(MPP_EN_ILLEGAL_PARAM);
    // A stopped channel may be bound again without unbinding, and the new device simply replaces
    // the old one.
    if (c.enabled)
        return err(MPP_EN_NOT_PERM);
    // Only the device is recorded; the way is checked for the range 0 to 3.
    c.dev = bind->dev;
    return 0;
}

HI_S32 HI_MPI_VI_UnBindChn(int32_t chn)
{
    VI_CHN_OP("UnBindChn", chn)
    if (c.enabled)
        return err(MPP_EN_NOT_PERM);
    if (c.dev < 0)
        return err(MPP_EN_UNEXIST);
    // A negative device means unbound. EnableChn relies on this to refuse the channel, and a
    // second unbind reports that no binding exists.
    c.dev = -1;
    return 0;
}

HI_S32 HI_MPI_VI_SetChnAttr(int32_t chn, const vi_chn_attr* attr)
{
    VI_CHN_OP("SetChnAttr", chn)
    if (!attr)
        return err(MPP_EN_NULL_PTR);
    // Both the captured area and the output size must be 16 to 4096 on each side, so 16x16 passes
    // and 4097x16 does not. cap_sel must be one of the vi_capsel values, 0 to 2.
    if (attr->cap_rect.width < 16 || attr->cap_rect.height < 16 || attr->dest_size.width < 16 ||
        attr->dest_size.height < 16 || attr->cap_rect.width > 4096 || attr->cap_rect.height > 4096 ||
        attr->dest_size.width > 4096 || attr->dest_size.height > 4096 || attr->cap_sel < 0 || attr->cap_sel > 2)
        return err(MPP_EN_ILLEGAL_PARAM);
    // Unlike the device attributes, these may be replaced while the channel is running.
    c.attr = *attr;
    c.attr_set = true;
    return 0;
}

HI_S32 HI_MPI_VI_EnableChn(int32_t chn)
{
    VI_CHN_OP("EnableChn", chn)
    if (!c.attr_set || c.dev < 0)
        return err(MPP_EN_NOT_CONFIG);
    // Only the change from disabled to enabled resets the due time, so enabling a running channel
    // again does not disturb the timing of its port.
    if (!c.enabled) {
        // Two devices share an input port, so devices 4 and 5 both give port 2. The binding check
        // above keeps this index from being negative.
        int port = c.dev / 2;
        // The first picture comes at once.
        mpp().next_due_us[port] = mpp_clock_now_us();
    }
    c.enabled = true;
    return 0;
}

HI_S32 HI_MPI_VI_DisableChn(int32_t chn)
{
    VI_CHN_OP("DisableChn", chn)
    // A channel whose user picture is on cannot stop: the caller turns it off first.
    if (c.user_pic_enabled)
        return err(MPP_EN_BUSY);
    // The binding and attributes are kept, so EnableChn alone restarts the channel.
    c.enabled = false;
    return 0;
}

HI_S32 HI_MPI_VI_SetRotate(int32_t chn, int32_t rotate)
{
    VI_CHN_OP("SetRotate", chn)
    if (rotate < 0 || rotate > 3)
        return err(MPP_EN_ILLEGAL_PARAM);
    c.rotate = rotate;
    return 0;
}

HI_S32 HI_MPI_VI_SetUserPic(int32_t chn, const vi_user_pic* pic)
{
    // The steps of VI_CHN_OP are written out here so that the frame is checked and converted
    // before the lock is taken; other operations need not wait for that. As a result, a bad
    // picture is reported ahead of a bad channel number.
    if (HI_S32 f = mpp_enter("HI_MPI_VI_SetUserPic", chn))
        return f;
    if (!pic)
        return err(MPP_EN_NULL_PTR);
    // Stays empty in background-colour mode, so storing it below also lets go of a picture set
    // earlier.
    picture_ptr converted;
    if (pic->mode == VI_USERPIC_MODE_PIC) {
        if (pic->frame.pixel_format != PIXEL_FORMAT_YUV_SEMIPLANAR_420)
            return err(MPP_EN_ILLEGAL_PARAM);
        converted = mpp_frame_to_picture(pic->frame);
        if (!converted)
            return err(MPP_EN_ILLEGAL_PARAM);
    } else if (pic->mode != VI_USERPIC_MODE_BGC) {
        return err(MPP_EN_ILLEGAL_PARAM);
    }
    std::lock_guard<std::mutex> guard(mpp_lock());
    if (HI_S32 e = check_chn(chn))
        return e;
    vi_chn_state& c = mpp().vi_chn[chn];
    // Record, picture and flag change under one lock, so code holding it never sees the new mode
    // with the old picture. The enabled state is untouched: if the user picture is already on, it
    // stays on with the new content.
    c.user_pic_record = *pic;
    c.user_pic = converted;
    c.user_pic_set = true;
    return 0;
}

HI_S32 HI_MPI_VI_EnableUserPic(int32_t chn)
{
    VI_CHN_OP("EnableUserPic", chn)
    if (!c.user_pic_set)
        return err(MPP_EN_NOT_CONFIG);
    // Needs only a picture or colour set earlier; the channel itself may be disabled. From here on
    // DisableChn reports busy.
    c.user_pic_enabled = true;
    return 0;
}

HI_S32 HI_MPI_VI_DisableUserPic(int32_t chn)
{
    VI_CHN_OP("DisableUserPic", chn)
    c.user_pic_enabled = false;
    // The stored picture is kept, so it can be turned on again without another SetUserPic.
    return 0;
}

HI_S32 HI_MPI_VI_Query(int32_t chn, vi_chn_stat* stat)
{
    VI_CHN_OP("Query", chn)
    if (!stat)
        return err(MPP_EN_NULL_PTR);
    *stat = vi_chn_stat();
    stat->enable = c.enabled;
    stat->int_cnt = c.int_cnt;
    stat->lost_int = c.lost_int;
    // Size and rate stay zero for a disabled channel, while the counters above are reported either
    // way. The rate is that of the input port, halving the device number as in EnableChn, and is
    // zero without a signal.
    if (c.enabled && c.dev >= 0) {
        const mpp_input_format& in = mpp().input[c.dev / 2];
        stat->frame_rate = in.signal ? in.frame_rate : 0;
        stat->pic_width = c.attr.dest_size.width;
        stat->pic_height = c.attr.dest_size.height;
    }
    return 0;
}

bool mpp_vi_dev_attr(int32_t dev, vi_dev_attr* attr, bool* enabled)
{
    // The read-back functions skip mpp_enter() and the system check, so they also work before the
    // system is ready. An out-of-range number returns false and leaves the outputs untouched.
    if (dev < 0 || dev >= VI_DEV_COUNT)
        return false;
    std::lock_guard<std::mutex> guard(mpp_lock());
    const vi_dev_state& d = mpp().vi_dev[dev];
    if (attr)
        *attr = d.attr;
    if (enabled)
        *enabled = d.enabled;
    // Tells whether attributes were ever set, not whether the device runs. Any output pointer may
    // be null.
    return d.attr_set;
}

bool mpp_vi_chn_attr(int32_t chn, vi_chn_attr* attr, int32_t* rotate, bool* enabled, int32_t* bound_dev)
{
    if (chn < 0 || chn >= VI_CHN_COUNT)
        return false;
    std::lock_guard<std::mutex> guard(mpp_lock());
    const vi_chn_state& c = mpp().vi_chn[chn];
    if (attr)
        *attr = c.attr;
    if (rotate)
        *rotate = c.rotate;
    if (enabled)
        *enabled = c.enabled;
    // Negative once the channel has been unbound.
    if (bound_dev)
        *bound_dev = c.dev;
    return c.attr_set;
}

bool mpp_vi_user_pic_state(int32_t chn, bool* enabled, vi_user_pic* pic)
{
    if (chn < 0 || chn >= VI_CHN_COUNT)
        return false;
    std::lock_guard<std::mutex> guard(mpp_lock());
    const vi_chn_state& c = mpp().vi_chn[chn];
    if (enabled)
        *enabled = c.user_pic_enabled;
    if (pic)
        *pic = c.user_pic_record;
    // True once a picture or colour has been set, even if it is turned off.
    return c.user_pic_set;
}
