// The software media platform on its own: a capture -> processing -> encoder chain
// built with the platform's operations, stepped on the manual clock.
#include "platform/mpp/mpp_clock.h"
#include "platform/mpp/mpp_control.h"
#include "platform/mpp/mpp_rgn.h"
#include "platform/mpp/mpp_sys.h"
#include "platform/mpp/mpp_venc.h"
#include "platform/mpp/mpp_vi.h"
#include "platform/mpp/mpp_vpss.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

// libx265 3.5 keeps a few of its frame-filter blocks after the encoder closes:
// its own leak, not ours.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer looks this function up by its exact name, so it needs C linkage and must stay
    // outside the unnamed namespace.
    return "leak:libx265.so\n";
}

namespace {

// One encoded frame copied out of the encoder, with its unit types in the order of the packs.
struct taken_frame {
    std::vector<int> types;
    std::vector<uint8_t> bytes;
    uint64_t pts = 0;
    bool start_codes_ok = true;
};

class platform_test : public ::testing::Test {
protected:
    // Group 3 is port 0: capture device 0, channel 0, processing group 0.
    static constexpr int group = 3;
    // Stream 0 of group 3, which the reversed numbering puts on encoder channel 0.
    static constexpr int venc = 0;

    void SetUp() override
    {
        mpp_control_reset();
        // Set before the system starts, so that frames come only from the time a test steps
        // through.
        mpp_clock_set_manual(true);
        mpp_input_format in;
        in.width = 160;
        in.height = 96;
        in.frame_rate = 30;
        mpp_control_set_input(group, in);
        vb_conf vb;
        vb.max_pool_cnt = 16;
        // Room for one 1280 x 720 picture at 3/2 bytes per pixel: 1280 * 720 * 3 / 2 = 1382400.
        // The test of blocks counts on there being exactly two.
        vb.comm_pool[0].blk_size = 1382400;
        vb.comm_pool[0].blk_cnt = 2;
        ASSERT_EQ(HI_MPI_VB_SetConf(&vb), 0);
        ASSERT_EQ(HI_MPI_VB_Init(), 0);
        sys_conf sys;
        ASSERT_EQ(HI_MPI_SYS_SetConf(&sys), 0);
        ASSERT_EQ(HI_MPI_SYS_Init(), 0);
    }

    void TearDown() override
    {
        mpp_control_reset();
        // The input-file test at the end needs real time again.
        mpp_clock_set_manual(false);
    }

    // Builds the chain from the source on: device, capture channel, processing group, and last the
    // link between them. The encoder is left to the test, so that each can choose its own. The
    // ASSERTs end only this helper, not the test that called it.
    void start_capture(uint32_t w = 160, uint32_t h = 96)
    {
        vi_dev_attr dev;
        dev.intf_mode = 3;
        ASSERT_EQ(HI_MPI_VI_SetDevAttr(0, &dev), 0);
        ASSERT_EQ(HI_MPI_VI_EnableDev(0), 0);
        vi_chn_bind bind;
        ASSERT_EQ(HI_MPI_VI_BindChn(0, &bind), 0);
        vi_chn_attr attr;
        attr.cap_rect = {0, 0, w, h};
        attr.dest_size = {w, h};
        ASSERT_EQ(HI_MPI_VI_SetChnAttr(0, &attr), 0);
        ASSERT_EQ(HI_MPI_VI_EnableChn(0), 0);
        vpss_grp_attr grp;
        grp.max_width = 3840;
        grp.max_height = 2160;
        ASSERT_EQ(HI_MPI_VPSS_CreateGrp(0, &grp), 0);
        ASSERT_EQ(HI_MPI_VPSS_EnableChn(0, 0), 0);
        ASSERT_EQ(HI_MPI_VPSS_StartGrp(0), 0);
        mpp_chn src{HI_ID_VI, 0, 0}, dst{HI_ID_VPSS, 0, 0};
        ASSERT_EQ(HI_MPI_SYS_Bind(&src, &dst), 0);
    }

