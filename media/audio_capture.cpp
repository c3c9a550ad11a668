/*
 * Opens and closes audio input devices and the PCM channels bound to them, for either board
 * variant. StartAi and StopAi turn a group into a device through device_of; StartAenc and StopAenc
 * find the PCM channels and their sources through plain_range or fpga_source. The HI35XXX helpers
 * further down make the platform calls in the order these need. Starting and stopping each work
 * out device and channel numbers anew, so the board variant must not change in between. Only the
 * resampling choice is remembered, in group_resample.
 */
#include "media/audio_capture.h"

#include "core/media_words.h"
#include "core/settings.h"
#include "platform/mpp/mpp_audio.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

// A negative value means that the flag file decides; 0 or 1 overrides it.
std::atomic<int> forced_board{-1};
// Whether StartAi enabled resampling on the group's device, for StopAi.
std::atomic<int> group_resample[4];

// Device, channel count and work mode of a group's audio input; false for a
// group served by another group's device.
struct ai_device_choice {
    int dev;
    int channels;
    int work_mode;
};

// Leaves *d untouched when it returns false, so callers test the result before they use the
// device.
bool device_of(int group, bool fpga, ai_device_choice* d)
{
    if (fpga) {
        if (group == 0)
            *d = {2, 8, AIO_MODE_I2S_SLAVE};
        else if (group == 1)
            *d = {0, 8, AIO_MODE_I2S_SLAVE};
        else
            return false;
        return true;
    }
    if (group == 0) {
        *d = {2, 8, AIO_MODE_I2S_SLAVE};
        return true;
    }
    // Group 1 falls through to false here: its PCM channels 2 and 3 are fed by group 0's device.
    // Group 3 with aenc_input 1 gives device 0, two channels, I2S master.
    if (group == 2 || group == 3) {
        const int mode = g_group_config[group].aenc_input == 1 ? AIO_MODE_I2S_MASTER : AIO_MODE_I2S_SLAVE;
        *d = {group == 2 ? 1 : 0, 2, mode};
        return true;
    }
    return false;
}

// The plain board's PCM channels of a group and the device channel of the first.
struct pcm_range {
    int first_pcm;
    int count;
    int dev;
    int first_dev_channel;
};

// Group 0 covers four PCM channels, its own two and those of group 1. The offset is the same on
// both sides: PCM channel 3 is the fourth of the range and comes from device 2, channel 4 + 3 = 7.
bool plain_range(int group, pcm_range* r)
{
    switch (group) {
    case 0: *r = {0, 4, 2, 4}; return true;
    case 2: *r = {4, 2, 1, 0}; return true;
    case 3: *r = {6, 2, 0, 0}; return true;
    default: return false;
    }
}

// FPGA board: PCM channel k comes from device 2 channel k when its group's
// source is 0, else from device 0 channel 4 + k.
void fpga_source(int k, int* dev, int* chn)
{
    // Two PCM channels belong to a group, so k / 2 is the group whose source counts. For k = 3
    // that is group 1: source 0 gives device 2 channel 3, another source gives device 0 channel 7.
    if (g_group_config[k / 2].aenc_input == 0) {
        *dev = 2;
        *chn = k;
    } else {
        *dev = 0;
        *chn = 4 + k;
    }
}

// Sets the capture block size, which need not equal the encoder's frame: MP3 takes 1152 samples
// but is captured in blocks of 1024, and the encoder's rings make up the difference.
unsigned samples_per_frame(unsigned codec) { return codec == audio_codec_opus ? 960 : 1024; }

// "[function]-line: " and the message (one line of the log, see media_log.h).
__attribute__((format(printf, 3, 4))) void report(const char* function, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Holding the stream lock across both prints keeps the prefix and its message together when
    // several threads log.
    flockfile(stdout);
    printf("[%s]-%d: ", function, line);
    vprintf(format, args);
    funlockfile(stdout);
    va_end(args);
}

} // namespace

