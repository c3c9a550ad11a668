/*
 * Creates, configures, connects and removes the hardware encoder channels. StartVenc sizes the
 * processing channel, creates the encoder channel from the stream's settings, fine-tunes it while
 * it is still idle, lets it receive pictures and finally binds it to its source; StopVenc runs the
 * other way. The fine-tuning functions read the platform's current values, change some fields and
 * write them back, so they work only on a channel that exists. ReSetEncChnAttr uses the same
 * pattern to change bit rate and frame rate without recreating the channel.
 */
#include "media/video_encoder.h"

#include "core/media_words.h"
#include "core/settings.h"
#include "media/hw_numbering.h"
#include "media/media_log.h"
#include "media/video_capture.h"
#include "platform/mpp/mpp_sys.h"
#include "platform/mpp/mpp_venc.h"

#include <algorithm>

namespace {

// This file also returns the code itself, without asking the platform, for a codec that a function
// does not handle.
constexpr HI_S32 venc_not_support = HI_S32(0xA0088008);

// Reads the channel's VUI, lets change() edit it and writes it back.
template <typename Change>
int update_vui(int chn, const char* name, Change change)
{
    // Starting from the channel's current values matters because the setters run one after another
    // on the same structure: a blank one would erase what the previous setter stored.
    venc_h264_vui vui;
    HI_S32 ret = HI_MPI_VENC_GetH264Vui(chn, &vui);
    if (ret != 0) {
        MEDIA_PRT_AS(name, "HI_MPI_VENC_GetH264Vui %s %d err 0x%x\n", name, chn, ret);
        return -1;
    }
    change(vui);
    ret = HI_MPI_VENC_SetH264Vui(chn, &vui);
    if (ret != 0) {
        MEDIA_PRT_AS(name, "HI_MPI_VENC_SetH264Vui err 0x%x\n", ret);
        return -1;
    }
    return 0;
}

} // namespace

int SetH264VuiSarFix(int chn)
{
    return update_vui(chn, "SetH264VuiSarFix", [](venc_h264_vui& v) {
        v.aspect_ratio_info_present = true;
        // In H.264, index 1 stands for square samples, 1:1.
        v.aspect_ratio_idc = 1;
        v.sar_width = 1;
        v.sar_height = 1;
    });
}

int SetH264VuiSar(int chn, const system_config& sys)
{
    // Unset, zero and 1:1 ratios need no work here, because SetH264VuiSarFix has already declared
    // square samples. It must therefore run before this function, not after it.
    if (!sys.sar_present || sys.sar_width == 0 || sys.sar_height == 0 || (sys.sar_width == 1 && sys.sar_height == 1))
        return 0;
    return update_vui(chn, "SetH264VuiSar", [&](venc_h264_vui& v) {
        v.aspect_ratio_info_present = true;
        // Index 255 is H.264's extended ratio; only with it does a decoder read the explicit width
        // and height.
        v.aspect_ratio_idc = 255;
        v.sar_width = sys.sar_width;
        v.sar_height = sys.sar_height;
    });
}

int SetH264VuiTime(int chn, uint32_t frame_rate)
{
    return update_vui(chn, "SetH264VuiTime", [&](venc_h264_vui& v) {
        v.timing_info_present = true;
        v.fixed_frame_rate = true;
        v.num_units_in_tick = 1;
        // H.264 counts two ticks to a frame, so the time scale is twice the frame rate: 25 frames
        // per second give 50 with one unit per tick.
        v.time_scale = 2 * frame_rate;
    });
}

int SetH264VuiRange(int chn, const system_config& sys)
{
    // A pc_tv of 0 declares full-range video, any other value limited range.
    return update_vui(chn, "SetH264VuiRange", [&](venc_h264_vui& v) { v.video_full_range = sys.pc_tv == 0; });
}

