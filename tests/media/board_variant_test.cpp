// Capture devices by board variant, in the sandbox (whose /dev the test may fill):
// the SDI board's standard-definition input and its pin set-up commands.
#include "core/settings.h"
#include "media/input_monitor.h"
#include "media/media_system.h"
#include "media/video_capture.h"
#include "platform/mpp/mpp_control.h"
#include "platform/mpp/mpp_vi.h"
#include "platform/os/shell.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

// Probes that find nothing, so default_config gives the same settings whatever machine the tests
// run on.
int no_mac(const char*, std::string&) { return 0; }
int no_modem() { return 0; }

class board_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must stay first: a fatal failure returns from SetUp before the driver file is created in
        // /dev, and GoogleTest then skips the test body.
        ASSERT_EQ(access("/run/encoderd-sandbox", F_OK), 0) << "runs in the sandbox only";
        FILE* f = fopen("/dev/GV7601", "w"); // the SDI receiver's driver file
        ASSERT_NE(f, nullptr);
        fclose(f);
        // The emulated control state is shared by the whole process, so it is cleared on both
        // sides of a test; devices or channels left running would otherwise show up in the next
        // one.
        mpp_control_reset();
        default_config(device_probes{no_mac, no_modem});
        ASSERT_EQ(StartSys(), 0);
    }
    void TearDown() override
    {
        mpp_control_reset();
        unlink("/dev/GV7601");
    }
};

TEST_F(board_test, sdi_standard_definition_uses_the_second_device_and_the_sd_pins)
{
    group_config& cap = g_group_config[0];
    // The size has to be set before StartVi, which picks the device, template and pin commands by
    // it: 720 x 576 on group 0 leads to device 7, 1920 x 1080 on group 2 to device 2.
    cap.vi_cap_width = 720;
    cap.vi_cap_height = 576;
    // Must exist before StartVi to collect its shell commands. The whole list is compared, so an
    // extra, missing or reordered command fails the test.
    shell_recorder shell;
    testing::internal::CaptureStdout();
    ASSERT_EQ(StartVi(0, cap, cap.stream[0], g_system_config), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("pinmux_sdi 3 1\n"), std::string::npos) << out;
    EXPECT_EQ(shell.texts(), (std::vector<std::string>{"himm 0x120f00e4 1", "himm 0x120f0108 0", "himm 0x12290040 0"}));
    vi_dev_attr dev;
    bool enabled = false;
    ASSERT_TRUE(mpp_vi_dev_attr(7, &dev, &enabled));
    EXPECT_TRUE(enabled);
    EXPECT_EQ(dev.intf_mode, 0) << "SD template";
    EXPECT_EQ(dev.comp_mask[1], 0u);
    // Starts at a number no device has, so the 7 below can only come from the query. Outputs that
    // are not wanted are passed as null.
    int32_t bound = -1;
    ASSERT_TRUE(mpp_vi_chn_attr(24, nullptr, nullptr, nullptr, &bound));
    EXPECT_EQ(bound, 7);
    StopVi(0);
}

TEST_F(board_test, sdi_high_definition_uses_the_first_device_and_the_hd_pins)
{
    group_config& cap = g_group_config[2];
    cap.vi_cap_width = 1920;
    cap.vi_cap_height = 1080;
    shell_recorder shell;
    testing::internal::CaptureStdout();
    ASSERT_EQ(StartVi(2, cap, cap.stream[0], g_system_config), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("pinmux_sdi 1 0\n"), std::string::npos);
    EXPECT_EQ(shell.texts(),
              (std::vector<std::string>{"himm 0x120f004c 1", "himm 0x120f0070 2", "himm 0x12240010 0x4"}));
    vi_dev_attr dev;
    ASSERT_TRUE(mpp_vi_dev_attr(2, &dev, nullptr));
    // The HD template has mode 3 where the SD one has 0, which tells the two apart.
    EXPECT_EQ(dev.intf_mode, 3);
    EXPECT_EQ(dev.clk_edge, 0) << "SDI board: HD template as it is";
    StopVi(2);
}

TEST_F(board_test, a_channel_that_refuses_to_stop_loses_its_user_picture_and_stops)
{
    group_config& cap = g_group_config[1];
    ASSERT_EQ(StartVi(1, cap, cap.stream[0], g_system_config), 0);
    vi_user_pic pic;
    pic.mode = VI_USERPIC_MODE_BGC;
    // An enabled user picture is what makes the first attempt to disable channel 16 fail.
    ASSERT_EQ(HI_MPI_VI_SetUserPic(16, &pic), 0);
    ASSERT_EQ(HI_MPI_VI_EnableUserPic(16), 0);
    // Switched on only now, so that the journal begins with the calls of the stop and not with the
    // set-up above.
    mpp_control_journal(true);
    testing::internal::CaptureStdout();
    HI35XXX_COMM_VI_Stop(2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("HI_MPI_VI_DisableChn 16 failed with"), std::string::npos) << out;
    auto journal = mpp_control_take_journal();
    // The refused disable, the removal of the user picture, then the retry. Only these first three
    // calls are fixed; later ones may change freely.
    EXPECT_EQ(std::vector<std::string>(journal.begin(), journal.begin() + 3),
              (std::vector<std::string>{"HI_MPI_VI_DisableChn 16", "HI_MPI_VI_DisableUserPic 16",
                                        "HI_MPI_VI_DisableChn 16"}));
    // Starts as true so that the false expected below must come from the query.
    bool enabled = true;
    ASSERT_TRUE(mpp_vi_chn_attr(16, nullptr, nullptr, &enabled, nullptr));
    EXPECT_FALSE(enabled);
}

// The receiver's audio routing: registers 6 and 7 follow group 0's audio input,
// 8 and 9 group 1's; the sandbox's receiver file records each write's three bytes.
TEST_F(board_test, receiver_audio_routing_registers)
{
    struct case_t {
        uint32_t input0, input1;
        // Four writes of three bytes: 0x94, the register, the value. For inputs 1 and 0, registers
        // 6 and 7 get 'H', 8 and 9 get 'A'. The literals are split because a hex escape takes in
        // every hex digit after it: "\x08A" would be one character, while H and J are no hex
        // digits and need no split.
        std::string written;
    } cases[] = {
        {1, 0, "\x94\x06H\x94\x07H\x94\x08" "A\x94\x09" "A"},
        {0, 1, "\x94\x06" "B\x94\x07" "B\x94\x08" "D\x94\x09" "D"},
        {2, 2, "\x94\x06J\x94\x07J\x94\x08" "E\x94\x09" "E"},
    };
    for (const case_t& c : cases) {
        // Opening with "w" empties the file, so what is read back holds this case's writes alone.
        FILE* f = fopen("/dev/GV7601", "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        g_group_config[0].aenc_input = c.input0;
        g_group_config[1].aenc_input = c.input1;
        EXPECT_EQ(it66021_monitor::apply_receiver_config(), 0);
        std::ifstream in("/dev/GV7601", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.written) << c.input0 << c.input1;
    }
    // No receiver device: nothing to route.
    unlink("/dev/GV7601");
    EXPECT_EQ(it66021_monitor::apply_receiver_config(), 0);
}

} // namespace