bool audio_board_is_fpga()
{
    // Read once, so that the test and the result rest on the same value even if another thread
    // forces the board meanwhile.
    const int forced = forced_board.load();
    if (forced >= 0)
        return forced == 1;
    return access("/nodu/fpga_version_flag", F_OK) == 0;
}

void audio_board_force(int fpga) { forced_board = fpga; }

int StartAi(int group, unsigned input_rate, unsigned encoder_rate, unsigned codec)
{
    ai_device_choice d;
    // A group without a device of its own counts as success, since there is nothing to start for
    // it.
    if (group < 0 || group > 3 || !device_of(group, audio_board_is_fpga(), &d))
        return 0;
    AIO_ATTR_S attr;
    attr.enSamplerate = input_rate ? input_rate : 48000;
    attr.enBitwidth = AUDIO_BIT_WIDTH_16;
    attr.enWorkmode = d.work_mode;
    attr.enSoundmode = AUDIO_SOUND_MODE_MONO;
    attr.u32EXFlag = 1;
    attr.u32FrmNum = 30;
    attr.u32PtNumPerFrm = samples_per_frame(codec);
    attr.u32ChnCnt = uint32_t(d.channels);
    // Given explicitly, so the fallback of 16 in HI35XXX_COMM_AUDIO_StartAi does not apply to
    // these devices.
    attr.u32ClkChnCnt = uint32_t(d.channels);
    attr.u32ClkSel = 0;
    // Compared with the rate after the 48000 fallback: input 0 and encoder 48000 need no
    // resampling, input 0 and encoder 44100 do. An encoder rate of 0 means no conversion is asked
    // for.
    const int resample = encoder_rate != 0 && encoder_rate != attr.enSamplerate ? 1 : 0;
    printf("group:%d hdmi_audio_exist:%d %d\n", group, int(g_group_config[group].hdmi_audio_exist.load()),
           d.work_mode);
    int32_t r = HI35XXX_COMM_AUDIO_StartAi(d.dev, d.channels, &attr, encoder_rate, resample, nullptr);
    if (r != 0) {
        report("StartAi", __LINE__, "HI35XXX_COMM_AUDIO_StartAi(%d) failed with %#x\n", d.dev, unsigned(r));
        return -1;
    }
    // Stored only once the whole start has succeeded; a failed start leaves the earlier value.
    group_resample[group] = resample;
    return 0;
}

int StopAi(int group)
{
    ai_device_choice d;
    if (group < 0 || group > 3 || !device_of(group, audio_board_is_fpga(), &d))
        return 0;
    // Reading and clearing in one step means that a second StopAi without a new start no longer
    // asks for resampling to be disabled.
    const int resample = group_resample[group].exchange(0);
    return HI35XXX_COMM_AUDIO_StopAi(d.dev, d.channels, resample, 0);
}

int StartAenc(int group, const system_config& sys)
{
    if (audio_board_is_fpga())
        return StartAencFPGA(group);
    pcm_range range;
    if (!plain_range(group, &range))
        return 0;
    // Input group 0's codec sets the frame size of every group's PCM channels.
    const unsigned samples = samples_per_frame(g_group_config[0].aenc_codec);
    // Every PCM channel is created before the first is bound, because a binding names an existing
    // channel as its destination.
    for (int i = 0; i < range.count; ++i) {
        int32_t r = HI35XXX_COMM_AUDIO_StartAenc(range.first_pcm + i, samples, PT_LPCM);
        if (r != 0) {
            report("StartAenc", __LINE__, "HI35XXX_COMM_AUDIO_StartAenc failed with %#x\n", unsigned(r));
            return -1;
        }
    }
    // For group 2 this binds PCM channel 4 to device 1 channel 0, and PCM channel 5 to device 1
    // channel 1. A failure here returns the platform's code, whereas a failed creation returns -1.
    for (int i = 0; i < range.count; ++i) {
        int32_t r = HI35XXX_COMM_AUDIO_AencBindAi(range.dev, range.first_dev_channel + i, range.first_pcm + i);
        if (r != 0) {
            printf("HI35XXX_COMM_AUDIO_AencBindAi failed with %#x\n", unsigned(r));
            return r;
        }
    }
    return 0;
}