int SetH264PocType(int chn)
{
    venc_h264_poc poc;
    HI_S32 ret = HI_MPI_VENC_GetH264Poc(chn, &poc);
    if (ret != 0) {
        MEDIA_PRT("HI_MPI_VENC_GetH264Poc error 0x%x\n", ret);
        return -1;
    }
    // With type 2 the output order equals the decoding order, so no picture order data is sent in
    // the slices and a decoder has nothing to reorder.
    poc.poc_type = 2;
    ret = HI_MPI_VENC_SetH264Poc(chn, &poc);
    if (ret != 0) {
        MEDIA_PRT("HI_MPI_VENC_SetH264Poc error 0x%x\n", ret);
        return -1;
    }
    return 0;
}

int SetRcParam(int chn, const stream_config& st, const system_config& sys)
{
    // The rate control mode is taken from the channel itself, not from the settings, so the limits
    // always fit the mode it was created with.
    venc_chn_attr attr;
    HI_S32 ret = HI_MPI_VENC_GetChnAttr(chn, &attr);
    if (ret != 0) {
        MEDIA_PRT_AS("SetRcParam", "HI_MPI_VENC_GetChnAttr err 0x%x\n", ret);
        return -1;
    }
    venc_rc_param p;
    ret = HI_MPI_VENC_GetRcParam(chn, &p);
    if (ret != 0) {
        MEDIA_PRT_AS("SetRcParam", "HI_MPI_VENC_GetRcParam err 0x%x\n", ret);
        return -1;
    }
    // The encoder takes the constant-rate limits within its own bounds; the settings
    // keep what was stored, and the status shows the limits in use.
    uint32_t max_qp = sys.max_qp, min_qp = sys.min_qp;
    // The ceiling of 45 applies only without a mux rate: a stored max_qp of 51 becomes 45 then,
    // but stays 51 when venc_ts_muxrate is set. The floor of 5 applies in both cases.
    if (st.venc_ts_muxrate.load() == 0 && max_qp > 45)
        max_qp = 45;
    if (min_qp < 5)
        min_qp = 5;
    switch (attr.rc.mode) {
    case VENC_RC_MODE_H264CBR:
        p.row_qp_delta = 5;
        p.max_qp = p.max_i_qp = max_qp;
        p.min_qp = p.min_i_qp = min_qp;
        break;
    // Constant rate uses the system-wide limits computed above, variable rate the stream's own,
    // unclamped. Modes without a case, fixed QP among them, get their parameters written back
    // unchanged.
    case VENC_RC_MODE_H264VBR:
        p.min_qp = p.min_i_qp = st.venc_min_qp.load();
        p.max_qp = p.max_i_qp = st.venc_max_qp.load();
        p.chg_pos = 50;
        // The starting limit must not exceed the new maximum, so it is only ever lowered here.
        if (p.max_start_qp > st.venc_max_qp.load())
            p.max_start_qp = st.venc_max_qp.load();
        break;
    case VENC_RC_MODE_MJPEGCBR:
        p.max_qfactor = 95;
        p.min_qfactor = 60;
        break;
    default:
        break;
    }
    ret = HI_MPI_VENC_SetRcParam(chn, &p);
    if (ret != 0) {
        MEDIA_PRT_AS("SetRcParam", "HI_MPI_VENC_SetRcParam err 0x%x\n", ret);
        return -1;
    }
    return 0;
}

int SetSuperFrame(int chn, const stream_config& st)
{
    venc_super_frame_cfg cfg;
    HI_S32 ret = HI_MPI_VENC_GetSuperFrameCfg(chn, &cfg);
    if (ret != 0)
        MEDIA_PRT("HI_MPI_VENC_GetSuperFrameCfg [%d] faild with %#x!\n", chn, ret);
    cfg.mode = 2;
    uint32_t rate = std::max<uint32_t>(1, st.venc_framerate.load()); // a zero rate must not divide
    // The threshold is the average frame size times the GOP length. A bit rate of 4000 at 25
    // frames and a GOP of 50 gives 160000 x 50 = 8000000 bits. Dividing first drops the remainder
    // but keeps the intermediate value small.
    cfg.i_bits_thr = (st.venc_bitrate.load() * 1000u / rate) * st.venc_gop.load();
    ret = HI_MPI_VENC_SetSuperFrameCfg(chn, &cfg);
    if (ret != 0) {
        MEDIA_PRT("HI_MPI_VENC_SetSuperFrameCfg [%d] faild with %#x!\n", chn, ret);
        MEDIA_PRT("HI_MPI_VENC_SetRcPriority [%d] faild with %#x!\n", chn, ret);
    }
    // Errors are only logged: a channel without this limit still encodes.
    return 0;
}

