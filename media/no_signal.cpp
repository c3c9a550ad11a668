/*
 * Keeps one replacement picture in a video buffer block and gives it to capture channels. Loading
 * reads the planar file into the block, interleaves the chroma and fills the frame description,
 * which set_nosignal_picture passes to a group's channel. The setting no_sig_type chooses: 0 shows
 * nothing, 1 the picture, 2 a colour. For the picture, showing only enables what was set, so load
 * and set must come first; for a colour, showing sets it as well.
 */
#include "media/no_signal.h"

#include "core/settings.h"
#include "media/hw_numbering.h"
#include "platform/mpp/mpp_sys.h"
#include "platform/mpp/mpp_vi.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

const char* const nosignal_file = "nosig.yuv";

namespace {

// The loaded picture; block 0 when none. Guarded: the timer thread shows and
// hides while the main thread loads and frees.
std::mutex picture_mutex;
uint32_t picture_block = 0;
mpp_video_frame picture_frame;
std::atomic<uint32_t> colour_counter{0};

} // namespace

int load_nosignal_picture()
{
    std::lock_guard<std::mutex> guard(picture_mutex);
    // A block already held is kept, so a repeated load neither takes a second block nor reads the
    // file again.
    if (picture_block != 0)
        return 0;
    FILE* file = fopen(nosignal_file, "rb");
    if (!file) {
        printf("open file -> %s fail\n", nosignal_file);
        return -1;
    }
    const int w = nosignal_width, h = nosignal_height;
    // 1280 x 720 x 3 / 2 = 1382400 bytes: 921600 of luma, then 460800 of chroma.
    const uint32_t size = w * h * 3 / 2;
    uint32_t block = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, size, nullptr);
    if (block == VB_INVALID_HANDLE) {
        printf("HI_MPI_VB_GetBlock err! size:%d\n", size);
        fclose(file);
        return -1;
    }
    picture_block = block; // held until the teardown frees it, even when unusable
    uint32_t phys = HI_MPI_VB_Handle2PhysAddr(block);
    uint8_t* vir = phys ? static_cast<uint8_t*>(HI_MPI_SYS_Mmap(phys, size)) : nullptr;
    uint32_t pool = HI_MPI_VB_Handle2PoolId(block);
    printf("pool id:%d, phyAddr:%x,virAddr:%x\n", int(pool), phys, unsigned(uintptr_t(vir)));
    if (phys == 0 || !vir || pool == VB_INVALID_POOLID) {
        fclose(file);
        return -1;
    }
    picture_frame = mpp_video_frame();
    picture_frame.width = w;
    picture_frame.height = h;
    picture_frame.field = 4;
    picture_frame.pixel_format = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    picture_frame.phys_addr[0] = phys;
    // The chroma plane starts right after the luma, 921600 bytes in. Its stride is the full width,
    // since a row holds 640 V and U pairs.
    picture_frame.phys_addr[1] = phys + w * h;
    picture_frame.vir_addr[0] = vir;
    picture_frame.vir_addr[1] = vir + w * h;
    picture_frame.stride[0] = w;
    picture_frame.stride[1] = w;
    picture_frame.pool_id = pool;
    // Rows one by one: a short file leaves the rest as it was.
    uint8_t* luma = vir;
    uint8_t* chroma = vir + w * h;
    for (int r = 0; r < h; ++r)
        if (fread(luma + r * w, 1, w, file) != size_t(w))
            break;
    for (int r = 0; r < h; ++r) // 360 rows of U, then 360 rows of V
        if (fread(chroma + r * (w / 2), 1, w / 2, file) != size_t(w / 2))
            break;
    // Interleave: V0 U0 V1 U1 ...
    const size_t plane = size_t(w / 2) * (h / 2);
    // Each plane is 640 x 360 = 230400 bytes. The copies are needed because the interleaved bytes
    // go back over the same memory and would overwrite samples not yet read.
    std::vector<uint8_t> u(chroma, chroma + plane), v(chroma + plane, chroma + 2 * plane);
    for (size_t i = 0; i < plane; ++i) {
        chroma[2 * i] = v[i];
        chroma[2 * i + 1] = u[i];
    }
    HI_MPI_SYS_Munmap(vir, size);
    fclose(file);
    return 0;
}

void free_nosignal_picture()
{
    std::lock_guard<std::mutex> guard(picture_mutex);
    if (picture_block != 0)
        HI_MPI_VB_ReleaseBlock(picture_block);
    picture_block = 0;
    // The description must go with the block, or a later set would hand out the address of a
    // released one.
    picture_frame = mpp_video_frame();
}

int set_nosignal_picture(int group)
{
    // Another type is no failure: there is just nothing to set.
    if (g_system_config.no_sig_type != 1)
        return 0;
    vi_user_pic pic;
    pic.mode = VI_USERPIC_MODE_PIC;
    pic.pub = true;
    {
        // The description is copied under the lock, and the platform call then runs without
        // holding it.
        std::lock_guard<std::mutex> guard(picture_mutex);
        pic.frame = picture_frame;
    }
    return HI_MPI_VI_SetUserPic(hw_vi_chn(group), &pic) == 0 ? 0 : -1;
}

int set_nosignal_color(int group, unsigned colour)
{
    if (g_system_config.no_sig_type != 2)
        return 0;
    vi_user_pic pic;
    pic.mode = VI_USERPIC_MODE_BGC;
    pic.bg_color = colour;
    return HI_MPI_VI_SetUserPic(hw_vi_chn(group), &pic) == 0 ? 0 : -1;
}

void show_nosignal_picture(int group)
{
    uint32_t type = g_system_config.no_sig_type;
    if (type == 0)
        return;
    if (type == 2) {
        // One counter serves all groups, so the colour changes from call to call: the first call
        // takes no_sig_color1, the second no_sig_color2.
        uint32_t n = colour_counter.fetch_add(1);
        set_nosignal_color(group, (n & 1) ? g_system_config.no_sig_color2 : g_system_config.no_sig_color1);
    }
    HI_MPI_VI_EnableUserPic(hw_vi_chn(group));
}

void hide_nosignal_picture(int group)
{
    // Does not look at no_sig_type, so a picture enabled before the setting went to 0 is still
    // switched off.
    HI_MPI_VI_DisableUserPic(hw_vi_chn(group));
}