int StartAencFPGA(int group)
{
    // Group 0 sets up all eight PCM channels for this board, so the other groups have nothing to
    // do and report success.
    if (group != 0)
        return 0;
    for (int k = 0; k < 8; ++k) {
        int32_t r = HI35XXX_COMM_AUDIO_StartAenc(k, 1024, PT_LPCM);
        if (r != 0) {
            report("StartAencFPGA", __LINE__, "HI35XXX_COMM_AUDIO_StartAenc failed with %#x\n", unsigned(r));
            return -1;
        }
    }
    for (int k = 0; k < 8; ++k) {
        int dev, chn;
        fpga_source(k, &dev, &chn);
        int32_t r = HI35XXX_COMM_AUDIO_AencBindAi(dev, chn, k);
        if (r != 0) {
            printf("HI35XXX_COMM_AUDIO_AencBindAi failed with %#x\n", unsigned(r));
            return r;
        }
        printf("Ai(%d,%d) bind to AencChn:%d ok!\n", dev, k, k);
    }
    return 0;
}

int StopAenc(int group, const system_config& sys)
{
    if (audio_board_is_fpga())
        return StopAencFPGA(group);
    pcm_range range;
    if (!plain_range(group, &range))
        return 0;
    // Unbinding comes first, so that no device still delivers into a channel being destroyed.
    // Results are ignored, which lets the loops go through the whole range even after a start that
    // stopped halfway.
    for (int i = 0; i < range.count; ++i)
        HI35XXX_COMM_AUDIO_AencUnbindAi(range.dev, range.first_dev_channel + i, range.first_pcm + i);
    for (int i = 0; i < range.count; ++i)
        HI35XXX_COMM_AUDIO_StopAenc(range.first_pcm + i);
    return 0;
}

int StopAencFPGA(int group)
{
    if (group != 0)
        return 0;
    for (int k = 0; k < 8; ++k) {
        int dev, chn;
        // The source is looked up again from aenc_input, so that setting must still hold its value
        // from the start for the unbind to name the same pair.
        fpga_source(k, &dev, &chn);
        HI35XXX_COMM_AUDIO_AencUnbindAi(dev, chn, k);
    }
    for (int k = 0; k < 8; ++k)
        HI35XXX_COMM_AUDIO_StopAenc(k);
    return 0;
}

int32_t HI35XXX_COMM_AUDIO_StartAi(int dev, int channel_count, const AIO_ATTR_S* attr, unsigned out_rate,
                                   int resample, const AI_VQE_CONFIG_S* vqe)
{
    const char* name = "HI35XXX_COMM_AUDIO_StartAi";
    // Works on a copy, because the clock channel count may be filled in below and the caller's
    // attributes are const.
    AIO_ATTR_S a = *attr;
    if (a.u32ClkChnCnt == 0)
        a.u32ClkChnCnt = 16;
    // The order is fixed: attributes before the device is enabled, the device before its channels,
    // and a channel before its resampling or voice processing. The first failure ends the sequence
    // with the platform's code.
    int32_t r = HI_MPI_AI_SetPubAttr(dev, &a);
    if (r != 0) {
        printf("%s: HI_MPI_AI_SetPubAttr(%d) failed with %#x\n", name, dev, unsigned(r));
        return r;
    }
    if ((r = HI_MPI_AI_Enable(dev)) != 0) {
        printf("%s: HI_MPI_AI_Enable(%d) failed with %#x\n", name, dev, unsigned(r));
        return r;
    }
    for (int chn = 0; chn < channel_count; ++chn) {
        if ((r = HI_MPI_AI_EnableChn(dev, chn)) != 0) {
            printf("%s: HI_MPI_AI_EnableChn(%d,%d) failed with %#x\n", name, dev, chn, unsigned(r));
            return r;
        }
        if (resample == 1 && (r = HI_MPI_AI_EnableReSmp(dev, chn, out_rate)) != 0) {
            printf("%s: HI_MPI_AI_EnableReSmp(%d,%d) failed with %#x\n", name, dev, chn, unsigned(r));
            return r;
        }
        // A null configuration leaves voice processing off, as StartAi does.
        if (vqe) {
            if ((r = HI_MPI_AI_SetVqeAttr(dev, chn, 0, chn, vqe)) != 0) {
                printf("%s: HI_MPI_AI_SetVqeAttr(%d,%d) failed with %#x\n", name, dev, chn, unsigned(r));
                return r;
            }
            if ((r = HI_MPI_AI_EnableVqe(dev, chn)) != 0) {
                printf("%s: HI_MPI_AI_EnableVqe(%d,%d) failed with %#x\n", name, dev, chn, unsigned(r));
                return r;
            }
        }
    }
    return 0;
}