    // Adds the encoder behind the processing group. Only H.264 and MJPEG get a rate control mode
    // here; a test of another payload has to fill in the attributes itself.
    void start_encoder(int payload, uint32_t src_rate, uint32_t dst_rate, uint32_t w = 160, uint32_t h = 96)
    {
        venc_chn_attr attr;
        attr.attr.type = payload;
        attr.attr.pic_width = attr.attr.max_width = w;
        attr.attr.pic_height = attr.attr.max_height = h;
        attr.rc.src_frame_rate = src_rate;
        attr.rc.dst_frame_rate = dst_rate;
        // The H.264 test expects its key frames at 0, 10 and 20 because of this.
        attr.rc.gop = 10;
        if (payload == PT_H264) {
            attr.rc.mode = VENC_RC_MODE_H264CBR;
            attr.rc.bit_rate = 300;
        } else if (payload == PT_MJPEG) {
            attr.rc.mode = VENC_RC_MODE_MJPEGFIXQP;
            attr.rc.qfactor = 80;
        }
        ASSERT_EQ(HI_MPI_VENC_CreateChn(venc, &attr), 0);
        mpp_chn src{HI_ID_VPSS, 0, 0}, dst{HI_ID_VENC, 0, venc};
        ASSERT_EQ(HI_MPI_SYS_Bind(&src, &dst), 0);
        ASSERT_EQ(HI_MPI_VENC_StartRecvPic(venc), 0);
    }

