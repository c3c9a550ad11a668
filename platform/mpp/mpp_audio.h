// The audio side of the software media platform: audio input devices (AI) that
// capture a synthetic tone per device channel, and PCM encoder channels (AENC)
// bound to them, each with a descriptor that select() reports readable while a
// frame waits. Time comes from the platform clock (platform/mpp/mpp_clock.h).
#pragma once

#include "platform/mpp/hi_comm.h"

#include <cstdint>

typedef int32_t AUDIO_DEV;
typedef int32_t AI_CHN;
typedef int32_t AENC_CHN;

enum : int32_t {
    AUDIO_BIT_WIDTH_16 = 1,
    AIO_MODE_I2S_MASTER = 0,
    AIO_MODE_I2S_SLAVE = 1,
    AUDIO_SOUND_MODE_MONO = 0,
    PT_LPCM = 23,
};

// Error codes of the audio operations.
constexpr HI_S32 HI_ERR_AI_INVALID_DEVID = mpp_error(HI_ID_AI, MPP_EN_INVALID_DEVID);
constexpr HI_S32 HI_ERR_AI_INVALID_CHNID = mpp_error(HI_ID_AI, MPP_EN_INVALID_CHNID);
constexpr HI_S32 HI_ERR_AI_ILLEGAL_PARAM = mpp_error(HI_ID_AI, MPP_EN_ILLEGAL_PARAM);
constexpr HI_S32 HI_ERR_AI_NULL_PTR = mpp_error(HI_ID_AI, MPP_EN_NULL_PTR);
constexpr HI_S32 HI_ERR_AI_NOT_CONFIG = mpp_error(HI_ID_AI, MPP_EN_NOT_CONFIG);
constexpr HI_S32 HI_ERR_AI_NOT_PERM = mpp_error(HI_ID_AI, MPP_EN_NOT_PERM);
constexpr HI_S32 HI_ERR_AI_NOT_ENABLED = mpp_error(HI_ID_AI, MPP_EN_SYS_NOTREADY);
constexpr HI_S32 HI_ERR_AENC_INVALID_CHNID = mpp_error(HI_ID_AENC, MPP_EN_INVALID_CHNID);
constexpr HI_S32 HI_ERR_AENC_ILLEGAL_PARAM = mpp_error(HI_ID_AENC, MPP_EN_ILLEGAL_PARAM);
constexpr HI_S32 HI_ERR_AENC_EXIST = mpp_error(HI_ID_AENC, MPP_EN_EXIST);
constexpr HI_S32 HI_ERR_AENC_UNEXIST = mpp_error(HI_ID_AENC, MPP_EN_UNEXIST);
constexpr HI_S32 HI_ERR_AENC_NULL_PTR = mpp_error(HI_ID_AENC, MPP_EN_NULL_PTR);
constexpr HI_S32 HI_ERR_AENC_NOT_PERM = mpp_error(HI_ID_AENC, MPP_EN_NOT_PERM);
constexpr HI_S32 HI_ERR_AENC_BUF_EMPTY = mpp_error(HI_ID_AENC, MPP_EN_BUF_EMPTY);

constexpr int AI_DEV_COUNT = 3;
constexpr int AI_CHN_COUNT = 8;
constexpr int AENC_CHN_COUNT = 32;

// Public attributes of an audio input device.
struct AIO_ATTR_S {
    uint32_t enSamplerate = 48000;
    int32_t enBitwidth = AUDIO_BIT_WIDTH_16;
    int32_t enWorkmode = AIO_MODE_I2S_SLAVE;
    int32_t enSoundmode = AUDIO_SOUND_MODE_MONO;
    uint32_t u32EXFlag = 1;
    uint32_t u32FrmNum = 30;
    uint32_t u32PtNumPerFrm = 1024;
    uint32_t u32ChnCnt = 2;
    uint32_t u32ClkChnCnt = 0;
    uint32_t u32ClkSel = 0;
};

// Voice-quality processing attributes (recorded only).
struct AI_VQE_CONFIG_S {
    int32_t s32WorkSampleRate = 0;
    int32_t s32FrameSample = 0;
    uint32_t u32OpenMask = 0;
};

struct AENC_CHN_ATTR_S {
    int32_t enType = PT_LPCM;
    uint32_t u32PtNumPerFrm = 1024;
    uint32_t u32BufSize = 30;
};

