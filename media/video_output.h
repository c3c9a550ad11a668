// Wrappers over the media platform's video-output operations for a local monitor:
// display device, video layer, display channel, write-back, and the bindings that
// feed a display channel from capture or video processing. Each reports a failed
// platform call as "[wrapper]-line: failed with <code>!".
#pragma once

#include "platform/mpp/mpp_vo.h"

#include <cstdint>

// Picture size and frame rate of an interface timing code; -1 for an unknown code.
int HI35XXX_COMM_VO_GetWH(int32_t intf_sync, uint32_t* width, uint32_t* height, uint32_t* frame_rate);
int HI35XXX_COMM_VO_MemConfig(int32_t dev, const char* mmz_name);
int HI35XXX_COMM_VO_StartDev(int32_t dev, const vo_pub_attr* attr);
int HI35XXX_COMM_VO_StopDev(int32_t dev);
int HI35XXX_COMM_VO_StartLayer(int32_t layer, const vo_video_layer_attr* attr);
int HI35XXX_COMM_VO_StopLayer(int32_t layer);
// Display channel 0 of the layer over the layer's whole image (even sizes).
int HI35XXX_COMM_VO_StartChn(int32_t layer);
int HI35XXX_COMM_VO_StopChn(int32_t layer);
int HI35XXX_COMM_VO_StartWbc(int32_t wbc, const vo_wbc_attr* attr);
int HI35XXX_COMM_VO_StopWbc(int32_t wbc);
int HI35XXX_COMM_WBC_BindVo(int32_t wbc, const vo_wbc_source* source);
int HI35XXX_COMM_Vpss_BindVpss(int32_t dst_grp, int32_t dst_chn, int32_t src_grp, int32_t src_chn);
int HI35XXX_COMM_VO_BindVpss(int32_t layer, int32_t vo_chn, int32_t vpss_grp, int32_t vpss_chn);
int HI35XXX_COMM_VO_UnBindVpss(int32_t layer, int32_t vo_chn, int32_t vpss_grp, int32_t vpss_chn);

// Silent bindings: they return the platform's code.
int vo_bind_vo_chn(int32_t dev, int32_t layer, int32_t vo_chn);
int vo_unbind_vo_chn(int32_t layer, int32_t vo_chn);
int vo_bind_vi_chn(int32_t layer, int32_t vo_chn, int32_t vi_chn);
int vo_unbind_vi_chn(int32_t layer, int32_t vo_chn);