int SetSliceSplit(int chn, const stream_config& st, const system_config& sys)
{
    // A slice is never larger than the picture: the encoder takes the smaller size,
    // the setting keeps what was stored.
    uint32_t slice_size = sys.slice_split_size;
    // The cap is three quarters of a byte per pixel, half of a raw 4:2:0 picture: 640x360 gives
    // 172800. When it comes to 2048 or less, as for 48x48 with 1728, it is not applied and the
    // setting stands.
    uint32_t t = st.venc_width.load() * st.venc_height.load() * 3 / 4;
    if (t > 2048 && t < slice_size)
        slice_size = t;
    if (st.venc_codec.load() != PT_H264)
        return venc_not_support;
    venc_h264_slice_split split;
    HI_S32 ret = HI_MPI_VENC_GetH264SliceSplit(chn, &split);
    if (ret != 0) {
        MEDIA_PRT("HI_MPI_VENC_GetH264SliceSplit [%d] faild with %#x!\n", chn, ret);
        return -1;
    }
    split.split_enable = sys.slice_split_enable != 0;
    split.split_mode = 0;
    split.slice_size = slice_size;
    ret = HI_MPI_VENC_SetH264SliceSplit(chn, &split);
    if (ret != 0) {
        MEDIA_PRT("HI_MPI_VENC_SetH264SliceSplit [%d] faild with %#x!\n", chn, ret);
        return -1;
    }
    return 0;
}

