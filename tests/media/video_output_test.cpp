// The monitor-output wrappers against the software media platform: the timing
// table, the platform calls each wrapper makes in order, and the stop after a
// failed first step.
#include "media/video_output.h"
#include "platform/mpp/mpp_clock.h"
#include "platform/mpp/mpp_control.h"
#include "platform/mpp/mpp_sys.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Brings the software platform up with one pool of a single 4096-byte block, enough for tests that
// check calls and states but move no pictures. The reset at both ends keeps enabled devices,
// bindings and armed failures from leaking between tests.
class video_output : public ::testing::Test {
protected:
    void SetUp() override
    {
        mpp_control_reset();
        mpp_clock_set_manual(true);
        // The buffer pool is configured and initialised before the system, the order the HiSilicon
        // media platform uses.
        vb_conf vb;
        vb.max_pool_cnt = 1;
        vb.comm_pool[0].blk_size = 4096;
        vb.comm_pool[0].blk_cnt = 1;
        ASSERT_EQ(HI_MPI_VB_SetConf(&vb), 0);
        ASSERT_EQ(HI_MPI_VB_Init(), 0);
        sys_conf sys;
        ASSERT_EQ(HI_MPI_SYS_SetConf(&sys), 0);
        ASSERT_EQ(HI_MPI_SYS_Init(), 0);
        // Recording starts last, so the set-up calls above stay out of the lists the tests
        // compare.
        mpp_control_journal(true);
    }
    void TearDown() override { mpp_control_reset(); }

    // The journal without the object numbers.
    static std::vector<std::string> calls()
    {
        std::vector<std::string> out;
        // Taking the journal also empties it, so a second calls() returns just what happened since
        // the first. A line without a space is kept whole, since find then gives npos.
        for (const std::string& line : mpp_control_take_journal())
            out.push_back(line.substr(0, line.find(' ')));
        return out;
    }
};

TEST(video_output_timing, codes_give_size_and_rate_and_unknown_codes_fail)
{
    struct row {
        int code;
        uint32_t w, h, fps;
    };
    // Several codes share a timing: 0 and 33, 9 and 11, 10 and 12. A code therefore cannot be
    // recovered from its size and rate.
    const row known[] = {{0, 720, 576, 25},    {1, 720, 480, 30},    {4, 1920, 1080, 24},  {5, 1920, 1080, 25},
                         {6, 1920, 1080, 30},  {7, 1280, 720, 50},   {8, 1280, 720, 60},   {9, 1920, 1080, 50},
                         {10, 1920, 1080, 60}, {11, 1920, 1080, 50}, {12, 1920, 1080, 60}, {13, 720, 576, 50},
                         {14, 720, 480, 60},   {15, 640, 480, 60},   {16, 800, 600, 60},   {17, 1024, 768, 60},
                         {18, 1280, 1024, 60}, {19, 1366, 768, 60},  {20, 1440, 900, 60},  {21, 1280, 800, 60},
                         {22, 1680, 1050, 60}, {24, 1600, 1200, 60}, {25, 1920, 1200, 60}, {30, 3840, 2160, 30},
                         {32, 3840, 2160, 60}, {33, 720, 576, 25}};
    for (const row& r : known) {
        // Fresh zeros for every row keep a result left from the previous code from passing as this
        // one's.
        uint32_t w = 0, h = 0, fps = 0;
        ASSERT_EQ(HI35XXX_COMM_VO_GetWH(r.code, &w, &h, &fps), 0) << r.code;
        EXPECT_EQ(w, r.w) << r.code;
        EXPECT_EQ(h, r.h) << r.code;
        EXPECT_EQ(fps, r.fps) << r.code;
    }
    // These are the gaps inside the table (2, 3, 23, 26 to 29, 31) and values beyond both of its
    // ends.
    for (int code : {-1, 2, 3, 23, 26, 27, 28, 29, 31, 34, 35, 100}) {
        // The outs start at 7 so that a write shows: left alone they add up to 21, while zeroed
        // outs would give 0.
        uint32_t w = 7, h = 7, fps = 7;
        testing::internal::CaptureStdout();
        EXPECT_EQ(HI35XXX_COMM_VO_GetWH(code, &w, &h, &fps), -1) << code;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("[HI35XXX_COMM_VO_GetWH]-"), std::string::npos) << out;
        EXPECT_NE(out.find("vo enIntfSync not support!"), std::string::npos) << out;
        EXPECT_EQ(w + h + fps, 21u) << "outs untouched for code " << code;
    }
}