    bool readable()
    {
        // A time-out of 0 asks for the state at this moment; on the manual clock, waiting would
        // bring no frame.
        pollfd p{HI_MPI_VENC_GetFd(venc), POLLIN, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    }

    // Takes every waiting frame.
    std::vector<taken_frame> take_all()
    {
        std::vector<taken_frame> out;
        venc_chn_stat stat;
        while (HI_MPI_VENC_Query(venc, &stat) == 0 && stat.cur_packs > 0) {
            // cur_packs is the number of packs of the next frame, and the array must have that
            // many places before the frame is fetched.
            std::vector<venc_pack> packs(stat.cur_packs);
            venc_stream stream;
            stream.packs = packs.data();
            stream.pack_count = stat.cur_packs;
            EXPECT_EQ(HI_MPI_VENC_GetStream(venc, &stream, 0), 0);
            taken_frame f;
            for (uint32_t i = 0; i < stream.pack_count; ++i) {
                const venc_pack& p = packs[i];
                f.types.push_back(p.data_type);
                f.pts = p.pts;
                // Five bytes are the least a unit can have: the four of the start code and one of
                // header. JPEG packs have no start code, so the flag says nothing about them.
                if (p.len < 5 || p.addr[0] != 0 || p.addr[1] != 0 || p.addr[2] != 0 || p.addr[3] != 1)
                    f.start_codes_ok = false;
                // len counts from addr and not from offset, so the data ends at addr + len. The
                // copy has to be made before ReleaseStream gives the memory back to the encoder.
                f.bytes.insert(f.bytes.end(), p.addr + p.offset, p.addr + p.len);
            }
            EXPECT_EQ(HI_MPI_VENC_ReleaseStream(venc, &stream), 0);
            out.push_back(std::move(f));
        }
        return out;
    }
};

TEST_F(platform_test, h264_frames_flow_with_start_codes_time_stamps_and_descriptor)
{
    start_capture();
    start_encoder(PT_H264, 30, 30);
    // No time has been stepped yet, so there can be no frame.
    EXPECT_FALSE(readable());
    int64_t start = mpp_clock_now_us();
    mpp_control_step_us(1000000);
    EXPECT_TRUE(readable());
    auto frames = take_all();
    EXPECT_FALSE(readable());
    // One second at 30 frames per second; a frame either way is allowed for where the step starts
    // and ends.
    ASSERT_GE(frames.size(), 29u);
    ASSERT_LE(frames.size(), 31u);
    // A key frame: parameter sets, then the picture.
    EXPECT_EQ(frames[0].types.front(), 7);
    EXPECT_NE(std::find(frames[0].types.begin(), frames[0].types.end(), 8), frames[0].types.end());
    EXPECT_EQ(frames[0].types.back(), 5);
    EXPECT_EQ(frames[1].types.back(), 1);
    EXPECT_EQ(frames[10].types.front(), 7) << "GOP of 10";
    // Every key unit, not only the encoder's first, is SPS, PPS, SEI, IDR, as the
    // unit's hardware delivers it.
    for (size_t k : {size_t(0), size_t(10), size_t(20)}) {
        std::vector<int> types(frames[k].types);
        // Drops the SEI units (type 6) so that the order of the other three can be compared
        // exactly; the place of the SEI is checked separately below.
        types.erase(std::remove(types.begin(), types.end(), 6), types.end());
        EXPECT_EQ(types, (std::vector<int>{7, 8, 5})) << "frame " << k;
        auto sei = std::find(frames[k].types.begin(), frames[k].types.end(), 6);
        auto idr = std::find(frames[k].types.begin(), frames[k].types.end(), 5);
        EXPECT_TRUE(sei != frames[k].types.end() && sei < idr) << "frame " << k;
    }
    uint64_t last = 0;
    for (auto& f : frames) {
        EXPECT_TRUE(f.start_codes_ok);
        // Time stamps come from the same clock as start, so none may be earlier than it.
        EXPECT_GE(f.pts, uint64_t(start));
        EXPECT_GT(f.pts, last);
        last = f.pts;
    }
    vi_chn_stat stat;
    ASSERT_EQ(HI_MPI_VI_Query(0, &stat), 0);
    EXPECT_GE(stat.int_cnt, 29u);
    EXPECT_EQ(stat.frame_rate, 30u);
}

TEST_F(platform_test, frame_rate_is_converted_by_dropping_and_changes_live)
{
    start_capture();
    start_encoder(PT_H264, 30, 10);
    mpp_control_step_us(3000000);
    // Three seconds of 30 input frames each, with one in three kept, is 30 frames.
    size_t at_ten = take_all().size();
    EXPECT_GE(at_ten, 29u);
    EXPECT_LE(at_ten, 31u);

    venc_chn_attr attr;
    // The present attributes are read first and two fields changed, so that the size goes back
    // unaltered; a change of size is refused, as the end of the test shows.
    ASSERT_EQ(HI_MPI_VENC_GetChnAttr(venc, &attr), 0);
    attr.rc.dst_frame_rate = 30;
    attr.rc.bit_rate = 500;
    ASSERT_EQ(HI_MPI_VENC_SetChnAttr(venc, &attr), 0);
    mpp_control_step_us(1000000);
    auto frames = take_all();
    EXPECT_GE(frames.size(), 29u);
    EXPECT_EQ(frames[0].types.front(), 7) << "the new rate starts with a key frame";
    venc_chn_attr back;
    ASSERT_EQ(HI_MPI_VENC_GetChnAttr(venc, &back), 0);
    EXPECT_EQ(back.rc.bit_rate, 500u);

    // The size of a live channel cannot change.
    attr.attr.pic_width = 320;
    // The maximum is raised along with the width, so the refusal cannot come from a width above
    // the maximum.
    attr.attr.max_width = 320;
    EXPECT_EQ(HI_MPI_VENC_SetChnAttr(venc, &attr), mpp_error(HI_ID_VENC, MPP_EN_NOT_PERM));
}

TEST_F(platform_test, query_counts_only_with_signal_and_user_picture_replaces_input)
{
    start_capture();
    start_encoder(PT_H264, 30, 30);
    mpp_input_format in = mpp_control_input(group);
    in.signal = false;
    // The input is lost while the whole chain is running, as when a cable is pulled.
    mpp_control_set_input(group, in);
    mpp_control_step_us(500000);
    EXPECT_TRUE(take_all().empty()) << "no signal and no user picture: nothing to encode";
    vi_chn_stat stat;
    ASSERT_EQ(HI_MPI_VI_Query(0, &stat), 0);
    EXPECT_EQ(stat.int_cnt, 0u);
    EXPECT_EQ(stat.frame_rate, 0u);

    vi_user_pic pic;
    pic.mode = VI_USERPIC_MODE_BGC;
    pic.bg_color = 0x0000FF;
    ASSERT_EQ(HI_MPI_VI_SetUserPic(0, &pic), 0);
    ASSERT_EQ(HI_MPI_VI_EnableUserPic(0), 0);
    mpp_control_step_us(500000);
    // Half a second is 15 frames, less one for the edges of the step.
    EXPECT_GE(take_all().size(), 14u) << "the user picture keeps the encoder fed";
    ASSERT_EQ(HI_MPI_VI_Query(0, &stat), 0);
    // A caller can therefore tell a real input from the filler picture by this counter, but not by
    // the encoder's output.
    EXPECT_EQ(stat.int_cnt, 0u) << "but the input counter stands still";

    in.signal = true;
    mpp_control_set_input(group, in);
    // The user picture is still on here, and the counter moves again as soon as the signal is
    // back.
    mpp_control_step_us(500000);
    ASSERT_EQ(HI_MPI_VI_Query(0, &stat), 0);
    EXPECT_GE(stat.int_cnt, 14u);
    // A channel whose user picture is on refuses to stop until it is off.
    EXPECT_NE(HI_MPI_VI_DisableChn(0), 0);
    ASSERT_EQ(HI_MPI_VI_DisableUserPic(0), 0);
    EXPECT_EQ(HI_MPI_VI_DisableChn(0), 0);
}

TEST_F(platform_test, full_queue_drops_until_a_key_frame)
{
    start_capture();
    start_encoder(PT_H264, 30, 30);
    mpp_control_step_us(4000000); // 120 frames, the queue holds 64
    uint64_t encoded = 0, dropped = 0;
    ASSERT_TRUE(mpp_venc_counters(venc, &encoded, &dropped));
    EXPECT_EQ(encoded, 64u);
    // Of the 120 frames 64 fill the queue, which leaves about 56 to be dropped.
    EXPECT_GT(dropped, 50u);
    auto frames = take_all();
    EXPECT_EQ(frames.size(), 64u);
    mpp_control_step_us(1000000);
    frames = take_all();
    ASSERT_FALSE(frames.empty());
    // A dependent frame would refer to dropped pictures the reader never received, so it could not
    // be decoded.
    EXPECT_EQ(frames[0].types.front(), 7) << "after a drop the reader restarts at a key frame";
}

TEST_F(platform_test, h265_frames_carry_their_parameter_sets_and_unit_types)
{
    start_capture();
    // Filled in by hand, since start_encoder sets no rate control mode for H.265.
    venc_chn_attr attr;
    attr.attr.type = PT_H265;
    attr.attr.pic_width = attr.attr.max_width = 160;
    attr.attr.pic_height = attr.attr.max_height = 96;
    attr.rc.mode = VENC_RC_MODE_H265CBR;
    attr.rc.src_frame_rate = attr.rc.dst_frame_rate = 30;
    attr.rc.gop = 30;
    attr.rc.bit_rate = 300;
    ASSERT_EQ(HI_MPI_VENC_CreateChn(venc, &attr), 0);
    mpp_chn src{HI_ID_VPSS, 0, 0}, dst{HI_ID_VENC, 0, venc};
    ASSERT_EQ(HI_MPI_SYS_Bind(&src, &dst), 0);
    ASSERT_EQ(HI_MPI_VENC_StartRecvPic(venc), 0);
    // About nine frames, well short of the GOP of 30, so only the first is a key frame and
    // frames[1] must be a dependent one.
    mpp_control_step_us(300000);
    auto frames = take_all();
    ASSERT_GE(frames.size(), 2u);
    const std::vector<int>& key = frames[0].types;
    // The VPS, SPS and PPS of H.265.
    for (int type : {32, 33, 34})
        EXPECT_NE(std::find(key.begin(), key.end(), type), key.end()) << type;
    // Both kinds of IDR picture are accepted, with and without leading pictures allowed after it.
    EXPECT_TRUE(key.back() == 19 || key.back() == 20) << key.back();
    EXPECT_LT(frames[1].types.back(), 16) << "a trailing picture";
}

TEST_F(platform_test, mjpeg_pictures_are_single_jpeg_packs)
{
    start_capture();
    // Five pictures per second out of 30, so one second gives at least four.
    start_encoder(PT_MJPEG, 30, 5);
    mpp_control_step_us(1000000);
    auto frames = take_all();
    ASSERT_GE(frames.size(), 4u);
    for (auto& f : frames) {
        ASSERT_EQ(f.types.size(), 1u);
        ASSERT_GE(f.bytes.size(), 4u);
        EXPECT_EQ(f.bytes[0], 0xFF);
        EXPECT_EQ(f.bytes[1], 0xD8) << "JPEG start of image";
    }
}

TEST_F(platform_test, injected_failure_hits_only_the_next_call_and_journal_records_calls)
{
    // Switched on after SetUp, so that its calls are not in the list compared below.
    mpp_control_journal(true);
    mpp_control_fail_next("HI_MPI_VENC_CreateChn", int32_t(0xA008800C));
    venc_chn_attr attr;
    attr.attr.pic_width = attr.attr.max_width = 160;
    attr.attr.pic_height = attr.attr.max_height = 96;
    attr.rc.mode = VENC_RC_MODE_H264CBR;
    attr.rc.src_frame_rate = attr.rc.dst_frame_rate = 30;
    // The code is above the largest int32_t and is cast to the signed type the call returns. The
    // three calls then go through the injected failure, which creates nothing, a real creation,
    // and a refusal because the channel exists.
    EXPECT_EQ(HI_MPI_VENC_CreateChn(3, &attr), int32_t(0xA008800C));
    EXPECT_EQ(HI_MPI_VENC_CreateChn(3, &attr), 0);
    EXPECT_EQ(HI_MPI_VENC_CreateChn(3, &attr), mpp_error(HI_ID_VENC, MPP_EN_EXIST));
    auto journal = mpp_control_take_journal();
    // Calls that failed are recorded like the one that worked.
    EXPECT_EQ(journal, (std::vector<std::string>{"HI_MPI_VENC_CreateChn 3", "HI_MPI_VENC_CreateChn 3",
                                                 "HI_MPI_VENC_CreateChn 3"}));
}

TEST_F(platform_test, refusals_carry_the_module_error_codes)
{
    venc_chn_attr attr;
    attr.attr.type = 27;
    attr.attr.pic_width = attr.attr.pic_height = 64;
    EXPECT_EQ(HI_MPI_VENC_CreateChn(1, &attr), int32_t(0xA0088008)) << "unsupported payload";
    rgn_attr region;
    EXPECT_EQ(HI_MPI_RGN_GetAttr(5, &region), int32_t(0xA0038005)) << "no such region";
    EXPECT_LT(HI_MPI_VENC_GetFd(7), 0);
    venc_chn_attr back;
    EXPECT_NE(HI_MPI_VENC_GetChnAttr(7, &back), 0);
    // Device 2 was never given attributes, and enabling needs them first.
    EXPECT_EQ(HI_MPI_VI_EnableDev(2), mpp_error(HI_ID_VI, MPP_EN_NOT_CONFIG));
    // Puts the platform back to before HI_MPI_SYS_Init, which the next three checks depend on.
    mpp_control_reset();
    EXPECT_EQ(HI_MPI_SYS_Exit(), 0) << "exit works on a system never initialised";
    // With the system down, a null pointer still gets its own error: the argument is checked
    // before the state. The valid attributes below reach the state check.
    EXPECT_EQ(HI_MPI_VPSS_CreateGrp(0, nullptr), mpp_error(HI_ID_VPSS, MPP_EN_NULL_PTR));
    vpss_grp_attr grp;
    grp.max_width = grp.max_height = 1024;
    EXPECT_EQ(HI_MPI_VPSS_CreateGrp(0, &grp), mpp_error(HI_ID_VPSS, MPP_EN_SYS_NOTREADY));
}

TEST_F(platform_test, blocks_map_and_hold_a_user_picture)
{
    uint32_t block = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 160 * 96 * 3 / 2, nullptr);
    ASSERT_NE(block, VB_INVALID_HANDLE);
    uint32_t phys = HI_MPI_VB_Handle2PhysAddr(block);
    ASSERT_NE(phys, 0u);
    EXPECT_EQ(HI_MPI_VB_Handle2PoolId(block), 0u);
    // The physical address is only a number to the program; the memory has to be mapped before it
    // can be written.
    auto* mem = static_cast<uint8_t*>(HI_MPI_SYS_Mmap(phys, 160 * 96 * 3 / 2));
    ASSERT_NE(mem, nullptr);
    // Fills only the luma, 160 * 96 = 15360 bytes; the chroma starts right behind it, as
    // phys_addr[1] says.
    memset(mem, 200, 160 * 96);
    vi_user_pic pic;
    pic.frame.width = 160;
    pic.frame.height = 96;
    pic.frame.phys_addr[0] = phys;
    pic.frame.phys_addr[1] = phys + 160 * 96;
    pic.frame.stride[0] = pic.frame.stride[1] = 160;
    EXPECT_EQ(HI_MPI_VI_SetUserPic(0, &pic), 0);
    pic.frame.phys_addr[0] = 0x1000; // not block memory
    EXPECT_NE(HI_MPI_VI_SetUserPic(0, &pic), 0);
    // Two blocks of the pool exist; the third is refused.
    EXPECT_NE(HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 100, nullptr), VB_INVALID_HANDLE);
    // A request for 100 bytes takes a whole block, so the two blocks are used up whatever sizes
    // were asked for.
    EXPECT_EQ(HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 100, nullptr), VB_INVALID_HANDLE);
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(block), 0);
    // A released handle no longer leads to an address or a pool.
    EXPECT_EQ(HI_MPI_VB_Handle2PhysAddr(block), 0u);
    EXPECT_EQ(HI_MPI_VB_Handle2PoolId(block), VB_INVALID_POOLID);
}

