// System and buffer-pool operations, and the reset of the whole platform for tests.
#include "platform/mpp/mpp_sys.h"

#include "platform/mpp/mpp_core.h"
#include "platform/mpp/mpp_inputs.h"
#include "platform/mpp/mpp_venc_channel.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Runs the start and stop of the platform, the bindings between channels, and simulated buffer
// pools whose blocks are ordinary memory with invented physical addresses. HI_MPI_SYS_Init needs
// both HI_MPI_SYS_SetConf and HI_MPI_VB_Init before it, and HI_MPI_VB_Exit is refused until the
// system has been stopped. A block is taken by handle, its address leads to its memory through
// block_memory, and mpp_frame_to_picture copies a frame found that way into a planar picture. The
// state behind mpp() and vb() is guarded by the one mpp_lock().
struct vb_block {
    uint32_t pool = 0;
    uint32_t phys = 0;
    std::vector<uint8_t> bytes;
};

struct vb_state {
    bool conf_set = false;
    bool ready = false;
    vb_conf conf;
    std::map<uint32_t, vb_block> blocks; // by handle
    // HI_MPI_VB_Exit does not set these two counters back, so handles and addresses continue from
    // where the previous run ended.
    uint32_t next_handle = 1;
    uint32_t next_phys = 0x90000000u;
};

vb_state& vb()
{
    // Allocated once and not deleted, so the state stays usable while static objects are destroyed
    // at process exit.
    static vb_state* state = new vb_state;
    return *state;
}

} // namespace

