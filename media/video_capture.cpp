/*
 * Builds and removes the capture path of an input group: a capture device feeds a capture channel,
 * which is bound to a processing group whose channels deliver the scaled pictures. StartVi brings
 * the stages up from the source onwards and binds them last; StopVi unbinds first and then takes
 * them down. The board, detected by the files present on the system, decides the device's signal
 * settings and, with the picture width, which of an input's two devices is used. Settings are read
 * at start, so a change to them needs a stop and a new start.
 */
#include "media/video_capture.h"

#include "core/settings.h"
#include "media/media_log.h"
#include "media/no_signal.h"
#include "media/vpss_crop.h"
#include "platform/device/memmap.h"
#include "platform/mpp/mpp_sys.h"
#include "platform/mpp/mpp_vi.h"
#include "platform/mpp/mpp_vpss.h"
#include "platform/os/shell.h"

#include <unistd.h>

namespace {

// The SDI board's mode input: a GPIO data word, mapped once.
volatile uint32_t* sdi_gpio_word()
{
    // The static initialiser runs once and its result is kept, a null pointer included, which is
    // why users test the pointer before reading through it. The word itself is volatile and read
    // afresh each time.
    static volatile uint32_t* word = static_cast<volatile uint32_t*>(memmap(0x12240100, 4));
    return word;
}

bool file_exists(const char* path) { return access(path, F_OK) == 0; }

enum class board { sdi, hdmi, fpga, other };

// The first file found decides, so the order of the tests matters when several exist. Nothing is
// cached: the file system is asked at each call.
board board_variant()
{
    if (file_exists("/dev/GV7601"))
        return board::sdi;
    if (file_exists("/dev/it66021fn_driver"))
        return board::hdmi;
    if (file_exists("/nodu/fpga_version_flag"))
        return board::fpga;
    return board::other;
}

vi_dev_attr hd_template()
{
    vi_dev_attr a;
    a.intf_mode = 3;
    a.work_mode = 0;
    a.comp_mask[0] = 0xFF000000;
    a.comp_mask[1] = 0x00FF0000;
    a.clk_edge = 0;
    a.data_seq = 1;
    a.vsync = 1;
    return a;
}

vi_dev_attr sd_template()
{
    // Standard definition shares everything with the HD template except the interface mode and the
    // second component mask, which is cleared so that only the first one selects data bits.
    vi_dev_attr a = hd_template();
    a.intf_mode = 0;
    a.comp_mask[1] = 0;
    return a;
}

// Each input owns a block of eight channel numbers and uses the first: input 2 captures on channel
// 16. The processing group has the same number as the input.
mpp_chn vi_chn_of(int n) { return {HI_ID_VI, 0, 8 * n}; }
mpp_chn vpss_in_of(int n) { return {HI_ID_VPSS, n, 0}; }

} // namespace

int is_sd_sdi_input(uint32_t width)
{
    volatile uint32_t* gpio = sdi_gpio_word();
    // The result doubles as a device offset in HI35XXX_COMM_VI_Start, so it must stay 0 or 1. The
    // null test has to come before the read.
    return board_variant() == board::sdi && gpio && *gpio == 0 && width == 720 ? 1 : 0;
}

void pinmux_sdi(int n, int standard_definition)
{
    static const char* const commands[4][2][3] = {
        {{"himm 0x120f0000 1", "himm 0x120f0024 2", "himm 0x12220200 0x80"},
         {"himm 0x120f0000 1", "himm 0x120f0024 0", "himm 0x12220200 0"}},
        {{"himm 0x120f004c 1", "himm 0x120f0070 2", "himm 0x12240010 0x4"},
         {"himm 0x120f004c 1", "himm 0x120f0070 0", "himm 0x12240010 0"}},
        {{"himm 0x120f0098 1", "himm 0x120f00bc 2", "himm 0x12240020 0x8"},
         {"himm 0x120f0098 1", "himm 0x120f00bc 0", "himm 0x12240020 0"}},
        {{"himm 0x120f00e4 1", "himm 0x120f0108 2", "himm 0x12290040 0x10"},
         {"himm 0x120f00e4 1", "himm 0x120f0108 0", "himm 0x12290040 0"}},
    };
    printf("pinmux_sdi %d %d\n", n, standard_definition);
    // Inputs 0 to 2 have their own row and any other number takes the last one. Within a row,
    // index 0 holds the HD commands and index 1 the SD commands, run in the order listed.
    int row = n >= 0 && n <= 2 ? n : 3;
    for (const char* command : commands[row][standard_definition ? 1 : 0])
        shell_system(command);
}