TEST_F(video_output, a_monitor_chain_starts_and_stops_with_the_platform_calls_in_order)
{
    ASSERT_EQ(HI35XXX_COMM_VO_MemConfig(0, "ddr0"), 0);
    vo_pub_attr pub;
    // In the timing table above, code 6 is 1920x1080 at 30.
    pub.intf_sync = 6;
    ASSERT_EQ(HI35XXX_COMM_VO_StartDev(0, &pub), 0);
    vo_video_layer_attr layer;
    layer.image_size = {1365, 767}; // odd sizes: the channel takes the even part
    // The display rectangle differs from the image size on purpose: the channel rectangle checked
    // below is 1364x766, which follows from 1365x767 and not from 1366x768.
    layer.disp_rect.width = 1366;
    layer.disp_rect.height = 768;
    ASSERT_EQ(HI35XXX_COMM_VO_StartLayer(0, &layer), 0);
    // StartChn gets no size. It reads the layer's attributes back and derives the channel
    // rectangle from them, so the layer must be started first.
    ASSERT_EQ(HI35XXX_COMM_VO_StartChn(0), 0);
    vo_wbc_attr wbc;
    ASSERT_EQ(HI35XXX_COMM_VO_StartWbc(0, &wbc), 0);
    vo_wbc_source source;
    ASSERT_EQ(HI35XXX_COMM_WBC_BindVo(0, &source), 0);
    // The receiving side comes first in the arguments and the source second: layer 0, channel 0 is
    // fed by group 3, channel 1.
    ASSERT_EQ(HI35XXX_COMM_VO_BindVpss(0, 0, 3, 1), 0);
    ASSERT_EQ(HI35XXX_COMM_Vpss_BindVpss(4, 0, 3, 2), 0);

    // StartChn accounts for three of these entries (query, set, enable), and the device, layer and
    // write-back starts for a set and an enable each. A swapped or extra platform call breaks the
    // comparison.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "HI_MPI_SYS_SetMemConf", "HI_MPI_VO_SetPubAttr", "HI_MPI_VO_Enable",
                           "HI_MPI_VO_SetVideoLayerAttr", "HI_MPI_VO_EnableVideoLayer", "HI_MPI_VO_GetVideoLayerAttr",
                           "HI_MPI_VO_SetChnAttr", "HI_MPI_VO_EnableChn", "HI_MPI_VO_SetWbcAttr",
                           "HI_MPI_VO_EnableWbc", "HI_MPI_VO_SetWbcSource", "HI_MPI_SYS_Bind", "HI_MPI_SYS_Bind"}));
    // Only the module is set; the default device and channel numbers find what MemConfig stored
    // for device 0.
    mpp_chn zone;
    zone.mod_id = HI_ID_VO;
    EXPECT_EQ(mpp_sys_mem_conf(zone), "ddr0");
    EXPECT_TRUE(mpp_vo_dev_enabled(0));
    EXPECT_TRUE(mpp_vo_layer_enabled(0));
    EXPECT_TRUE(mpp_vo_wbc_enabled(0));
    vo_chn_attr chn;
    bool enabled = false;
    ASSERT_TRUE(mpp_vo_chn_state(0, 0, &chn, &enabled));
    EXPECT_TRUE(enabled);
    EXPECT_EQ(chn.rect.x, 0);
    EXPECT_EQ(chn.rect.y, 0);
    EXPECT_EQ(chn.rect.width, 1364u);
    EXPECT_EQ(chn.rect.height, 766u);
    EXPECT_EQ(chn.priority, 0u);
    EXPECT_FALSE(chn.deflicker);

    // Processing channel 3/1 feeds display channel 0 of layer 0; 3/2 feeds 4/0.
    mpp_chn src;
    ASSERT_TRUE(mpp_sys_bound_source({HI_ID_VO, 0, 0}, &src));
    EXPECT_EQ(src.mod_id, HI_ID_VPSS);
    EXPECT_EQ(src.dev_id, 3);
    EXPECT_EQ(src.chn_id, 1);
    ASSERT_TRUE(mpp_sys_bound_source({HI_ID_VPSS, 4, 0}, &src));
    EXPECT_EQ(src.dev_id, 3);
    EXPECT_EQ(src.chn_id, 2);

    // Unbinding names both ends again, as binding did. The stops then run from the inside out:
    // channel, write-back, layer, device.
    EXPECT_EQ(HI35XXX_COMM_VO_UnBindVpss(0, 0, 3, 1), 0);
    // A null out pointer asks merely whether a source is bound.
    EXPECT_FALSE(mpp_sys_bound_source({HI_ID_VO, 0, 0}, nullptr));
    EXPECT_EQ(HI35XXX_COMM_VO_StopChn(0), 0);
    EXPECT_EQ(HI35XXX_COMM_VO_StopWbc(0), 0);
    EXPECT_EQ(HI35XXX_COMM_VO_StopLayer(0), 0);
    EXPECT_EQ(HI35XXX_COMM_VO_StopDev(0), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"HI_MPI_SYS_UnBind", "HI_MPI_VO_DisableChn", "HI_MPI_VO_DisableWbc",
                                                 "HI_MPI_VO_DisableVideoLayer", "HI_MPI_VO_Disable"}));
    EXPECT_FALSE(mpp_vo_dev_enabled(0));
    EXPECT_FALSE(mpp_vo_layer_enabled(0));
    EXPECT_FALSE(mpp_vo_wbc_enabled(0));
    // A stopped channel is still known to the platform, so the query succeeds and just the enabled
    // flag has changed.
    ASSERT_TRUE(mpp_vo_chn_state(0, 0, nullptr, &enabled));
    EXPECT_FALSE(enabled);
}

