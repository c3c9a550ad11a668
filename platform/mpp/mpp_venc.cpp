// Encoder channel operations: the channel table and argument checks; the work is
// done by venc_channel.
#include "platform/mpp/mpp_venc.h"

#include "platform/mpp/mpp_core.h"
#include "platform/mpp/mpp_venc_channel.h"

namespace {

// Checks the arguments of the encoder calls, finds the channel and passes the work to its
// venc_channel object. Most calls run through mpp_enter, then their pointer checks, then
// channel(), then one method of the object. The platform lock covers only the table lookup, so
// encoder work and waiting for a stream run without it. CreateChn fills a slot of mpp().venc on a
// ready system; DestroyChn empties it once the channel has stopped receiving.
HI_S32 err(int32_t number) { return mpp_error(HI_ID_VENC, number); }

// The channel, or nullptr with *code set.
std::shared_ptr<venc_channel> channel(int32_t chn, HI_S32* code)
{
    if (chn < 0 || chn >= VENC_CHN_COUNT) {
        *code = err(MPP_EN_INVALID_CHNID);
        return nullptr;
    }
    // Guards the lookup only. The returned shared_ptr is a copy, so the object outlives a
    // DestroyChn or HI_MPI_SYS_Exit made by another thread while the caller still uses it.
    std::lock_guard<std::mutex> guard(mpp_lock());
    if (!mpp().sys_ready) {
        *code = err(MPP_EN_SYS_NOTREADY);
        return nullptr;
    }
    auto c = mpp().venc[chn];
    *code = c ? 0 : err(MPP_EN_UNEXIST);
    return c;
}

bool attr_valid(const venc_chn_attr& a)
{
    const venc_attr& v = a.attr;
    if (v.pic_width < 16 || v.pic_height < 16 || v.pic_width > 4096 || v.pic_height > 4096)
        return false;
    // A max_width of 0 means no maximum was given, and max_height is then ignored too. With a
    // maximum of 1920 x 1080, a 1280 x 1088 picture is refused for its height.
    if (v.max_width && (v.pic_width > v.max_width || v.pic_height > v.max_height))
        return false;
    const venc_rc_attr& rc = a.rc;
    // The rate control mode must belong to the codec, so an H.265 mode on an H.264 channel is
    // refused. PT_JPEG accepts whatever mode is set.
    switch (v.type) {
    case PT_H264:
        return rc.mode == VENC_RC_MODE_H264CBR || rc.mode == VENC_RC_MODE_H264VBR || rc.mode == VENC_RC_MODE_H264FIXQP;
    case PT_H265:
        return rc.mode == VENC_RC_MODE_H265CBR || rc.mode == VENC_RC_MODE_H265VBR || rc.mode == VENC_RC_MODE_H265FIXQP;
    case PT_MJPEG:
        return rc.mode == VENC_RC_MODE_MJPEGCBR || rc.mode == VENC_RC_MODE_MJPEGVBR || rc.mode == VENC_RC_MODE_MJPEGFIXQP;
    case PT_JPEG:
        return true;
    default:
        return false;
    }
}

// c must not be null; the tuning functions return before this when the lookup fails.
bool is_h264(const std::shared_ptr<venc_channel>& c) { return c->attr().attr.type == PT_H264; }

} // namespace