HI_S32 HI_MPI_SYS_SetConf(const sys_conf* conf)
{
    if (HI_S32 f = mpp_enter("HI_MPI_SYS_SetConf"))
        return f;
    if (!conf)
        return mpp_error(HI_ID_SYS, MPP_EN_NULL_PTR);
    if (conf->align_width != 16 && conf->align_width != 32 && conf->align_width != 64)
        return mpp_error(HI_ID_SYS, MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> guard(mpp_lock());
    if (mpp().sys_ready)
        return mpp_error(HI_ID_SYS, MPP_EN_NOT_PERM);
    mpp().sys_conf_set = true;
    return 0;
}

HI_S32 HI_MPI_SYS_Init()
{
    if (HI_S32 f = mpp_enter("HI_MPI_SYS_Init"))
        return f;
    {
        std::lock_guard<std::mutex> guard(mpp_lock());
        if (!mpp().sys_conf_set || !vb().ready)
            return mpp_error(HI_ID_SYS, MPP_EN_NOT_CONFIG);
        // A repeated Init succeeds without starting capture a second time.
        if (mpp().sys_ready)
            return 0;
        mpp().sys_ready = true;
    }
    // The simulated unit's inputs may be given for the run (ENCODERD_SIM_INPUTS).
    static std::once_flag inputs_once;
    // The environment is read at the first successful Init of the process; an Exit followed by
    // another Init does not apply it again.
    std::call_once(inputs_once, mpp_control_inputs_from_environment);
    mpp_capture_start();
    return 0;
}

HI_S32 HI_MPI_SYS_Exit()
{
    if (HI_S32 f = mpp_enter("HI_MPI_SYS_Exit"))
        return f;
    // Capture stops before the objects it works on are reset, and before the lock is taken here.
    mpp_capture_stop();
    std::vector<std::shared_ptr<venc_channel>> gone;
    {
        std::lock_guard<std::mutex> guard(mpp_lock());
        // Moving the pointers out empties the table under the lock, while gone keeps the channels
        // alive so that they can be closed after the lock is released.
        for (auto& c : mpp().venc)
            if (c)
                gone.push_back(std::move(c));
        mpp_reset_objects_locked();
        mpp().sys_ready = false;
        mpp().sys_conf_set = false;
    }
    for (auto& c : gone)
        c->close();
    return 0;
}

// The caller holds mpp_lock(). The encoder table is not touched here; HI_MPI_SYS_Exit empties it
// first because its channels also have to be closed.
void mpp_reset_objects_locked()
{
    mpp_state& s = mpp();
    for (auto& d : s.vi_dev)
        d = vi_dev_state();
    for (auto& c : s.vi_chn)
        c = vi_chn_state();
    for (auto& g : s.vpss)
        g = vpss_grp_state();
    for (auto& r : s.rgn)
        r = rgn_state();
    s.binds.clear();
    s.vo = vo_state();
    s.mem_conf.clear();
}

namespace {

// Compares module kinds only; device and channel numbers are not looked at.
bool bind_pair_valid(const mpp_chn& src, const mpp_chn& dst)
{
    // Capture feeds processing; processing feeds processing, encoders or output.
    if (src.mod_id == HI_ID_VI)
        return dst.mod_id == HI_ID_VPSS || dst.mod_id == HI_ID_VO;
    if (src.mod_id == HI_ID_VPSS)
        return dst.mod_id == HI_ID_VENC || dst.mod_id == HI_ID_VPSS || dst.mod_id == HI_ID_VO;
    return src.mod_id == HI_ID_VO && dst.mod_id == HI_ID_VO;
}

} // namespace

HI_S32 HI_MPI_SYS_Bind(const mpp_chn* src, const mpp_chn* dst)
{
    if (HI_S32 f = mpp_enter("HI_MPI_SYS_Bind", dst ? dst->mod_id : -1, dst ? dst->chn_id : -1))
        return f;
    if (!src || !dst)
        return mpp_error(HI_ID_SYS, MPP_EN_NULL_PTR);
    if (!bind_pair_valid(*src, *dst))
        return mpp_error(HI_ID_SYS, MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> guard(mpp_lock());
    if (!mpp().sys_ready)
        return mpp_error(HI_ID_SYS, MPP_EN_SYS_NOTREADY);
    // Bindings are keyed by destination: a destination has one source at a time and must be
    // unbound before it gets another, while one source may feed several destinations.
    auto key = mpp_key(*dst);
    if (mpp().binds.count(key))
        return mpp_error(HI_ID_SYS, MPP_EN_EXIST);
    mpp().binds[key] = *src;
    return 0;
}

HI_S32 HI_MPI_SYS_UnBind(const mpp_chn* src, const mpp_chn* dst)
{
    if (HI_S32 f = mpp_enter("HI_MPI_SYS_UnBind", dst ? dst->mod_id : -1, dst ? dst->chn_id : -1))
        return f;
    if (!dst)
        return mpp_error(HI_ID_SYS, MPP_EN_NULL_PTR);
    std::lock_guard<std::mutex> guard(mpp_lock());
    if (!mpp().sys_ready)
        return mpp_error(HI_ID_SYS, MPP_EN_SYS_NOTREADY);
    auto it = mpp().binds.find(mpp_key(*dst));
    if (it == mpp().binds.end())
        return mpp_error(HI_ID_SYS, MPP_EN_UNEXIST);
    // The source is optional. When given, it must match the stored one; when null, whatever feeds
    // dst is unbound.
    if (src && mpp_key(*src) != mpp_key(it->second))
        return mpp_error(HI_ID_SYS, MPP_EN_ILLEGAL_PARAM);
    mpp().binds.erase(it);
    return 0;
}

bool mpp_sys_initialised()
{
    std::lock_guard<std::mutex> guard(mpp_lock());
    return mpp().sys_ready;
}

bool mpp_sys_bound_source(const mpp_chn& dst, mpp_chn* src)
{
    std::lock_guard<std::mutex> guard(mpp_lock());
    auto it = mpp().binds.find(mpp_key(dst));
    if (it == mpp().binds.end())
        return false;
    if (src)
        *src = it->second;
    return true;
}

// ---- buffers ----

HI_S32 HI_MPI_VB_SetConf(const vb_conf* conf)
{
    if (HI_S32 f = mpp_enter("HI_MPI_VB_SetConf"))
        return f;
    if (!conf)
        return mpp_error(HI_ID_VB, MPP_EN_NULL_PTR);
    if (conf->max_pool_cnt == 0 || conf->max_pool_cnt > 256)
        return mpp_error(HI_ID_VB, MPP_EN_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> guard(mpp_lock());
    if (vb().ready)
        return mpp_error(HI_ID_VB, MPP_EN_NOT_PERM);
    vb().conf = *conf;
    vb().conf_set = true;
    return 0;
}

HI_S32 HI_MPI_VB_Init()
{
    if (HI_S32 f = mpp_enter("HI_MPI_VB_Init"))
        return f;
    std::lock_guard<std::mutex> guard(mpp_lock());
    if (!vb().conf_set)
        return mpp_error(HI_ID_VB, MPP_EN_NOT_CONFIG);
    vb().ready = true; // blocks are allocated when taken
    return 0;
}

HI_S32 HI_MPI_VB_Exit()
{
    if (HI_S32 f = mpp_enter("HI_MPI_VB_Exit"))
        return f;
    std::lock_guard<std::mutex> guard(mpp_lock());
    // The system must be stopped first, the order mpp_control_reset follows.
    if (mpp().sys_ready)
        return mpp_error(HI_ID_VB, MPP_EN_BUSY);
    // Blocks still held are freed too, which ends the life of pointers obtained from
    // HI_MPI_SYS_Mmap.
    vb().blocks.clear();
    vb().ready = false;
    vb().conf_set = false;
    return 0;
}

HI_S32 HI_MPI_VB_ExitModCommPool(int32_t module)
{
    return mpp_enter("HI_MPI_VB_ExitModCommPool", module);
}

HI_S32 HI_MPI_VB_DestroyPool(uint32_t pool)
{
    if (HI_S32 f = mpp_enter("HI_MPI_VB_DestroyPool", int(pool)))
        return f;
    // Only common pools exist here; they are not pools that can be destroyed.
    return mpp_error(HI_ID_VB, MPP_EN_UNEXIST);
}

uint32_t HI_MPI_VB_GetBlock(uint32_t pool, uint64_t size, const char* mmz_name)
{
    if (mpp_enter("HI_MPI_VB_GetBlock"))
        return VB_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(mpp_lock());
    vb_state& v = vb();
    if (!v.ready || size == 0)
        return VB_INVALID_HANDLE;
    uint32_t found = VB_INVALID_POOLID;
    // Takes the first pool in index order that fits, not the tightest. With two 1 MB blocks in
    // pool 0 and two 4 MB blocks in pool 1, three requests for 500 KB from any pool land in pools
    // 0, 0 and 1.
    for (uint32_t i = 0; i < VB_MAX_COMM_POOLS && found == VB_INVALID_POOLID; ++i) {
        const vb_pool_conf& p = v.conf.comm_pool[i];
        if ((pool != VB_INVALID_POOLID && pool != i) || p.blk_cnt == 0 || p.blk_size < size)
            continue;
        uint32_t used = 0;
        // There is no free list: use is counted from the live blocks, so erasing a block is enough
        // to give its place back to the pool.
        for (auto& b : v.blocks)
            used += b.second.pool == i;
        if (used < p.blk_cnt)
            found = i;
    }
    if (found == VB_INVALID_POOLID)
        return VB_INVALID_HANDLE;
    uint32_t handle = v.next_handle++;
    vb_block& b = v.blocks[handle];
    b.pool = found;
    b.phys = v.next_phys;
    // Holds the requested size, not the pool's blk_size, so a mapping past the request fails.
    b.bytes.assign(size_t(size), 0);
    // Each block advances the address by its size rounded up to 64 KiB: 100000 bytes move it by
    // 0x20000, from 0x90000000 to 0x90020000. Releasing a block does not move it back.
    v.next_phys += uint32_t((size + 0xFFFF) & ~uint64_t(0xFFFF));
    return handle;
}

HI_S32 HI_MPI_VB_ReleaseBlock(uint32_t block)
{
    if (HI_S32 f = mpp_enter("HI_MPI_VB_ReleaseBlock"))
        return f;
    std::lock_guard<std::mutex> guard(mpp_lock());
    return vb().blocks.erase(block) ? 0 : mpp_error(HI_ID_VB, MPP_EN_ILLEGAL_PARAM);
}

uint32_t HI_MPI_VB_Handle2PhysAddr(uint32_t block)
{
    if (mpp_enter("HI_MPI_VB_Handle2PhysAddr"))
        return 0;
    std::lock_guard<std::mutex> guard(mpp_lock());
    auto it = vb().blocks.find(block);
    return it == vb().blocks.end() ? 0 : it->second.phys;
}

uint32_t HI_MPI_VB_Handle2PoolId(uint32_t block)
{
    if (mpp_enter("HI_MPI_VB_Handle2PoolId"))
        return VB_INVALID_POOLID;
    std::lock_guard<std::mutex> guard(mpp_lock());
    auto it = vb().blocks.find(block);
    return it == vb().blocks.end() ? VB_INVALID_POOLID : it->second.pool;
}

int mpp_vb_blocks_in_use()
{
    std::lock_guard<std::mutex> guard(mpp_lock());
    return int(vb().blocks.size());
}

namespace {

// The block memory that holds [phys, phys + size); lock held.
uint8_t* block_memory(uint32_t phys, uint32_t size)
{
    for (auto& b : vb().blocks) {
        uint32_t base = b.second.phys;
        // The whole range must lie in one block. The ends are added in 64 bits so that a range
        // near the top of the address space does not wrap to a small number.
        if (phys >= base && uint64_t(phys) + size <= uint64_t(base) + b.second.bytes.size())
            return b.second.bytes.data() + (phys - base);
    }
    return nullptr;
}

} // namespace

void* HI_MPI_SYS_Mmap(uint32_t phys_addr, uint32_t size)
{
    if (mpp_enter("HI_MPI_SYS_Mmap"))
        return nullptr;
    std::lock_guard<std::mutex> guard(mpp_lock());
    // Points straight into the block's own bytes. Taking other blocks does not move them, so the
    // pointer holds until this block is released or the pools are shut down.
    return block_memory(phys_addr, size);
}

HI_S32 HI_MPI_SYS_Munmap(void* addr, uint32_t size)
{
    if (HI_S32 f = mpp_enter("HI_MPI_SYS_Munmap"))
        return f;
    return addr ? 0 : mpp_error(HI_ID_SYS, MPP_EN_NULL_PTR);
}

picture_ptr mpp_frame_to_picture(const mpp_video_frame& frame)
{
    // Odd sizes are rounded down, 1919 x 1081 to 1918 x 1080, because each chroma sample covers 2
    // x 2 pixels. A stride of 0 means rows are packed at the rounded width.
    uint32_t w = frame.width & ~1u, h = frame.height & ~1u;
    uint32_t stride = frame.stride[0] ? frame.stride[0] : w;
    if (w < 2 || h < 2 || w > 8192 || h > 8192 || stride < w)
        return nullptr;
    // Held through the copy so that the blocks cannot be released meanwhile; make_picture
    // therefore must not take this lock itself.
    std::lock_guard<std::mutex> guard(mpp_lock());
    const uint8_t* luma = block_memory(frame.phys_addr[0], stride * h);
    const uint8_t* chroma = block_memory(frame.phys_addr[1], stride * h / 2);
    if (!luma || !chroma)
        return nullptr;
    auto pic = make_picture(int(w), int(h));
    for (uint32_t r = 0; r < h; ++r)
        memcpy(pic->y() + size_t(r) * w, luma + size_t(r) * stride, w);
    for (uint32_t r = 0; r < h / 2; ++r)
        for (uint32_t c = 0; c < w / 2; ++c) {
            // Chroma arrives interleaved with V first and is split into two planes: for c = 1,
            // byte 2 of the row goes to V and byte 3 to U. Its rows use the luma stride.
            pic->v()[r * (w / 2) + c] = chroma[size_t(r) * stride + 2 * c];
            pic->u()[r * (w / 2) + c] = chroma[size_t(r) * stride + 2 * c + 1];
        }
    return pic;
}

void mpp_control_reset()
{
    HI_MPI_SYS_Exit();
    HI_MPI_VB_Exit();
    mpp_control_clear_faults();
    mpp_control_journal(false);
    mpp_inputs_reset(); // the capture threads are stopped: nobody reads the inputs
    // Taken only now, since both Exit calls above lock the same non-recursive mutex.
    std::lock_guard<std::mutex> guard(mpp_lock());
    for (auto& due : mpp().next_due_us)
        due = 0;
}