int HI35XXX_COMM_VI_StartDev(int dev, uint32_t width)
{
    vi_dev_attr attr = hd_template();
    switch (board_variant()) {
    case board::sdi: {
        volatile uint32_t* gpio = sdi_gpio_word();
        // The pins are switched only while the mode word reads 0. With any other value they stay
        // as they are and the HD template is used at every width.
        if (gpio && *gpio == 0) {
            if (width == 720) {
                attr = sd_template();
                // Two devices belong to one input, so halving gives the input number: devices 4
                // and 5 both switch the pins of input 2.
                pinmux_sdi(dev / 2, 1);
            } else {
                pinmux_sdi(dev / 2, 0);
            }
        }
        break;
    }
    case board::hdmi:
        attr.clk_edge = 2;
        break;
    case board::fpga:
        if (width == 3840)
            attr.clk_edge = 2;
        else if (width == 720)
            attr = sd_template();
        break;
    case board::other:
        attr.clk_edge = 2;
        break;
    }
    // The device's active area is always the full 3840x2160; the picture's real size is applied by
    // the channel's capture rectangle.
    attr.active_width = 3840;
    attr.active_height = 2160;
    HI_S32 ret = HI_MPI_VI_SetDevAttr(dev, &attr);
    if (ret != 0) {
        MEDIA_PRT("HI_MPI_VI_SetDevAttr %d failed with %#x!\n", dev, ret);
        return -1;
    }
    ret = HI_MPI_VI_EnableDev(dev);
    if (ret != 0) {
        MEDIA_PRT("HI_MPI_VI_EnableDev failed with %#x!\n", ret);
        return -1;
    }
    return 0;
}

namespace {

int vi_start_chn(int chn, const mpp_rect& rect, const mpp_size& size, int scan_mode, uint32_t rotate,
                 uint32_t flip_type, int cap_sel)
{
    vi_chn_attr attr;
    attr.cap_rect = rect;
    attr.dest_size = size;
    attr.cap_sel = cap_sel;
    attr.scan_mode = scan_mode;
    attr.pixel_format = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    // flip_type 1 mirrors, 2 flips and 3 does both; other values do neither.
    attr.mirror = flip_type == 1 || flip_type == 3;
    attr.flip = flip_type == 2 || flip_type == 3;
    attr.src_frame_rate = -1;
    attr.dst_frame_rate = -1;
    HI_S32 ret = HI_MPI_VI_SetChnAttr(chn, &attr);
    if (ret != 0) {
        MEDIA_PRT_AS("HI35XXX_COMM_VI_StartChn", "failed with %#x!\n", ret);
        return -1;
    }
    // Rotation is set before the channel is enabled, so that the first picture already has it. For
    // 0 the call is left out.
    if (rotate != 0) {
        ret = HI_MPI_VI_SetRotate(chn, int32_t(rotate));
        if (ret != 0) {
            MEDIA_PRT_AS("HI35XXX_COMM_VI_StartChn", "HI_MPI_VI_SetRotate failed with %#x!\n", ret);
            return -1;
        }
    }
    ret = HI_MPI_VI_EnableChn(chn);
    if (ret != 0) {
        MEDIA_PRT_AS("HI35XXX_COMM_VI_StartChn", "failed with %#x!\n", ret);
        return -1;
    }
    return 0;
}

} // namespace

int HI35XXX_COMM_VI_Start(int n, group_config& cap, const system_config& sys)
{
    cap.vi_start_word.store(0);
    uint32_t width = cap.vi_cap_width.load();
    // Input n has devices 2n and 2n + 1, the odd one being for 720-wide SDI: input 1 opens device
    // 3 for that and device 2 otherwise.
    int dev = 2 * n + is_sd_sdi_input(width);
    HI_S32 ret = HI35XXX_COMM_VI_StartDev(dev, width);
    if (ret != 0) {
        MEDIA_PRT("HI35XXX_COMM_VI_StartDev %d failed with %#x\n", dev, ret);
        return -1;
    }
    int chn = 8 * n;
    // A binding left from an earlier start is dropped first. The result is ignored because there
    // may be none.
    HI_MPI_VI_UnBindChn(chn);
    vi_chn_bind bind;
    bind.dev = dev;
    bind.way = 0;
    ret = HI_MPI_VI_BindChn(chn, &bind);
    if (ret != 0) {
        MEDIA_PRT("HI_MPI_VI_BindChn %d failed with %#x\n", chn, ret);
        return -1;
    }
    mpp_rect rect;
    rect.x = int32_t(cap.vi_cap_x.load());
    rect.y = int32_t(cap.vi_cap_y.load());
    rect.width = width;
    rect.height = cap.vi_cap_height.load();
    // The output size is copied before the field handling below, so halving one height leaves the
    // other alone.
    mpp_size size{rect.width, rect.height};
    int cap_sel = VI_CAPSEL_BOTH;
    bool interlaced = cap.vi_cap_interlaced.load() != 0;
    // For 1920x1080, interlaced_only_bottom captures the bottom field and outputs 1920x540.
    // field_to_frame instead captures 540 lines from both fields, outputs 1080 and treats the
    // input as progressive. With both set, both heights are 540 and both fields are taken.
    if (interlaced) {
        if (sys.interlaced_only_bottom) {
            size.height /= 2;
            cap_sel = VI_CAPSEL_BOTTOM;
        }
        if (sys.field_to_frame) {
            rect.height /= 2;
            cap_sel = VI_CAPSEL_BOTH;
        }
    }
    int scan = !interlaced || sys.field_to_frame ? VI_SCAN_PROGRESSIVE : VI_SCAN_INTERLACED;
    ret = vi_start_chn(chn, rect, size, scan, cap.vi_rotate.load(), cap.vi_flip_mirror.load(), cap_sel);
    if (ret != 0) {
        MEDIA_PRT("call HI35XXX_COMM_VI_StarChn failed with %#x\n", ret);
        return -1;
    }
    return 0;
}