int HI35XXX_COMM_VENC_Start(int chn, const group_config& cap, const stream_config& st, system_config& sys)
{
    uint32_t w = st.venc_width.load(), h = st.venc_height.load();
    uint32_t encode_rate = st.venc_framerate.load();
    uint32_t input_rate = cap.vi_cap_framerate.load();
    // An encoder cannot deliver more frames than it is given: 50 asked for with 25 captured gives
    // 25.
    uint32_t target = std::min(encode_rate, input_rate);
    uint32_t bitrate = st.venc_bitrate.load();
    printf("vi:%d -> venc:%d, bitrate:%d\n", input_rate, target, bitrate);
    uint32_t codec = st.venc_codec.load();
    const rate_control rc_mode = rate_control_of(st.venc_rc_mode.load());
    uint32_t gop = st.venc_gop.load();

    venc_chn_attr attr;
    attr.attr.type = int32_t(codec);
    attr.attr.max_width = attr.attr.pic_width = w;
    attr.attr.max_height = attr.attr.pic_height = h;
    // Two bytes per pixel, rounded up to a multiple of 64: 100x50 needs 10000 and gets 10048.
    attr.attr.buf_size = (w * h * 2 + 63) / 64 * 64;
    attr.attr.by_frame = true;
    // This is a reference into attr, so the branches below fill the very structure handed to
    // HI_MPI_VENC_CreateChn.
    venc_rc_attr& rc = attr.rc;
    rc.src_frame_rate = input_rate;
    rc.dst_frame_rate = target;
    if (codec == PT_H264) {
        attr.attr.profile = st.venc_profile.load();
        rc.gop = gop;
        if (rc_mode == rate_control::constant_bitrate) {
            rc.mode = VENC_RC_MODE_H264CBR;
            // Each mode fills only its own fields: constant rate uses bit_rate, variable rate
            // max_bit_rate, fixed QP the quantisers. A mode that the codec's branch does not know
            // fails before anything is created.
            rc.stat_time = 1;
            rc.bit_rate = bitrate;
            rc.flux_level = 1;
        } else if (rc_mode == rate_control::fixed_qp) {
            rc.mode = VENC_RC_MODE_H264FIXQP;
            rc.i_qp = sys.i_qp;
            rc.p_qp = sys.p_qp;
        } else if (rc_mode == rate_control::variable_bitrate) {
            rc.mode = VENC_RC_MODE_H264VBR;
            rc.stat_time = 1;
            rc.max_bit_rate = bitrate;
        } else {
            return -1;
        }
    } else if (codec == PT_MJPEG) {
        if (rc_mode == rate_control::fixed_qp) {
            rc.mode = VENC_RC_MODE_MJPEGFIXQP;
            rc.qfactor = 90;
        } else if (rc_mode == rate_control::constant_bitrate) {
            rc.mode = VENC_RC_MODE_MJPEGCBR;
            rc.stat_time = 1;
            rc.bit_rate = bitrate;
            rc.flux_level = 1;
        } else if (rc_mode == rate_control::variable_bitrate) {
            rc.mode = VENC_RC_MODE_MJPEGVBR;
            rc.stat_time = 1;
            rc.max_bit_rate = bitrate;
            rc.max_qfactor = 95;
            rc.min_qfactor = 60;
        } else {
            return -1;
        }
    } else if (codec == PT_JPEG) {
        attr.attr.support_dcf = false;
        // The reset also clears the two frame rates assigned above.
        rc = venc_rc_attr(); // no rate control
    } else {
        return venc_not_support;
    }
    HI_S32 ret = HI_MPI_VENC_CreateChn(chn, &attr);
    if (ret != 0) {
        MEDIA_PRT("HI_MPI_VENC_CreateChn [%d] faild with %#x!\n", chn, ret);
        return ret;
    }
    if (rc_mode == rate_control::constant_bitrate && sys.auto_super_frame_reencode)
        SetSuperFrame(chn, st);
    // The tuning calls need the created channel and come before HI_MPI_VENC_StartRecvPic, so the
    // first encoded picture already follows them. Their results are ignored: a refused setting
    // leaves the platform's value and the channel still starts.
    SetRcParam(chn, st, sys);
    if (codec == PT_H264) {
        SetH264VuiSarFix(chn);
        SetH264VuiSar(chn, sys);
        SetH264VuiTime(chn, encode_rate);
        SetH264VuiRange(chn, sys);
        SetH264PocType(chn);
    }
    // Called for every codec; for those other than H.264 it returns early without touching the
    // channel.
    SetSliceSplit(chn, st, sys);
    ret = HI_MPI_VENC_StartRecvPic(chn);
    if (ret != 0) {
        MEDIA_PRT("HI_MPI_VENC_StartRecvPic faild with%#x!\n", ret);
        return -1;
    }
    return 0;
}

int HI35XXX_COMM_VENC_Stop(int chn)
{
    // The channel must stop taking pictures before it is destroyed. If the stop fails, the channel
    // is left in existence.
    HI_S32 ret = HI_MPI_VENC_StopRecvPic(chn);
    if (ret != 0) {
        MEDIA_PRT("HI_MPI_VENC_StopRecvPic vechn[%d] failed with %#x!\n", chn, ret);
        return -1;
    }
    ret = HI_MPI_VENC_DestroyChn(chn);
    if (ret != 0) {
        MEDIA_PRT("HI_MPI_VENC_DestroyChn vechn[%d] failed with %#x!\n", chn, ret);
        return -1;
    }
    return 0;
}

int HI35XXX_COMM_VENC_BindVpss(int chn, int grp, int vpss_chn)
{
    // The encoder is addressed as device 0 with its channel number, the source as a channel within
    // its group. Unbinding needs exactly the same pair.
    mpp_chn src{HI_ID_VPSS, grp, vpss_chn}, dst{HI_ID_VENC, 0, chn};
    HI_S32 ret = HI_MPI_SYS_Bind(&src, &dst);
    if (ret != 0) {
        MEDIA_PRT("failed with %#x!\n", ret);
        return -1;
    }
    return 0;
}