int32_t HI35XXX_COMM_AUDIO_StopAi(int dev, int channel_count, int resample, int vqe)
{
    int32_t r;
    for (int chn = 0; chn < channel_count; ++chn) {
        // The chain stops at the first call that fails, and r then holds its code. With resample
        // and vqe both 0 only the channel itself is disabled; otherwise its extras go first, the
        // reverse of the start.
        if ((resample && (r = HI_MPI_AI_DisableReSmp(dev, chn)) != 0) ||
            (vqe && (r = HI_MPI_AI_DisableVqe(dev, chn)) != 0) || (r = HI_MPI_AI_DisableChn(dev, chn)) != 0) {
            printf("[Func]:%s [Line]:%d [Info]:%s\n", "HI35XXX_COMM_AUDIO_StopAi", __LINE__, "failed");
            return r;
        }
    }
    // Reached only when every channel was disabled, since the device is the last to go.
    if ((r = HI_MPI_AI_Disable(dev)) != 0) {
        printf("[Func]:%s [Line]:%d [Info]:%s\n", "HI35XXX_COMM_AUDIO_StopAi", __LINE__, "failed");
        return r;
    }
    return 0;
}

int32_t HI35XXX_COMM_AUDIO_StartAenc(int channel, unsigned samples_per_frame, int payload_type)
{
    AENC_CHN_ATTR_S attr;
    attr.enType = payload_type;
    attr.u32PtNumPerFrm = samples_per_frame;
    attr.u32BufSize = 30;
    // The result is both printed and returned, so StartAenc can give up while StopAenc ignores the
    // matching result of the destroy.
    int32_t r = HI_MPI_AENC_CreateChn(channel, &attr);
    if (r != 0)
        printf("%s: HI_MPI_AENC_CreateChn(%d) failed with %#x!\n", "HI35XXX_COMM_AUDIO_StartAenc", channel,
               unsigned(r));
    return r;
}

int32_t HI35XXX_COMM_AUDIO_StopAenc(int channel)
{
    int32_t r = HI_MPI_AENC_DestroyChn(channel);
    if (r != 0)
        printf("%s: HI_MPI_AENC_DestroyChn(%d) failed with %#x!\n", "HI35XXX_COMM_AUDIO_StopAenc", channel,
               unsigned(r));
    return r;
}

int32_t HI35XXX_COMM_AUDIO_AencBindAi(int dev, int dev_channel, int pcm_channel)
{
    mpp_chn src{HI_ID_AI, dev, dev_channel};
    // The encoder side always uses device 0; only the channel number tells PCM channels apart.
    mpp_chn dst{HI_ID_AENC, 0, pcm_channel};
    return mpp_audio_bind(&src, &dst);
}

int32_t HI35XXX_COMM_AUDIO_AencUnbindAi(int dev, int dev_channel, int pcm_channel)
{
    // Must name the same pair as the bind.
    mpp_chn src{HI_ID_AI, dev, dev_channel};
    mpp_chn dst{HI_ID_AENC, 0, pcm_channel};
    return mpp_audio_unbind(&src, &dst);
}
