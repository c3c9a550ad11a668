// Capture, encoder and no-signal set-up read back from the software platform.
#include "media_fixture.h"

#include "core/settings.h"
#include "media/hw_numbering.h"
#include "media/media_system.h"
#include "media/no_signal.h"
#include "media/video_capture.h"
#include "media/video_encoder.h"
#include "platform/mpp/mpp_control.h"
#include "platform/mpp/mpp_sys.h"
#include "platform/mpp/mpp_venc.h"
#include "platform/mpp/mpp_vi.h"
#include "platform/mpp/mpp_vpss.h"

#include <gtest/gtest.h>

namespace {

// Gives every test a started system with 1920x1080 input at 50 frames per second. The tests then
// edit the global group and system settings before starting capture or encoders, since those calls
// read the settings they are handed.
class setup_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        small_media_settings(1920, 1080, 50);
        ASSERT_EQ(StartSys(), 0);
    }
    void TearDown() override { mpp_control_reset(); }
};

TEST_F(setup_test, interlaced_capture_by_field_settings)
{
    struct row {
        uint32_t bottom_only, field_to_frame;
        uint32_t cap_height, dest_height;
        int cap_sel, scan;
    };
    // From a configured height of 540, field_to_frame halves the captured height to 270, keeps the
    // target at 540 and scans progressively. Bottom-only does the opposite: it captures 540,
    // halves the target to 270 and selects the bottom field.
    const row rows[] = {
        {0, 0, 540, 540, VI_CAPSEL_BOTH, VI_SCAN_INTERLACED},
        {0, 1, 270, 540, VI_CAPSEL_BOTH, VI_SCAN_PROGRESSIVE},
        {1, 0, 540, 270, VI_CAPSEL_BOTTOM, VI_SCAN_INTERLACED},
    };
    group_config& cap = g_group_config[1];
    cap.vi_cap_height = 540;
    cap.vi_cap_interlaced = 1;
    for (const row& r : rows) {
        g_system_config.interlaced_only_bottom = r.bottom_only;
        g_system_config.field_to_frame = r.field_to_frame;
        ASSERT_EQ(StartVi(1, cap, cap.stream[0], g_system_config), 0);
        vi_chn_attr attr;
        int32_t dev = -1;
        // Null skips the outs that are not wanted. Group 1 is looked up through hw_vi_chn and sits
        // on device 4.
        ASSERT_TRUE(mpp_vi_chn_attr(hw_vi_chn(1), &attr, nullptr, nullptr, &dev));
        EXPECT_EQ(dev, 4);
        EXPECT_EQ(attr.cap_rect.height, r.cap_height);
        EXPECT_EQ(attr.dest_size.height, r.dest_height);
        EXPECT_EQ(attr.cap_sel, r.cap_sel);
        EXPECT_EQ(attr.scan_mode, r.scan);
        // Stops the group so the next row starts it afresh with its own field settings.
        StopVi(1);
    }
}

TEST_F(setup_test, capture_device_rotation_mirror_crop_and_processing_strengths)
{
    group_config& cap = g_group_config[0];
    cap.vi_rotate = 1;
    // The value 3 turns on mirror and flip together, as both flags are checked below.
    cap.vi_flip_mirror = 3;
    cap.vi_crop_enable = 1;
    cap.vi_crop_x = 100;
    cap.vi_crop_y = 50;
    cap.vi_crop_width = 640;
    cap.vi_crop_height = 360;
    g_system_config.vpss_ie_strength = 7;
    ASSERT_EQ(StartVi(0, cap, cap.stream[0], g_system_config), 0);
    vi_dev_attr dev;
    bool enabled = false;
    // Group 0 uses capture device 6, capture channel 24 and processing group 3; the literal
    // numbers below are these.
    ASSERT_TRUE(mpp_vi_dev_attr(6, &dev, &enabled));
    EXPECT_TRUE(enabled);
    EXPECT_EQ(dev.intf_mode, 3) << "HD template";
    EXPECT_EQ(dev.clk_edge, 2) << "no receiver device here: double edge";
    // Twice the 1920 pixels of the input width.
    EXPECT_EQ(dev.active_width, 3840u);
    vi_chn_attr attr;
    int32_t rotate = 0;
    ASSERT_TRUE(mpp_vi_chn_attr(24, &attr, &rotate, &enabled, nullptr));
    EXPECT_EQ(rotate, 1);
    EXPECT_TRUE(attr.mirror);
    EXPECT_TRUE(attr.flip);
    vpss_crop_info crop;
    ASSERT_EQ(HI_MPI_VPSS_GetGrpCrop(3, &crop), 0);
    EXPECT_TRUE(crop.enable);
    // The crop turns with the picture: the configured y of 50 becomes x, and y is 1920 - 100 - 640
    // = 1180, measured from the far end of the old width.
    EXPECT_EQ(crop.crop_rect.x, 50);
    EXPECT_EQ(crop.crop_rect.y, 1180);
    vpss_grp_param param;
    ASSERT_TRUE(mpp_vpss_grp_state(3, nullptr, nullptr, &param));
    EXPECT_EQ(param.ie_strength, 7u);
    mpp_chn src;
    ASSERT_TRUE(mpp_sys_bound_source({HI_ID_VPSS, 3, 0}, &src));
    EXPECT_EQ(src.mod_id, HI_ID_VI);
    EXPECT_EQ(src.chn_id, 24);
    StopVi(0);
    // Stopping capture also removes the binding from the capture channel to the processing group.
    EXPECT_FALSE(mpp_sys_bound_source({HI_ID_VPSS, 3, 0}, nullptr));
}

