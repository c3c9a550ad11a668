// Types, module numbers and error codes shared by every family of the software
// media platform (system, buffers, capture, processing, encoders, regions, audio).
// Every operation returns 0 or a 32-bit error code built by mpp_error().
#pragma once

#include <cstdint>

typedef int32_t HI_S32;
typedef uint32_t HI_U32;
typedef uint64_t HI_U64;

constexpr HI_S32 HI_SUCCESS = 0;
constexpr HI_S32 HI_FAILURE = -1;

// Module numbers, as used in bindings and error codes.
enum mpp_module : int32_t {
    HI_ID_VB = 1,
    HI_ID_SYS = 2,
    HI_ID_RGN = 3,
    HI_ID_VPSS = 7,
    HI_ID_VENC = 8,
    HI_ID_VO = 15,
    HI_ID_VI = 16,
    HI_ID_AI = 21,
    HI_ID_AENC = 23,
};

// Error numbers inside a module's error code.
enum mpp_errno : int32_t {
    MPP_EN_INVALID_DEVID = 1,
    MPP_EN_INVALID_CHNID = 2,
    MPP_EN_ILLEGAL_PARAM = 3,
    MPP_EN_EXIST = 4,
    MPP_EN_UNEXIST = 5,
    MPP_EN_NULL_PTR = 6,
    MPP_EN_NOT_CONFIG = 7,
    MPP_EN_NOT_SUPPORT = 8,
    MPP_EN_NOT_PERM = 9,
    MPP_EN_NOMEM = 12,
    MPP_EN_NOBUF = 13,
    MPP_EN_BUF_EMPTY = 14,
    MPP_EN_BUF_FULL = 15,
    MPP_EN_SYS_NOTREADY = 16,
    MPP_EN_BUSY = 18,
};

// 0xA0 | module | level "error" | number: 0xA0088008 is the encoder's "not supported".
constexpr HI_S32 mpp_error(int32_t module, int32_t number)
{
    return HI_S32(0xA0000000u | (uint32_t(module) << 16) | (4u << 13) | uint32_t(number));
}

// Pixel formats the callers name.
enum mpp_pixel_format : int32_t {
    PIXEL_FORMAT_ARGB_8888 = 10,
    PIXEL_FORMAT_YUV_SEMIPLANAR_422 = 22,
    PIXEL_FORMAT_YUV_SEMIPLANAR_420 = 23,
};

// Video payload types of the encoders.
enum mpp_payload : int32_t {
    PT_JPEG = 26,
    PT_H264 = 96,
    PT_H265 = 265,
    PT_MJPEG = 1002,
};

// One object of a module: {module, device or group, channel}.
struct mpp_chn {
    int32_t mod_id = 0;
    int32_t dev_id = 0;
    int32_t chn_id = 0;
};

struct mpp_size {
    uint32_t width = 0;
    uint32_t height = 0;
};

struct mpp_rect {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct mpp_point {
    int32_t x = 0;
    int32_t y = 0;
};

// A picture in buffer memory, as the user-picture operation takes it.
struct mpp_video_frame {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t field = 4; // 4: a whole frame
    int32_t pixel_format = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    uint32_t phys_addr[3] = {0, 0, 0};
    void* vir_addr[3] = {nullptr, nullptr, nullptr};
    uint32_t stride[3] = {0, 0, 0};
    uint32_t pool_id = 0;
};