TEST(platform_inputs, input_list_parses_and_rejects_malformed_text)
{
    mpp_control_reset();
    // Items go to groups 0 to 3 by position. The second holds only a space and counts as empty.
    EXPECT_TRUE(mpp_control_parse_inputs("1280x720@50, ,720x576@25i,off"));
    EXPECT_EQ(mpp_control_input(0).width, 1280u);
    EXPECT_EQ(mpp_control_input(0).frame_rate, 50u);
    EXPECT_EQ(mpp_control_input(1).width, 1920u) << "an empty item keeps the format";
    EXPECT_TRUE(mpp_control_input(2).interlaced);
    EXPECT_FALSE(mpp_control_input(3).signal);
    // In order: no rate, sizes that are not numbers, a size too small, a rate of zero, an unknown
    // letter after the rate, and five items for four groups.
    for (const char* bad : {"1280x720", "axb@30", "10x10@30", "1280x720@0", "1280x720@30p", "a,b,c,d,e"})
        EXPECT_FALSE(mpp_control_parse_inputs(bad)) << bad;
    EXPECT_EQ(mpp_control_input(0).width, 1280u) << "a bad list changes nothing";
    mpp_control_reset();
}

TEST(platform_inputs, the_simulated_unit_follows_its_input_file_while_it_runs)
{
    mpp_control_reset();
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X's.
    char dir[] = "/tmp/encoderd_inputs_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/inputs";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("640x360@25\n", f);
    fclose(f);
    // The "@" marks the value as the path of a file to read and not as a list of inputs.
    setenv("ENCODERD_SIM_INPUTS", ("@" + path).c_str(), 1);
    mpp_control_inputs_from_environment();
    EXPECT_EQ(mpp_control_input(0).width, 640u);
    vb_conf vb;
    vb.max_pool_cnt = 1;
    ASSERT_EQ(HI_MPI_VB_SetConf(&vb), 0);
    ASSERT_EQ(HI_MPI_VB_Init(), 0);
    sys_conf sys;
    ASSERT_EQ(HI_MPI_SYS_SetConf(&sys), 0);
    ASSERT_EQ(HI_MPI_SYS_Init(), 0); // real-time capture threads: one of them watches the file
    // The new list is written under another name and renamed over the old one, so the watching
    // thread never sees a half-written file.
    f = fopen((path + ".new").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("320x240@50,off\n", f);
    fclose(f);
    // A later change time than the first file's (one-second resolution).
    struct timespec times[2] = {{time(nullptr) + 5, 0}, {time(nullptr) + 5, 0}};
    // Done before the rename, so that the file already carries its later time when it appears
    // under the watched name.
    ASSERT_EQ(utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0), 0);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    // Input 1 going off shows that the new list was read; only then are the values of input 0
    // worth checking.
    while (mpp_control_input(1).signal)
        usleep(50000); // ctest's time-out ends a stuck test
    EXPECT_EQ(mpp_control_input(0).width, 320u);
    EXPECT_EQ(mpp_control_input(0).frame_rate, 50u);
    // The environment belongs to the whole process, and later tests must not pick up this path.
    unsetenv("ENCODERD_SIM_INPUTS");
    mpp_control_reset();
    remove(path.c_str());
    rmdir(dir);
}

} // namespace