TEST_F(setup_test, encoder_attributes_from_the_stream_settings)
{
    group_config& cap = g_group_config[0];
    ASSERT_EQ(StartVi(0, cap, cap.stream[0], g_system_config), 0);
    stream_config& st = cap.stream[0];
    // Asks for codec 96 at 320x180 and 60 frames per second, deliberately more than the 50 of the
    // input.
    enable_stream(0, 0, 96, 320, 180, 60, 50);
    st.venc_bitrate = 4000;
    st.venc_rc_mode = 0;
    st.venc_ts_muxrate = 0;
    // Both limits lie outside the range the encoder takes: 51 comes down to 45 and 2 goes up to 5.
    g_system_config.max_qp = 51;
    g_system_config.min_qp = 2;
    g_system_config.auto_super_frame_reencode = 1;
    g_system_config.slice_split_size = 2000000;
    ASSERT_EQ(StartVenc(0, 0, cap, st, g_system_config), 0);
    venc_chn_attr attr;
    ASSERT_EQ(HI_MPI_VENC_GetChnAttr(12, &attr), 0);
    EXPECT_EQ(attr.rc.mode, VENC_RC_MODE_H264CBR);
    EXPECT_EQ(attr.rc.src_frame_rate, 50u) << "60 fps asked of a 50 fps input";
    EXPECT_EQ(attr.rc.dst_frame_rate, 50u);
    // Two bytes per pixel, rounded up to a multiple of 64: 320 * 180 * 2 = 115200 is already 1800
    // * 64, so it stays as it is.
    EXPECT_EQ(attr.attr.buf_size, (320u * 180 * 2 + 63) / 64 * 64);
    venc_h264_vui vui;
    ASSERT_EQ(HI_MPI_VENC_GetH264Vui(12, &vui), 0);
    // The time scale is twice the configured rate, 2 * 60, although rate control was cut to 50.
    EXPECT_EQ(vui.time_scale, 120u) << "the VUI keeps the rate as set";
    EXPECT_EQ(vui.aspect_ratio_idc, 1u);
    venc_rc_param rc;
    ASSERT_EQ(HI_MPI_VENC_GetRcParam(12, &rc), 0);
    EXPECT_EQ(rc.max_qp, 45u);
    EXPECT_EQ(rc.min_qp, 5u);
    // The encoder takes a clamped copy; the settings keep what was stored.
    EXPECT_EQ(g_system_config.max_qp, 51u);
    EXPECT_EQ(g_system_config.min_qp, 2u);
    venc_super_frame_cfg super;
    ASSERT_EQ(HI_MPI_VENC_GetSuperFrameCfg(12, &super), 0);
    EXPECT_EQ(super.mode, 2);
    // The division comes first and truncates: 4000000 / 60 = 66666, times 50 is 3333300.
    // Multiplying first would give 3333333 and fail the comparison.
    EXPECT_EQ(super.i_bits_thr, 4000u * 1000 / 60 * 50);
    venc_h264_slice_split split;
    ASSERT_EQ(HI_MPI_VENC_GetH264SliceSplit(12, &split), 0);
    // The bound is 320 * 180 * 3 / 4 = 43200, far below the 2000000 asked for.
    EXPECT_EQ(split.slice_size, 320u * 180 * 3 / 4) << "a slice no larger than the picture";
    EXPECT_EQ(g_system_config.slice_split_size, 2000000u);
    venc_h264_poc poc;
    ASSERT_EQ(HI_MPI_VENC_GetH264Poc(12, &poc), 0);
    EXPECT_EQ(poc.poc_type, 2u);
    StopVenc(0, 0);
    EXPECT_FALSE(mpp_venc_exists(12));
}