int HI35XXX_COMM_VENC_UnBindVpss(int chn, int grp, int vpss_chn)
{
    mpp_chn src{HI_ID_VPSS, grp, vpss_chn}, dst{HI_ID_VENC, 0, chn};
    HI_S32 ret = HI_MPI_SYS_UnBind(&src, &dst);
    if (ret != 0) {
        MEDIA_PRT("failed with %#x!\n", ret);
        return -1;
    }
    return 0;
}

int StartVenc(int group, int stream, const group_config& cap, const stream_config& st, system_config& sys)
{
    int chn = hw_venc_chn(group, stream);
    int grp = hw_vpss_grp(group);
    // The scaler gets the encoder's picture size before anything flows, since the channel is
    // created for that size. The stream index is also the number of the processing channel, so
    // each stream has its own scaler.
    SetVpssMode(grp, stream, st.venc_width.load(), st.venc_height.load());
    if (HI35XXX_COMM_VENC_Start(chn, cap, st, sys) != 0) {
        MEDIA_PRT_AS("StartVenc", "start venc failed!\n");
        return -1;
    }
    if (HI35XXX_COMM_VENC_BindVpss(chn, grp, stream) != 0) {
        MEDIA_PRT_AS("StartVenc", "venc bind vpss failed!\n");
        return -1;
    }
    return 0;
}

void StopVenc(int group, int stream)
{
    int chn = hw_venc_chn(group, stream);
    // The source is detached first, so no picture is on its way to a channel being destroyed.
    HI35XXX_COMM_VENC_UnBindVpss(chn, hw_vpss_grp(group), stream);
    HI35XXX_COMM_VENC_Stop(chn);
}

int ReSetEncChnAttr(int chn, const stream_config& st)
{
    // Only bit rate, frame rate and H.264 timing change here. Picture size, codec, GOP and rate
    // control mode keep the values given at creation, so changing those takes StopVenc and
    // StartVenc.
    venc_chn_attr attr;
    HI_S32 ret = HI_MPI_VENC_GetChnAttr(chn, &attr);
    if (ret != 0) {
        MEDIA_PRT_AS("ReSetEncChnAttr", "HI_MPI_VENC_GetChnAttr err 0x%x\n", ret);
        return -1;
    }
    uint32_t rate = st.venc_framerate.load();
    uint32_t bitrate = st.venc_bitrate.load();
    switch (attr.rc.mode) {
    case VENC_RC_MODE_H264CBR:
    case VENC_RC_MODE_H264ABR:
    case VENC_RC_MODE_H264VBR:
        // Variable rate has a ceiling instead of a target, so the same setting goes into a
        // different field.
        if (attr.rc.mode == VENC_RC_MODE_H264VBR)
            attr.rc.max_bit_rate = bitrate;
        else
            attr.rc.bit_rate = bitrate;
        attr.rc.dst_frame_rate = rate;
        // The stream announces its frame rate in the VUI, which would contradict the new rate if
        // it were not updated too.
        SetH264VuiTime(chn, rate);
        break;
    case VENC_RC_MODE_MJPEGCBR:
    case VENC_RC_MODE_MJPEGVBR:
        if (attr.rc.mode == VENC_RC_MODE_MJPEGVBR)
            attr.rc.max_bit_rate = bitrate;
        else
            attr.rc.bit_rate = bitrate;
        attr.rc.dst_frame_rate = rate;
        break;
    // Fixed-QP modes have no bit rate to change; their attributes are written back as read, the
    // new frame rate not included.
    default:
        break;
    }
    ret = HI_MPI_VENC_SetChnAttr(chn, &attr);
    if (ret != 0) {
        MEDIA_PRT_AS("ReSetEncChnAttr", "HI_MPI_VENC_SetChnAttr err 0x%x\n", ret);
        return -1;
    }
    return 0;
}
