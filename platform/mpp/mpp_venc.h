// Video encoder (VENC) operations of the software media platform: channels that
// encode the pictures of the processing channel bound to them (H.264 and H.265
// through libx264/libx265, JPEG and MJPEG through FFmpeg's mjpeg encoder), cut
// each frame into packs (one unit each, 4-byte start codes, 64-bit microsecond
// time stamps) and queue it; GetFd gives a descriptor readable while a frame waits.
#pragma once

#include "platform/mpp/hi_comm.h"

constexpr int VENC_CHN_COUNT = 16;

struct venc_attr {
    int32_t type = PT_H264;
    uint32_t max_width = 0;
    uint32_t max_height = 0;
    uint32_t buf_size = 0;
    uint32_t profile = 0; // H.264: 0 baseline, 1 main, 2 high
    bool by_frame = true;
    uint32_t pic_width = 0;
    uint32_t pic_height = 0;
    bool support_dcf = false;
};

// Rate-control modes.
enum venc_rc_mode : int32_t {
    VENC_RC_MODE_H264CBR = 1,
    VENC_RC_MODE_H264ABR = 2, // average bitrate: no channel of the unit's is created with it
    VENC_RC_MODE_H264VBR = 3,
    VENC_RC_MODE_H264FIXQP = 5,
    VENC_RC_MODE_MJPEGCBR = 6,
    VENC_RC_MODE_MJPEGVBR = 7,
    VENC_RC_MODE_MJPEGFIXQP = 9,
    VENC_RC_MODE_H265CBR = 10,
    VENC_RC_MODE_H265VBR = 11,
    VENC_RC_MODE_H265FIXQP = 12,
};

// The fields each mode uses: CBR {gop, stat_time, src/dst rate, bit_rate,
// flux_level}; VBR {gop, stat_time, src/dst rate, max_bit_rate, and for MJPEG the
// quality limits}; fixed QP {gop, src/dst rate, i_qp, p_qp} or for MJPEG {src/dst
// rate, qfactor}. JPEG channels have no rate control (mode 0).
struct venc_rc_attr {
    int32_t mode = 0;
    uint32_t gop = 0;
    uint32_t stat_time = 1;
    uint32_t src_frame_rate = 0;
    uint32_t dst_frame_rate = 0;
    uint32_t bit_rate = 0;
    uint32_t max_bit_rate = 0;
    uint32_t flux_level = 0;
    uint32_t i_qp = 0;
    uint32_t p_qp = 0;
    uint32_t qfactor = 0;
    uint32_t max_qfactor = 0;
    uint32_t min_qfactor = 0;
};

struct venc_chn_attr {
    venc_attr attr;
    venc_rc_attr rc;
};

struct venc_rc_param {
    uint32_t row_qp_delta = 0;
    uint32_t max_qp = 51;
    uint32_t min_qp = 0;
    uint32_t max_i_qp = 51;
    uint32_t min_i_qp = 0;
    uint32_t max_start_qp = 51;
    int32_t chg_pos = 0;
    uint32_t max_qfactor = 99;
    uint32_t min_qfactor = 1;
};

struct venc_h264_vui {
    bool aspect_ratio_info_present = false;
    uint32_t aspect_ratio_idc = 0;
    uint32_t sar_width = 0;
    uint32_t sar_height = 0;
    bool timing_info_present = false;
    bool fixed_frame_rate = false;
    uint32_t num_units_in_tick = 0;
    uint32_t time_scale = 0;
    bool video_signal_type_present = false;
    bool video_full_range = false;
};

struct venc_h264_poc {
    uint32_t poc_type = 0;
};

struct venc_h264_slice_split {
    bool split_enable = false;
    uint32_t split_mode = 0; // 0: by size in bytes
    uint32_t slice_size = 0;
};

struct venc_super_frame_cfg {
    int32_t mode = 0; // 0 none, 1 discard, 2 re-encode
    uint32_t i_bits_thr = 0;
    uint32_t p_bits_thr = 0;
};

struct venc_chn_stat {
    uint32_t left_pics = 0;
    uint32_t left_stream_bytes = 0;
    uint32_t left_stream_frames = 0;
    uint32_t cur_packs = 0;
};

struct venc_pack {
    uint8_t* addr = nullptr;
    uint32_t len = 0;
    uint32_t offset = 0;
    uint64_t pts = 0;
    int32_t data_type = 0; // the unit type (H.264: 7 SPS, 8 PPS, 6 SEI, 5 IDR, 1 slice)
    bool frame_end = false;
};

struct venc_stream {
    venc_pack* packs = nullptr;
    uint32_t pack_count = 0; // in: room of packs; out: packs filled
    uint32_t seq = 0;
};

HI_S32 HI_MPI_VENC_CreateChn(int32_t chn, const venc_chn_attr* attr);
HI_S32 HI_MPI_VENC_DestroyChn(int32_t chn);
HI_S32 HI_MPI_VENC_StartRecvPic(int32_t chn);
HI_S32 HI_MPI_VENC_StopRecvPic(int32_t chn);
// A descriptor that poll() reports readable while a frame waits; an error code
// (negative) for a channel that does not exist.
HI_S32 HI_MPI_VENC_GetFd(int32_t chn);
HI_S32 HI_MPI_VENC_Query(int32_t chn, venc_chn_stat* stat);
// wait_ms: -1 blocks, 0 never waits, n waits up to n ms. Each success must be
// followed by HI_MPI_VENC_ReleaseStream with the same stream.
HI_S32 HI_MPI_VENC_GetStream(int32_t chn, venc_stream* stream, int32_t wait_ms);
HI_S32 HI_MPI_VENC_ReleaseStream(int32_t chn, const venc_stream* stream);
HI_S32 HI_MPI_VENC_GetChnAttr(int32_t chn, venc_chn_attr* attr);
// On a channel that exists only the rates and bitrates may change; the encoder
// takes them at its next picture, starting with a key frame.
HI_S32 HI_MPI_VENC_SetChnAttr(int32_t chn, const venc_chn_attr* attr);
HI_S32 HI_MPI_VENC_GetRcParam(int32_t chn, venc_rc_param* param);
HI_S32 HI_MPI_VENC_SetRcParam(int32_t chn, const venc_rc_param* param);
HI_S32 HI_MPI_VENC_GetH264Vui(int32_t chn, venc_h264_vui* vui);
HI_S32 HI_MPI_VENC_SetH264Vui(int32_t chn, const venc_h264_vui* vui);
HI_S32 HI_MPI_VENC_GetH264Poc(int32_t chn, venc_h264_poc* poc);
HI_S32 HI_MPI_VENC_SetH264Poc(int32_t chn, const venc_h264_poc* poc);
HI_S32 HI_MPI_VENC_GetH264SliceSplit(int32_t chn, venc_h264_slice_split* split);
HI_S32 HI_MPI_VENC_SetH264SliceSplit(int32_t chn, const venc_h264_slice_split* split);
HI_S32 HI_MPI_VENC_GetSuperFrameCfg(int32_t chn, venc_super_frame_cfg* cfg);
HI_S32 HI_MPI_VENC_SetSuperFrameCfg(int32_t chn, const venc_super_frame_cfg* cfg);

// ---- read-back for tests ----
bool mpp_venc_exists(int32_t chn);
bool mpp_venc_receiving(int32_t chn);
// Frames encoded and frames dropped (rate conversion or a full queue) so far.
bool mpp_venc_counters(int32_t chn, uint64_t* encoded, uint64_t* dropped_full);