int HI35XXX_COMM_VI_BindVpss(int n)
{
    mpp_chn src = vi_chn_of(n), dst = vpss_in_of(n);
    HI_S32 ret = HI_MPI_SYS_Bind(&src, &dst);
    if (ret != 0) {
        MEDIA_PRT("failed with %#x!\n", ret);
        return -1;
    }
    return 0;
}

int SetVpssGrpCrop(int grp, const group_config& cap)
{
    vpss_crop_rect r = compute_vpss_crop(cap.vi_cap_width.load(), cap.vi_cap_height.load(), cap.vi_crop_x.load(),
                                         cap.vi_crop_y.load(), cap.vi_crop_width.load(), cap.vi_crop_height.load(),
                                         cap.vi_flip_mirror.load(), cap.vi_rotate.load());
    // The rectangle is passed on even when cropping is off; the enable flag alone decides whether
    // it applies.
    vpss_crop_info crop;
    crop.enable = cap.vi_crop_enable.load() != 0;
    crop.coord_mode = VPSS_CROP_ABS_COOR;
    crop.crop_rect.x = r.x;
    crop.crop_rect.y = r.y;
    crop.crop_rect.width = r.width;
    crop.crop_rect.height = r.height;
    HI_S32 ret = HI_MPI_VPSS_SetGrpCrop(grp, &crop);
    if (ret != 0)
        MEDIA_PRT("HI_MPI_VPSS_SetGrpCrop %#x\n", ret);
    // The read-back serves only to log an error. No failure here is reported to the caller, so a
    // rejected crop does not stop the group from starting.
    ret = HI_MPI_VPSS_GetGrpCrop(grp, &crop);
    if (ret != 0)
        MEDIA_PRT("HI_MPI_VPSS_GetGrpCrop %#x\n", ret);
    return 0;
}

int HI35XXX_COMM_VPSS_Start(int n, int channels, const group_config& cap, const system_config& sys)
{
    vpss_grp_attr attr;
    attr.max_width = 3840;
    attr.max_height = 2160;
    attr.pixel_format = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    attr.ie_en = true;
    attr.die_mode = 1;
    HI_S32 ret = HI_MPI_VPSS_CreateGrp(n, &attr);
    if (ret != 0) {
        MEDIA_PRT("HI_MPI_VPSS_CreateGrp failed with %#x!\n", ret);
        return -1;
    }
    vpss_grp_param param;
    // The parameters are read, changed and written back, so the fields not named here keep the
    // platform's values.
    ret = HI_MPI_VPSS_GetGrpParam(n, &param);
    if (ret != 0) {
        MEDIA_PRT("failed with %#x!\n", ret);
        return -1;
    }
    param.contrast = sys.vpss_contrast;
    param.ie_strength = sys.vpss_ie_strength;
    param.sf_strength = sys.vpss_sf_strength;
    param.tf_strength = sys.vpss_tf_strength;
    param.cf_strength = sys.vpss_cf_strength;
    param.ctf_strength = sys.vpss_ctf_strength;
    ret = HI_MPI_VPSS_SetGrpParam(n, &param);
    if (ret != 0) {
        MEDIA_PRT("failed with %#x!\n", ret);
        return -1;
    }
    // Crop and channels are configured between creating the group and starting it, so no picture
    // passes with settings half applied.
    SetVpssGrpCrop(n, cap);
    for (int chn = 0; chn < channels; ++chn) {
        vpss_chn_attr chn_attr;
        // The border is off; its widths and colour would matter only if it were enabled.
        chn_attr.border.enable = false;
        chn_attr.border.top = chn_attr.border.bottom = chn_attr.border.left = chn_attr.border.right = 2;
        chn_attr.border.color = 0xFF00;
        ret = HI_MPI_VPSS_SetChnAttr(n, chn, &chn_attr);
        if (ret != 0) {
            MEDIA_PRT("HI_MPI_VPSS_SetChnAttr failed with %#x\n", ret);
            return -1;
        }
        ret = HI_MPI_VPSS_EnableChn(n, chn);
        if (ret != 0) {
            MEDIA_PRT("HI_MPI_VPSS_EnableChn failed with %#x\n", ret);
            return -1;
        }
    }
    ret = HI_MPI_VPSS_StartGrp(n);
    if (ret != 0) {
        MEDIA_PRT("HI_MPI_VPSS_StartGrp failed with %#x\n", ret);
        return -1;
    }
    return 0;
}

