// System and video-buffer operations of the software media platform: the system's
// start and stop, bindings that make one object feed another, buffer pools and
// blocks with their simulated physical addresses. The register mapping (memmap)
// is platform/device/memmap.h.
#pragma once

#include "platform/mpp/hi_comm.h"

constexpr int VB_MAX_COMM_POOLS = 16;
constexpr uint32_t VB_INVALID_POOLID = 0xFFFFFFFFu;
constexpr uint32_t VB_INVALID_HANDLE = 0xFFFFFFFFu;

struct vb_pool_conf {
    uint64_t blk_size = 0;
    uint32_t blk_cnt = 0;
    char mmz_name[16] = {0};
};

struct vb_conf {
    uint32_t max_pool_cnt = 0;
    vb_pool_conf comm_pool[VB_MAX_COMM_POOLS];
};

struct sys_conf {
    uint32_t align_width = 16;
};

HI_S32 HI_MPI_SYS_SetConf(const sys_conf* conf);
HI_S32 HI_MPI_SYS_Init();
// Stops everything the system holds; works on a system never initialised.
HI_S32 HI_MPI_SYS_Exit();
HI_S32 HI_MPI_SYS_Bind(const mpp_chn* src, const mpp_chn* dst);
HI_S32 HI_MPI_SYS_UnBind(const mpp_chn* src, const mpp_chn* dst);
// Maps a block's physical range; nullptr when the range is not a block.
void* HI_MPI_SYS_Mmap(uint32_t phys_addr, uint32_t size);
HI_S32 HI_MPI_SYS_Munmap(void* addr, uint32_t size);

HI_S32 HI_MPI_VB_SetConf(const vb_conf* conf);
HI_S32 HI_MPI_VB_Init();
HI_S32 HI_MPI_VB_Exit();
HI_S32 HI_MPI_VB_ExitModCommPool(int32_t module);
HI_S32 HI_MPI_VB_DestroyPool(uint32_t pool);
// A block of at least size bytes from pool (VB_INVALID_POOLID: any common pool
// whose blocks are large enough); VB_INVALID_HANDLE when none is free.
uint32_t HI_MPI_VB_GetBlock(uint32_t pool, uint64_t size, const char* mmz_name);
HI_S32 HI_MPI_VB_ReleaseBlock(uint32_t block);
// 0 for an unknown handle.
uint32_t HI_MPI_VB_Handle2PhysAddr(uint32_t block);
// VB_INVALID_POOLID (-1) for an unknown handle.
uint32_t HI_MPI_VB_Handle2PoolId(uint32_t block);

// ---- read-back for tests ----
bool mpp_sys_initialised();
// The source bound to dst; false when dst has none.
bool mpp_sys_bound_source(const mpp_chn& dst, mpp_chn* src);
int mpp_vb_blocks_in_use();