TEST_F(setup_test, codec_and_rate_control_choices)
{
    group_config& cap = g_group_config[2];
    ASSERT_EQ(StartVi(2, cap, cap.stream[0], g_system_config), 0);
    stream_config& st = cap.stream[1];
    // Codec 1002 selects MJPEG, and rate control mode 1 makes it the variable bit rate form.
    // Stream 1 of group 2 lands on hardware channel 5.
    enable_stream(2, 1, 1002, 160, 96, 30);
    st.venc_rc_mode = 1;
    ASSERT_EQ(StartVenc(2, 1, cap, st, g_system_config), 0);
    venc_chn_attr attr;
    ASSERT_EQ(HI_MPI_VENC_GetChnAttr(5, &attr), 0);
    EXPECT_EQ(attr.rc.mode, VENC_RC_MODE_MJPEGVBR);
    EXPECT_EQ(attr.rc.min_qfactor, 60u);
    EXPECT_EQ(attr.rc.max_qfactor, 95u);
    // Frees channel 5, so that the existence checks below speak about the failed starts and not
    // about this encoder.
    StopVenc(2, 1);

    st.venc_codec = 265;
    testing::internal::CaptureStdout();
    // The inner start hands back the platform's own code, whereas StartVenc turns a failure into
    // -1 and prints a message.
    EXPECT_EQ(HI35XXX_COMM_VENC_Start(5, cap, st, g_system_config), int(0xA0088008));
    EXPECT_EQ(StartVenc(2, 1, cap, st, g_system_config), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("start venc failed!"), std::string::npos);
    EXPECT_FALSE(mpp_venc_exists(5));
    // The codec is a working one again, which leaves rate control mode 2 as the reason for the
    // failure.
    st.venc_codec = 96;
    st.venc_rc_mode = 2;
    EXPECT_EQ(HI35XXX_COMM_VENC_Start(5, cap, st, g_system_config), -1) << "unknown rate control";
    EXPECT_FALSE(mpp_venc_exists(5));
}

TEST_F(setup_test, no_signal_colour_alternates_and_type_zero_only_hides)
{
    g_system_config.no_sig_type = 2;
    g_system_config.no_sig_color1 = 0x112233;
    g_system_config.no_sig_color2 = 0x445566;
    for (int g : {0, 1})
        ASSERT_EQ(StartVi(g, g_group_config[g], g_group_config[g].stream[0], g_system_config), 0);
    vi_user_pic pic;
    bool shown = false;
    show_nosignal_picture(0);
    ASSERT_TRUE(mpp_vi_user_pic_state(24, &shown, &pic));
    // The colour is remembered, not compared with a fixed one, because the test does not rely on
    // where the shared counter starts. The four calls step through first, other, first, other.
    uint32_t first = pic.bg_color;
    EXPECT_TRUE(shown);
    EXPECT_EQ(pic.mode, VI_USERPIC_MODE_BGC);
    show_nosignal_picture(1); // the counter is shared by the groups
    show_nosignal_picture(0);
    ASSERT_TRUE(mpp_vi_user_pic_state(24, &shown, &pic));
    EXPECT_EQ(pic.bg_color, first) << "two steps of the shared counter later";
    show_nosignal_picture(0);
    ASSERT_TRUE(mpp_vi_user_pic_state(24, &shown, &pic));
    EXPECT_NE(pic.bg_color, first);
    EXPECT_TRUE(pic.bg_color == 0x112233u || pic.bg_color == 0x445566u);

    g_system_config.no_sig_type = 0;
    // The picture is still shown from the steps above, so hiding has to clear it before the next
    // call can prove that showing does nothing.
    hide_nosignal_picture(0);
    show_nosignal_picture(0);
    ASSERT_TRUE(mpp_vi_user_pic_state(24, &shown, nullptr));
    EXPECT_FALSE(shown) << "type 0: showing does nothing, hiding still hides";
}

TEST_F(setup_test, no_signal_picture_loads_once_and_a_missing_file_is_reported)
{
    // Blocks are counted against this starting value, so those already in use do not matter.
    int blocks = mpp_vb_blocks_in_use();
    EXPECT_EQ(load_nosignal_picture(), 0);
    // The second load succeeds without taking another block, which the count of one extra
    // confirms.
    EXPECT_EQ(load_nosignal_picture(), 0);
    EXPECT_EQ(mpp_vb_blocks_in_use(), blocks + 1);
    g_system_config.no_sig_type = 1;
    ASSERT_EQ(StartVi(3, g_group_config[3], g_group_config[3].stream[0], g_system_config), 0);
    EXPECT_EQ(set_nosignal_picture(3), 0);
    // Gives the block back and forgets the loaded picture, so the next load has to open the file
    // again instead of returning early.
    free_nosignal_picture();
    EXPECT_EQ(mpp_vb_blocks_in_use(), blocks);
    // The picture is opened by a relative name, so changing the working directory is enough to
    // make it missing.
    EXPECT_EQ(chdir("/"), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(load_nosignal_picture(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open file -> nosig.yuv fail\n");
    // The failed load leaves the block count where it started.
    EXPECT_EQ(mpp_vb_blocks_in_use(), blocks);
}

} // namespace
