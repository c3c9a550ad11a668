/*
 * Brings the platform's buffer pools and system up and down. StartSys sizes six pools and passes
 * them to the init, which tears down whatever is running and then configures and starts the
 * buffers before it configures and starts the system. The first failing step ends the init with -1
 * and undoes nothing; the exit, run by StopSys or the next init, does that.
 */
#include "media/media_system.h"

#include "media/media_log.h"
#include "platform/mpp/mpp_sys.h"

int HI35XXX_COMM_SYS_CalcPicVbBlkSize(uint32_t width, uint32_t height, int pixel_format, uint32_t align,
                                      int compress)
{
    if (pixel_format != PIXEL_FORMAT_YUV_SEMIPLANAR_422 && pixel_format != PIXEL_FORMAT_YUV_SEMIPLANAR_420) {
        MEDIA_PRT("pixel format[%d] input failed!\n", pixel_format);
        return -1;
    }
    if (align != 16 && align != 32 && align != 64) {
        MEDIA_PRT("system align width[%d] input failed!\n", align);
        return -1;
    }
    // A 704-wide picture gets the block size of a 720-wide one.
    if (width == 704)
        width = 720;
    // Both sides round up to the alignment: 1920x1080 at 16 becomes 1920x1088, which in 4:2:0
    // takes 3133440 bytes, plus 24 x 1088 = 26112 when compressed.
    uint32_t w = (width + align - 1) / align * align;
    uint32_t h = (height + align - 1) / align * align;
    uint32_t size = pixel_format == PIXEL_FORMAT_YUV_SEMIPLANAR_422 ? w * h * 2 : w * h * 3 / 2;
    if (compress == 1)
        size += (pixel_format == PIXEL_FORMAT_YUV_SEMIPLANAR_422 ? 32 : 24) * h;
    return int(size);
}

void HI35XXX_COMM_SYS_Exit()
{
    // Results are ignored so that the teardown runs to its end whatever was up. The pools go
    // before the buffer module that holds them.
    HI_MPI_SYS_Exit();
    for (int module = 0; module < 22; ++module)
        HI_MPI_VB_ExitModCommPool(module);
    for (uint32_t pool = 0; pool < 256; ++pool)
        HI_MPI_VB_DestroyPool(pool);
    HI_MPI_VB_Exit();
}

int HI35XXX_COMM_SYS_Init(const vb_conf* conf)
{
    if (!conf) {
        MEDIA_PRT("input parameter is null, it is invaild!\n");
        return -1;
    }
    HI35XXX_COMM_SYS_Exit();
    if (HI_MPI_VB_SetConf(conf) != 0) {
        MEDIA_PRT("HI_MPI_VB_SetConf failed!\n");
        return -1;
    }
    if (HI_MPI_VB_Init() != 0) {
        MEDIA_PRT("HI_MPI_VB_Init failed!\n");
        return -1;
    }
    sys_conf sys;
    // StartSys sizes its blocks with the same 16, so the two must change together.
    sys.align_width = 16;
    if (HI_MPI_SYS_SetConf(&sys) != 0) {
        MEDIA_PRT("HI_MPI_SYS_SetConf failed\n");
        return -1;
    }
    if (HI_MPI_SYS_Init() != 0) {
        MEDIA_PRT("HI_MPI_SYS_Init failed!\n");
        return -1;
    }
    return 0;
}

int StartSys()
{
    // The 0x0 entry stands for a pool of fixed 784-byte blocks instead of a computed picture size.
    static const uint32_t sizes[6][2] = {{1920, 1200}, {1280, 720}, {720, 576}, {320, 240}, {0, 0}, {3840, 2160}};
    vb_conf conf;
    conf.max_pool_cnt = 256;
    uint64_t total = 0;
    for (int i = 0; i < 6; ++i) {
        int size = sizes[i][0] ? HI35XXX_COMM_SYS_CalcPicVbBlkSize(sizes[i][0], sizes[i][1],
                                                                   PIXEL_FORMAT_YUV_SEMIPLANAR_420, 16, 1)
                               : 784;
        conf.comm_pool[i].blk_size = uint64_t(size);
        conf.comm_pool[i].blk_cnt = 60;
        total += uint64_t(size) * 60;
    }
    printf("BlkTotalSize:%dMbyte\n", int(total >> 20));
    int ret = HI35XXX_COMM_SYS_Init(&conf);
    if (ret != 0) {
        MEDIA_PRT("system init failed with %d!\n", ret);
        return -1;
    }
    return 0;
}

void StopSys()
{
    HI35XXX_COMM_SYS_Exit();
}
