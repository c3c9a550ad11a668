// Inner state of the software media platform shared by its operation families:
// the platform lock, the objects of every module, bindings, injected failures and
// the call journal. Only platform/mpp/ includes this header.
#pragma once

#include "platform/mpp/hi_comm.h"
#include "platform/mpp/mpp_control.h"
#include "platform/mpp/mpp_picture.h"
#include "platform/mpp/mpp_rgn.h"
#include "platform/mpp/mpp_vi.h"
#include "platform/mpp/mpp_vpss.h"
#include "platform/mpp/mpp_venc.h"
#include "platform/mpp/mpp_vo.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class venc_channel;

struct vi_dev_state {
    bool attr_set = false;
    vi_dev_attr attr;
    bool enabled = false;
};

struct vi_chn_state {
    int32_t dev = -1;
    bool attr_set = false;
    vi_chn_attr attr;
    int32_t rotate = 0;
    bool enabled = false;
    bool user_pic_set = false;
    vi_user_pic user_pic_record;
    picture_ptr user_pic; // picture mode: the picture converted to planar 4:2:0
    bool user_pic_enabled = false;
    uint32_t int_cnt = 0;
    uint32_t lost_int = 0;
};

struct vpss_chn_state {
    vpss_chn_attr attr;
    bool enabled = false;
    vpss_chn_mode mode;
};

struct vpss_grp_state {
    bool created = false;
    vpss_grp_attr attr;
    vpss_grp_param param;
    vpss_crop_info crop;
    bool started = false;
    vpss_chn_state chn[VPSS_CHN_COUNT];
};

struct rgn_state {
    bool created = false;
    rgn_attr attr;
    std::shared_ptr<const std::vector<uint32_t>> pixels; // attr.size, cleared to 0
    bool attached = false;
    mpp_chn target;
    rgn_chn_attr chn_attr;
};

struct vo_layer_state {
    bool attr_set = false;
    vo_video_layer_attr attr;
    bool enabled = false;
};

struct vo_chn_state {
    bool attr_set = false;
    vo_chn_attr attr;
    bool enabled = false;
};

// The display side: devices, layers with their channels, write-back units.
struct vo_state {
    bool dev_attr_set[VO_DEV_COUNT] = {};
    bool dev_enabled[VO_DEV_COUNT] = {};
    vo_layer_state layer[VO_LAYER_COUNT];
    vo_chn_state chn[VO_LAYER_COUNT][VO_CHN_COUNT];
    bool wbc_attr_set[VO_WBC_COUNT] = {};
    bool wbc_enabled[VO_WBC_COUNT] = {};
    vo_wbc_source wbc_source[VO_WBC_COUNT];
};

// Every object of the video side; guarded by mpp_lock().
struct mpp_state {
    bool sys_conf_set = false;
    bool sys_ready = false;
    vi_dev_state vi_dev[VI_DEV_COUNT];
    vi_chn_state vi_chn[VI_CHN_COUNT];
    vpss_grp_state vpss[VPSS_GRP_COUNT];
    std::shared_ptr<venc_channel> venc[VENC_CHN_COUNT];
    rgn_state rgn[RGN_HANDLE_COUNT];
    vo_state vo;
    std::map<std::tuple<int, int, int>, std::string> mem_conf; // object -> memory zone
    // destination -> source
    std::map<std::tuple<int, int, int>, mpp_chn> binds;
    mpp_input_format input[4]; // by port
    int64_t next_due_us[4] = {0, 0, 0, 0};
};

std::mutex& mpp_lock();
mpp_state& mpp(); // call with mpp_lock() held

// Journals the call and returns an injected failure for it (0 when none).
HI_S32 mpp_enter(const char* operation, int a = -1, int b = -1);

inline std::tuple<int, int, int> mpp_key(const mpp_chn& c) { return {c.mod_id, c.dev_id, c.chn_id}; }

// Resets every video object (called with the lock held by the system's exit).
void mpp_reset_objects_locked();
// Copies a block-memory frame (semi-planar 4:2:0, V first) into a planar picture;
// nullptr when its addresses are not block memory.
picture_ptr mpp_frame_to_picture(const mpp_video_frame& frame);

// The capture threads (real-time clock) start with the system and stop with it.
void mpp_capture_start();
void mpp_capture_stop();
// Produces one frame of an input port at time now_us (port lock taken inside).
void mpp_capture_frame(int port, int64_t now_us);
