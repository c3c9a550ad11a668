// Video processing (VPSS) operations of the software media platform: a group takes
// the picture of the capture channel bound to it, crops it, and each enabled
// channel scales it (user mode) for the encoder bound to that channel.
#pragma once

#include "platform/mpp/hi_comm.h"

// Group numbers run from 0 to 7 and channel numbers from 0 to 3 within each group.
constexpr int VPSS_GRP_COUNT = 8;
constexpr int VPSS_CHN_COUNT = 4;

// The default sizes of 0 are below the 64 that HI_MPI_VPSS_CreateGrp demands, so a caller must
// fill in both. They later bound the crop's width and height.
struct vpss_grp_attr {
    uint32_t max_width = 0;
    uint32_t max_height = 0;
    int32_t pixel_format = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    bool ie_en = false;
    bool dci_en = false;
    bool nr_en = false;
    bool hist_en = false;
    bool es_en = false;
    int32_t die_mode = 0;
};

// HI_MPI_VPSS_SetGrpParam replaces the whole record. To change one value, read the record, edit it
// and write it back, or the other fields fall to whatever the new record holds.
struct vpss_grp_param {
    uint32_t contrast = 8;
    uint32_t ie_strength = 0;
    uint32_t sf_strength = 0;
    uint32_t tf_strength = 0;
    uint32_t cf_strength = 0;
    uint32_t ctf_strength = 0;
    uint32_t cvbs_strength = 0;
};

enum vpss_crop_coord : int32_t { VPSS_CROP_RATIO_COOR = 0, VPSS_CROP_ABS_COOR = 1 };

// The default is no crop, and setting it turns an earlier crop off.
struct vpss_crop_info {
    bool enable = false;
    int32_t coord_mode = VPSS_CROP_ABS_COOR;
    mpp_rect crop_rect;
};

struct vpss_border {
    bool enable = false;
    uint32_t top = 0, bottom = 0, left = 0, right = 0;
    uint32_t color = 0;
};

struct vpss_chn_attr {
    bool sp_en = false;
    bool frame_en = false;
    vpss_border border;
    int32_t src_frame_rate = -1;
    int32_t dst_frame_rate = -1;
};

enum vpss_chn_mode_kind : int32_t { VPSS_CHN_MODE_AUTO = 0, VPSS_CHN_MODE_USER = 1 };

// Width and height count only in user mode, where each must lie in 32..4096. The default automatic
// mode is accepted with both at 0.
struct vpss_chn_mode {
    int32_t mode = VPSS_CHN_MODE_AUTO;
    uint32_t width = 0;
    uint32_t height = 0;
    bool double_frame = false;
    int32_t src_frame_rate = -1;
    int32_t dst_frame_rate = -1;
    int32_t pixel_format = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    int32_t compress_mode = 0;
};

HI_S32 HI_MPI_VPSS_CreateGrp(int32_t grp, const vpss_grp_attr* attr);
// Needs a stopped group; its channels' settings are lost with it.
HI_S32 HI_MPI_VPSS_DestroyGrp(int32_t grp);
HI_S32 HI_MPI_VPSS_StartGrp(int32_t grp);
HI_S32 HI_MPI_VPSS_StopGrp(int32_t grp);
HI_S32 HI_MPI_VPSS_GetGrpParam(int32_t grp, vpss_grp_param* param);
HI_S32 HI_MPI_VPSS_SetGrpParam(int32_t grp, const vpss_grp_param* param);
// Needs a created group, because the crop's size is checked against that group's maximum.
HI_S32 HI_MPI_VPSS_SetGrpCrop(int32_t grp, const vpss_crop_info* crop);
HI_S32 HI_MPI_VPSS_GetGrpCrop(int32_t grp, vpss_crop_info* crop);
HI_S32 HI_MPI_VPSS_SetChnAttr(int32_t grp, int32_t chn, const vpss_chn_attr* attr);
HI_S32 HI_MPI_VPSS_EnableChn(int32_t grp, int32_t chn);
HI_S32 HI_MPI_VPSS_DisableChn(int32_t grp, int32_t chn);
HI_S32 HI_MPI_VPSS_GetChnMode(int32_t grp, int32_t chn, vpss_chn_mode* mode);
HI_S32 HI_MPI_VPSS_SetChnMode(int32_t grp, int32_t chn, const vpss_chn_mode* mode);

// ---- read-back for tests ----
bool mpp_vpss_grp_state(int32_t grp, bool* created, bool* started, vpss_grp_param* param);
// Either output pointer may be null when the caller does not want that value.
bool mpp_vpss_chn_state(int32_t grp, int32_t chn, bool* enabled, vpss_chn_attr* attr);