TEST_F(video_output, a_failing_first_step_skips_the_second_and_prints_the_code)
{
    // One start wrapper under test: the platform call made to fail, the wrapper name expected in
    // the printed message, and the call itself.
    struct step {
        const char* first;
        const char* wrapper;
        std::function<int()> run;
    };
    // The lambdas below capture these attributes by reference, so they must stay alive until the
    // loop has run.
    vo_pub_attr pub;
    vo_video_layer_attr layer;
    layer.image_size = {640, 480};
    vo_wbc_attr wbc;
    const step steps[] = {
        {"HI_MPI_VO_SetPubAttr", "HI35XXX_COMM_VO_StartDev", [&] { return HI35XXX_COMM_VO_StartDev(1, &pub); }},
        {"HI_MPI_VO_SetVideoLayerAttr", "HI35XXX_COMM_VO_StartLayer",
         [&] { return HI35XXX_COMM_VO_StartLayer(1, &layer); }},
        {"HI_MPI_VO_SetWbcAttr", "HI35XXX_COMM_VO_StartWbc", [&] { return HI35XXX_COMM_VO_StartWbc(1, &wbc); }},
    };
    for (const step& s : steps) {
        // Empties the journal so that calls() below holds this step's entries alone.
        mpp_control_take_journal();
        // Arms one failure of the named call. The cast turns the code into a negative int32_t; the
        // message shows it again as unsigned hex, while the wrapper returns plain -1.
        mpp_control_fail_next(s.first, int32_t(0xA00F8003));
        testing::internal::CaptureStdout();
        EXPECT_EQ(s.run(), -1) << s.wrapper;
        std::string out = testing::internal::GetCapturedStdout();
        // A single entry proves that the enable call was not reached after the failure.
        EXPECT_EQ(calls(), std::vector<std::string>{s.first}) << s.wrapper;
        EXPECT_NE(out.find(std::string("[") + s.wrapper + "]-"), std::string::npos) << out;
        EXPECT_NE(out.find("failed with 0xa00f8003!"), std::string::npos) << out;
    }
    EXPECT_FALSE(mpp_vo_dev_enabled(1));
    EXPECT_FALSE(mpp_vo_layer_enabled(1));
    EXPECT_FALSE(mpp_vo_wbc_enabled(1));

    // A channel on a layer that was never set up: the attribute query fails first.
    testing::internal::CaptureStdout();
    EXPECT_EQ(HI35XXX_COMM_VO_StartChn(5), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("failed with"), std::string::npos);
    EXPECT_EQ(calls(), std::vector<std::string>{"HI_MPI_VO_GetVideoLayerAttr"});

    // The channel attribute failure has its own message form.
    ASSERT_EQ(HI35XXX_COMM_VO_StartLayer(2, &layer), 0);
    // Drops the two entries StartLayer has just written, which would otherwise precede the
    // channel's own.
    mpp_control_take_journal();
    mpp_control_fail_next("HI_MPI_VO_SetChnAttr", int32_t(0xA00F8006));
    testing::internal::CaptureStdout();
    EXPECT_EQ(HI35XXX_COMM_VO_StartChn(2), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("HI35XXX_COMM_VO_StartChn("), std::string::npos);
    EXPECT_EQ(calls(), (std::vector<std::string>{"HI_MPI_VO_GetVideoLayerAttr", "HI_MPI_VO_SetChnAttr"}));

    mpp_control_fail_next("HI_MPI_SYS_SetMemConf", int32_t(0xA0028003));
    testing::internal::CaptureStdout();
    EXPECT_EQ(HI35XXX_COMM_VO_MemConfig(0, "ddr0"), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("HI_MPI_SYS_SetMemConf ERR !"), std::string::npos);
}