int HI35XXX_COMM_VPSS_Stop(int n, int channels)
{
    // Teardown mirrors the start: the group stops, its channels are disabled, then it is
    // destroyed. A channel that cannot be disabled ends the function before the destroy.
    HI_MPI_VPSS_StopGrp(n);
    for (int chn = 0; chn < channels; ++chn) {
        HI_S32 ret = HI_MPI_VPSS_DisableChn(n, chn);
        if (ret != 0) {
            MEDIA_PRT("failed with %#x!\n", ret);
            return -1;
        }
    }
    HI_MPI_VPSS_DestroyGrp(n);
    return 0;
}

int HI35XXX_COMM_VI_Stop(int n)
{
    int chn = 8 * n;
    HI_S32 ret = HI_MPI_VI_DisableChn(chn);
    if (ret != 0) {
        MEDIA_PRT("HI_MPI_VI_DisableChn %d failed with %#x\n", chn, ret);
        // A user picture shown on the channel may be what blocks the disable, so it is removed and
        // the disable tried once more.
        HI_MPI_VI_DisableUserPic(chn);
        HI_MPI_VI_DisableChn(chn);
    }
    // Both devices of the input are disabled, because the one in use was chosen from the signal at
    // start and that may have changed since. The returned value is that of the second call.
    ret = HI_MPI_VI_DisableDev(2 * n);
    if (ret != 0)
        MEDIA_PRT("HI_MPI_VI_DisableDev %d failed with %#x\n", 2 * n, ret);
    ret = HI_MPI_VI_DisableDev(2 * n + 1);
    if (ret != 0)
        MEDIA_PRT("HI_MPI_VI_DisableDev %d failed with %#x\n", 2 * n + 1, ret);
    return ret;
}

int StartVi(int group, group_config& cap, const stream_config& first, system_config& sys)
{
    // Hardware inputs are numbered in reverse: group 0 is input 3 and group 3 is input 0. On
    // failure the finished steps stay in place until StopVi is called.
    int n = 3 - group;
    if (HI35XXX_COMM_VI_Start(n, cap, sys) != 0) {
        MEDIA_PRT_AS("StartVi", "start vi failed!\n");
        return -1;
    }
    if (HI35XXX_COMM_VPSS_Start(n, 4, cap, sys) != 0) {
        MEDIA_PRT_AS("StartVi", "start vpss failed!\n");
        return -1;
    }
    if (HI35XXX_COMM_VI_BindVpss(n) != 0) {
        MEDIA_PRT_AS("StartVi", "Vi bind Vpss failed!\n");
        return -1;
    }
    return 0;
}

void StopVi(int group)
{
    int n = 3 - group;
    mpp_chn src = vi_chn_of(n), dst = vpss_in_of(n);
    // Unbinding comes first so that the capture channel no longer feeds a group about to be
    // destroyed. Note that the no-signal picture is addressed by group, not by the reversed
    // number.
    HI_MPI_SYS_UnBind(&src, &dst);
    HI35XXX_COMM_VPSS_Stop(n, 4);
    hide_nosignal_picture(group);
    HI35XXX_COMM_VI_Stop(n);
}

int SetVpssMode(int grp, int chn, uint32_t width, uint32_t height)
{
    // Reading the current mode first requires that the processing group already exists, so StartVi
    // must have run. Fields not assigned below are carried over.
    vpss_chn_mode mode;
    if (HI_MPI_VPSS_GetChnMode(grp, chn, &mode) != 0) {
        MEDIA_PRT("get Vpss chn mode failed!\n");
        return -1;
    }
    mode.mode = VPSS_CHN_MODE_USER;
    mode.width = width;
    mode.height = height;
    mode.double_frame = false;
    mode.src_frame_rate = -1;
    mode.dst_frame_rate = -1;
    mode.pixel_format = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    mode.compress_mode = 0;
    if (HI_MPI_VPSS_SetChnMode(grp, chn, &mode) != 0) {
        MEDIA_PRT("Set Vpss chn mode failed!\n");
        return -1;
    }
    return 0;
}