// One captured frame: 16-bit mono samples of one device channel.
struct AUDIO_STREAM_S {
    uint8_t* pStream = nullptr;
    uint32_t u32Len = 0;
    uint64_t u64TimeStamp = 0;
    uint32_t u32Seq = 0;
};

int32_t HI_MPI_AI_SetPubAttr(AUDIO_DEV dev, const AIO_ATTR_S* attr);
int32_t HI_MPI_AI_GetPubAttr(AUDIO_DEV dev, AIO_ATTR_S* attr);
int32_t HI_MPI_AI_Enable(AUDIO_DEV dev);
int32_t HI_MPI_AI_Disable(AUDIO_DEV dev);
int32_t HI_MPI_AI_EnableChn(AUDIO_DEV dev, AI_CHN chn);
int32_t HI_MPI_AI_DisableChn(AUDIO_DEV dev, AI_CHN chn);
int32_t HI_MPI_AI_EnableReSmp(AUDIO_DEV dev, AI_CHN chn, uint32_t out_rate);
int32_t HI_MPI_AI_DisableReSmp(AUDIO_DEV dev, AI_CHN chn);
int32_t HI_MPI_AI_SetVqeAttr(AUDIO_DEV dev, AI_CHN chn, AUDIO_DEV ao_dev, int32_t ao_chn,
                             const AI_VQE_CONFIG_S* config);
int32_t HI_MPI_AI_EnableVqe(AUDIO_DEV dev, AI_CHN chn);
int32_t HI_MPI_AI_DisableVqe(AUDIO_DEV dev, AI_CHN chn);

int32_t HI_MPI_AENC_CreateChn(AENC_CHN chn, const AENC_CHN_ATTR_S* attr);
int32_t HI_MPI_AENC_DestroyChn(AENC_CHN chn);
// A descriptor that poll()/select() report readable while a frame waits; -1 (an
// error code) for a channel that does not exist.
int32_t HI_MPI_AENC_GetFd(AENC_CHN chn);
// block 0 never waits; otherwise waits up to the frame period for a frame.
int32_t HI_MPI_AENC_GetStream(AENC_CHN chn, AUDIO_STREAM_S* stream, int32_t block);
int32_t HI_MPI_AENC_ReleaseStream(AENC_CHN chn, const AUDIO_STREAM_S* stream);

// The bind of an AI source {HI_ID_AI, device, channel} to an AENC destination
// {HI_ID_AENC, 0, channel}: the audio side keeps its own bindings (the bind and
// unbind wrappers of the capture set-up call these).
int32_t mpp_audio_bind(const mpp_chn* src, const mpp_chn* dst);
int32_t mpp_audio_unbind(const mpp_chn* src, const mpp_chn* dst);

// ---- control interface for tests and the simulated unit ----

// The tone each device channel captures: a sine of this frequency.
double mpp_audio_tone_hz(AUDIO_DEV dev, AI_CHN chn);
constexpr int mpp_audio_tone_amplitude = 8000;
// Switches a device's input signal: without it, frames keep coming, silent.
void mpp_audio_set_input(AUDIO_DEV dev, bool on);

enum class mpp_audio_op {
    ai_set_pub_attr, ai_enable, ai_enable_chn, ai_enable_resmp, ai_set_vqe_attr, ai_enable_vqe,
    ai_disable, ai_disable_chn, aenc_create_chn, aenc_destroy_chn, aenc_get_fd, aenc_get_stream,
    bind, unbind, count
};
// The next call of `op` fails with `code`.
void mpp_audio_inject_failure(mpp_audio_op op, int32_t code);

// Read-back.
bool mpp_audio_dev_enabled(AUDIO_DEV dev);
bool mpp_audio_chn_enabled(AUDIO_DEV dev, AI_CHN chn);
uint32_t mpp_audio_resample_rate(AUDIO_DEV dev, AI_CHN chn);
bool mpp_audio_aenc_exists(AENC_CHN chn);
bool mpp_audio_aenc_attr(AENC_CHN chn, AENC_CHN_ATTR_S* attr);
// The device channel bound to a PCM channel; false when unbound.
bool mpp_audio_binding(AENC_CHN chn, AUDIO_DEV* dev, AI_CHN* ai_chn);
// Produces every frame due by the clock's current reading (the background ticker
// does this in real time; tests stepping a manual clock may call it themselves).
void mpp_audio_poll();
// Disables everything: for test fixtures.
void mpp_audio_reset();