TEST_F(video_output, silent_bindings_return_the_platform_code)
{
    // The arguments are layer 0, display channel 1, then capture channel 8 as the source; the
    // source device comes out as 0.
    EXPECT_EQ(vo_bind_vi_chn(0, 1, 8), 0);
    mpp_chn src;
    ASSERT_TRUE(mpp_sys_bound_source({HI_ID_VO, 0, 1}, &src));
    EXPECT_EQ(src.mod_id, HI_ID_VI);
    EXPECT_EQ(src.dev_id, 0);
    EXPECT_EQ(src.chn_id, 8);
    EXPECT_NE(vo_bind_vi_chn(0, 1, 8), 0) << "the display channel already has a source";
    // The display channel takes one source at a time, so it is released here before another module
    // is bound to it.
    EXPECT_EQ(vo_unbind_vi_chn(0, 1), 0);
    // The source comes first this time: device 2 feeds channel 1 of layer 0, the reverse of the
    // argument order of vo_bind_vi_chn.
    EXPECT_EQ(vo_bind_vo_chn(2, 0, 1), 0);
    ASSERT_TRUE(mpp_sys_bound_source({HI_ID_VO, 0, 1}, &src));
    EXPECT_EQ(src.mod_id, HI_ID_VO);
    EXPECT_EQ(src.dev_id, 2);
    EXPECT_EQ(vo_unbind_vo_chn(0, 1), 0);
    // Capturing around a failing call shows that these helpers print nothing, so the caller has
    // just the return code to go by.
    testing::internal::CaptureStdout();
    EXPECT_NE(vo_unbind_vo_chn(0, 1), 0) << "nothing bound any more";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