HI_S32 HI_MPI_VENC_CreateChn(int32_t chn, const venc_chn_attr* attr)
{
    if (HI_S32 f = mpp_enter("HI_MPI_VENC_CreateChn", chn))
        return f;
    // The range is checked here instead of through channel(), which reports an empty slot as an
    // error, while creation needs one.
    if (chn < 0 || chn >= VENC_CHN_COUNT)
        return err(MPP_EN_INVALID_CHNID);
    if (!attr)
        return err(MPP_EN_NULL_PTR);
    // Tested before attr_valid so that an unknown codec gives MPP_EN_NOT_SUPPORT; attr_valid would
    // turn it into MPP_EN_ILLEGAL_PARAM.
    if (attr->attr.type != PT_H264 && attr->attr.type != PT_H265 && attr->attr.type != PT_MJPEG &&
        attr->attr.type != PT_JPEG)
        return err(MPP_EN_NOT_SUPPORT);
    if (!attr_valid(*attr))
        return err(MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> guard(mpp_lock());
    if (!mpp().sys_ready)
        return err(MPP_EN_SYS_NOTREADY);
    if (mpp().venc[chn])
        return err(MPP_EN_EXIST);
    // Built with the lock held, which makes the empty-slot test and the store below one step: two
    // threads cannot both create the same channel. The constructor must therefore not take
    // mpp_lock().
    auto c = std::make_shared<venc_channel>(*attr);
    // An encoder that failed to set up never enters the table; the local pointer frees it on
    // return.
    if (!c->valid())
        return err(MPP_EN_NOMEM);
    mpp().venc[chn] = c;
    return 0;
}

HI_S32 HI_MPI_VENC_DestroyChn(int32_t chn)
{
    if (HI_S32 f = mpp_enter("HI_MPI_VENC_DestroyChn", chn))
        return f;
    HI_S32 code;
    auto c = channel(chn, &code);
    if (!c)
        return code;
    // The caller must use HI_MPI_VENC_StopRecvPic first.
    if (c->receiving())
        return err(MPP_EN_NOT_PERM);
    {
        // The slot is emptied first so that new lookups fail, and the channel is closed after the
        // lock is released. The local pointer keeps the object alive for that.
        std::lock_guard<std::mutex> guard(mpp_lock());
        mpp().venc[chn].reset();
    }
    c->close();
    return 0;
}

HI_S32 HI_MPI_VENC_StartRecvPic(int32_t chn)
{
    if (HI_S32 f = mpp_enter("HI_MPI_VENC_StartRecvPic", chn))
        return f;
    HI_S32 code;
    auto c = channel(chn, &code);
    if (c)
        c->start_receiving();
    // channel() sets code in both cases: 0 when it found the channel, the error otherwise.
    return code;
}

HI_S32 HI_MPI_VENC_StopRecvPic(int32_t chn)
{
    if (HI_S32 f = mpp_enter("HI_MPI_VENC_StopRecvPic", chn))
        return f;
    HI_S32 code;
    auto c = channel(chn, &code);
    if (c)
        c->stop_receiving();
    return code;
}

HI_S32 HI_MPI_VENC_GetFd(int32_t chn)
{
    if (HI_S32 f = mpp_enter("HI_MPI_VENC_GetFd", chn))
        return f;
    HI_S32 code;
    auto c = channel(chn, &code);
    // The one return value carries either the descriptor or an error code.
    return c ? c->fd() : code;
}

HI_S32 HI_MPI_VENC_Query(int32_t chn, venc_chn_stat* stat)
{
    if (HI_S32 f = mpp_enter("HI_MPI_VENC_Query", chn))
        return f;
    // Checked before the lookup, so a null pointer is reported even when the channel number is bad
    // as well.
    if (!stat)
        return err(MPP_EN_NULL_PTR);
    HI_S32 code;
    auto c = channel(chn, &code);
    return c ? c->query(stat) : code;
}

HI_S32 HI_MPI_VENC_GetStream(int32_t chn, venc_stream* stream, int32_t wait_ms)
{
    if (HI_S32 f = mpp_enter("HI_MPI_VENC_GetStream", chn))
        return f;
    // The caller supplies the packs array as well as the stream record.
    if (!stream || !stream->packs)
        return err(MPP_EN_NULL_PTR);
    HI_S32 code;
    auto c = channel(chn, &code);
    // The wait of up to wait_ms is left to the channel and happens without the platform lock, so
    // other calls go on meanwhile.
    return c ? c->get_stream(stream, wait_ms) : code;
}

HI_S32 HI_MPI_VENC_ReleaseStream(int32_t chn, const venc_stream* stream)
{
    if (HI_S32 f = mpp_enter("HI_MPI_VENC_ReleaseStream", chn))
        return f;
    if (!stream)
        return err(MPP_EN_NULL_PTR);
    HI_S32 code;
    auto c = channel(chn, &code);
    return c ? c->release_stream(stream) : code;
}

HI_S32 HI_MPI_VENC_GetChnAttr(int32_t chn, venc_chn_attr* attr)
{
    if (HI_S32 f = mpp_enter("HI_MPI_VENC_GetChnAttr", chn))
        return f;
    if (!attr)
        return err(MPP_EN_NULL_PTR);
    HI_S32 code;
    auto c = channel(chn, &code);
    // On failure the caller's record is left as it was.
    if (c)
        *attr = c->attr();
    return code;
}

HI_S32 HI_MPI_VENC_SetChnAttr(int32_t chn, const venc_chn_attr* attr)
{
    if (HI_S32 f = mpp_enter("HI_MPI_VENC_SetChnAttr", chn))
        return f;
    if (!attr)
        return err(MPP_EN_NULL_PTR);
    // A change must pass the same checks as creation; whether the running channel accepts it is
    // decided by set_attr, whose code is returned.
    if (!attr_valid(*attr))
        return err(MPP_EN_ILLEGAL_PARAM);
    HI_S32 code;
    auto c = channel(chn, &code);
    return c ? c->set_attr(*attr) : code;
}

// Get/Set pairs of the tuning records; the H.264 ones refuse other channels.
#define VENC_TUNING(name, type, getter, setter, h264_only)                        \
    HI_S32 HI_MPI_VENC_Get##name(int32_t chn, type* value)                        \
    {                                                                             \
        if (HI_S32 f = mpp_enter("HI_MPI_VENC_Get" #name, chn))                   \
            return f;                                                             \
        if (!value)                                                               \
            return err(MPP_EN_NULL_PTR);                                          \
        HI_S32 code;                                                              \
        auto c = channel(chn, &code);                                             \
        if (!c)                                                                   \
            return code;                                                          \
        if (h264_only && !is_h264(c))                                             \
            return err(MPP_EN_NOT_SUPPORT);                                       \
        *value = c->getter();                                                     \
        return 0;                                                                 \
    }                                                                             \
    HI_S32 HI_MPI_VENC_Set##name(int32_t chn, const type* value)                  \
    {                                                                             \
        if (HI_S32 f = mpp_enter("HI_MPI_VENC_Set" #name, chn))                   \
            return f;                                                             \
        if (!value)                                                               \
            return err(MPP_EN_NULL_PTR);                                          \
        HI_S32 code;                                                              \
        auto c = channel(chn, &code);                                             \
        if (!c)                                                                   \
            return code;                                                          \
        if (h264_only && !is_h264(c))                                             \
            return err(MPP_EN_NOT_SUPPORT);                                       \
        c->setter(*value);                                                        \
        return 0;                                                                 \
    }

// Each line defines two functions: this one gives HI_MPI_VENC_GetRcParam and
// HI_MPI_VENC_SetRcParam, which call rc_param() and set_rc_param() on the channel. A null pointer
// is reported first, then a missing channel, then a codec mismatch. The last argument switches on
// the H.264 test.
VENC_TUNING(RcParam, venc_rc_param, rc_param, set_rc_param, false)
VENC_TUNING(H264Vui, venc_h264_vui, vui, set_vui, true)
VENC_TUNING(H264Poc, venc_h264_poc, poc, set_poc, true)
VENC_TUNING(H264SliceSplit, venc_h264_slice_split, slice_split, set_slice_split, true)
VENC_TUNING(SuperFrameCfg, venc_super_frame_cfg, super_frame, set_super_frame, false)

bool mpp_venc_exists(int32_t chn)
{
    HI_S32 code;
    // Also false while the system is not ready, since channel() then returns no pointer; the
    // reason in code is dropped.
    return channel(chn, &code) != nullptr;
}

bool mpp_venc_receiving(int32_t chn)
{
    HI_S32 code;
    auto c = channel(chn, &code);
    return c && c->receiving();
}

bool mpp_venc_counters(int32_t chn, uint64_t* encoded, uint64_t* dropped_full)
{
    HI_S32 code;
    auto c = channel(chn, &code);
    // Both outputs stay untouched when the result is false, so callers must test it before reading
    // them.
    if (c)
        c->counters(encoded, dropped_full);
    return c != nullptr;
}
