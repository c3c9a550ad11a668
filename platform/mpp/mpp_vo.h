// Video output (VO) operations of the software media platform: display devices,
// video layers, display channels and write-back units. No display exists on a PC:
// the operations keep the attributes and switches they are given, so that callers
// can be checked, and show nothing.
#pragma once

#include "platform/mpp/hi_comm.h"

#include <string>

constexpr int VO_DEV_COUNT = 8;
constexpr int VO_LAYER_COUNT = 8;
constexpr int VO_CHN_COUNT = 64;
constexpr int VO_WBC_COUNT = 2;

struct vo_pub_attr {
    uint32_t bg_color = 0;
    int32_t intf_type = 0;
    int32_t intf_sync = 0;
};

struct vo_video_layer_attr {
    mpp_rect disp_rect;
    mpp_size image_size;
    uint32_t disp_frame_rate = 0;
    int32_t pixel_format = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
};

struct vo_chn_attr {
    uint32_t priority = 0;
    mpp_rect rect;
    bool deflicker = false;
};

struct vo_wbc_attr {
    mpp_size target_size;
    int32_t pixel_format = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    uint32_t frame_rate = 0;
};

struct vo_wbc_source {
    int32_t source_type = 0; // 0: a device, 1: a video layer
    uint32_t source_id = 0;
};

// Names the memory zone of an object's buffers.
HI_S32 HI_MPI_SYS_SetMemConf(const mpp_chn* chn, const char* mmz_name);

HI_S32 HI_MPI_VO_SetPubAttr(int32_t dev, const vo_pub_attr* attr);
// Needs the device's public attributes.
HI_S32 HI_MPI_VO_Enable(int32_t dev);
HI_S32 HI_MPI_VO_Disable(int32_t dev);
HI_S32 HI_MPI_VO_SetVideoLayerAttr(int32_t layer, const vo_video_layer_attr* attr);
// Unexisting-object error for a layer whose attributes were never set.
HI_S32 HI_MPI_VO_GetVideoLayerAttr(int32_t layer, vo_video_layer_attr* attr);
HI_S32 HI_MPI_VO_EnableVideoLayer(int32_t layer);
HI_S32 HI_MPI_VO_DisableVideoLayer(int32_t layer);
// Needs the layer's attributes; the rectangle must lie inside its image.
HI_S32 HI_MPI_VO_SetChnAttr(int32_t layer, int32_t chn, const vo_chn_attr* attr);
HI_S32 HI_MPI_VO_EnableChn(int32_t layer, int32_t chn);
HI_S32 HI_MPI_VO_DisableChn(int32_t layer, int32_t chn);
HI_S32 HI_MPI_VO_SetWbcAttr(int32_t wbc, const vo_wbc_attr* attr);
HI_S32 HI_MPI_VO_EnableWbc(int32_t wbc);
HI_S32 HI_MPI_VO_DisableWbc(int32_t wbc);
HI_S32 HI_MPI_VO_SetWbcSource(int32_t wbc, const vo_wbc_source* source);

// ---- read-back for tests ----
bool mpp_vo_dev_enabled(int32_t dev);
bool mpp_vo_layer_enabled(int32_t layer);
// False when the channel's attributes were never set.
bool mpp_vo_chn_state(int32_t layer, int32_t chn, vo_chn_attr* attr, bool* enabled);
bool mpp_vo_wbc_enabled(int32_t wbc);
// The memory zone named for the object ("" when none).
std::string mpp_sys_mem_conf(const mpp_chn& chn);
