// Video capture (VI) operations of the software media platform: capture devices,
// capture channels bound to them, rotation, the user picture that replaces the
// captured one, and the channel's frame counters. Devices 2p and 2p + 1 receive
// the board's input port p (see mpp_control.h).
#pragma once

#include "platform/mpp/hi_comm.h"

constexpr int VI_DEV_COUNT = 8;
constexpr int VI_CHN_COUNT = 32;

struct vi_dev_attr {
    int32_t intf_mode = 0;
    int32_t work_mode = 0;
    uint32_t comp_mask[2] = {0, 0};
    int32_t clk_edge = 0;
    int32_t ad_chn_id[4] = {-1, -1, -1, -1};
    int32_t data_seq = 0;
    int32_t vsync = 0;
    int32_t other_sync = 0; // the remaining sync and blanking fields
    uint32_t active_width = 0;
    uint32_t active_height = 0;
    int32_t data_path = 0;
    int32_t input_data_type = 0;
    int32_t data_reverse = 0;
};

enum vi_capsel : int32_t { VI_CAPSEL_TOP = 0, VI_CAPSEL_BOTTOM = 1, VI_CAPSEL_BOTH = 2 };
enum vi_scan_mode : int32_t { VI_SCAN_INTERLACED = 0, VI_SCAN_PROGRESSIVE = 1 };

struct vi_chn_attr {
    mpp_rect cap_rect;
    mpp_size dest_size;
    int32_t cap_sel = VI_CAPSEL_BOTH;
    int32_t scan_mode = VI_SCAN_PROGRESSIVE;
    int32_t pixel_format = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    bool mirror = false;
    bool flip = false;
    int32_t src_frame_rate = -1;
    int32_t dst_frame_rate = -1;
};

struct vi_chn_bind {
    int32_t dev = 0;
    int32_t way = 0;
};

enum vi_user_pic_mode : int32_t { VI_USERPIC_MODE_PIC = 0, VI_USERPIC_MODE_BGC = 1 };

struct vi_user_pic {
    int32_t mode = VI_USERPIC_MODE_PIC;
    bool pub = false;
    mpp_video_frame frame; // picture mode: a semi-planar 4:2:0 frame in a buffer block
    uint32_t bg_color = 0; // background-colour mode: 0xRRGGBB
};

struct vi_chn_stat {
    bool enable = false;
    uint32_t int_cnt = 0;
    uint32_t frame_rate = 0;
    uint32_t lost_int = 0;
    uint32_t vb_fail = 0;
    uint32_t pic_width = 0;
    uint32_t pic_height = 0;
};

HI_S32 HI_MPI_VI_SetDevAttr(int32_t dev, const vi_dev_attr* attr);
HI_S32 HI_MPI_VI_EnableDev(int32_t dev);
HI_S32 HI_MPI_VI_DisableDev(int32_t dev);
HI_S32 HI_MPI_VI_BindChn(int32_t chn, const vi_chn_bind* bind);
HI_S32 HI_MPI_VI_UnBindChn(int32_t chn);
HI_S32 HI_MPI_VI_SetChnAttr(int32_t chn, const vi_chn_attr* attr);
HI_S32 HI_MPI_VI_EnableChn(int32_t chn);
HI_S32 HI_MPI_VI_DisableChn(int32_t chn);
// 0 none, 1 90 degrees, 2 180 degrees, 3 270 degrees (clockwise).
HI_S32 HI_MPI_VI_SetRotate(int32_t chn, int32_t rotate);
// Takes a copy of the picture (or the colour) during the call.
HI_S32 HI_MPI_VI_SetUserPic(int32_t chn, const vi_user_pic* pic);
HI_S32 HI_MPI_VI_EnableUserPic(int32_t chn);
HI_S32 HI_MPI_VI_DisableUserPic(int32_t chn);
// int_cnt counts captured frames and advances only while the input has a signal.
HI_S32 HI_MPI_VI_Query(int32_t chn, vi_chn_stat* stat);

// ---- read-back for tests ----
bool mpp_vi_dev_attr(int32_t dev, vi_dev_attr* attr, bool* enabled);
bool mpp_vi_chn_attr(int32_t chn, vi_chn_attr* attr, int32_t* rotate, bool* enabled, int32_t* bound_dev);
// Whether the channel's user picture is enabled, and the mode last set.
bool mpp_vi_user_pic_state(int32_t chn, bool* enabled, vi_user_pic* pic);
