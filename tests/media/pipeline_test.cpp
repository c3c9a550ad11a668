// The media pipeline on the software platform: build and teardown order of the
// four groups, the pump's dispatch, and the restarts that run while it pumps.
#include "media_fixture.h"

#include "core/settings.h"
#include "media/hw_numbering.h"
#include "media/pipeline.h"
#include "media/stream_pump.h"
#include "platform/mpp/mpp_clock.h"
#include "platform/mpp/mpp_control.h"
#include "platform/mpp/mpp_sys.h"
#include "platform/mpp/mpp_venc.h"
#include "platform/mpp/mpp_vi.h"
#include "platform/mpp/mpp_vpss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

// Runs the pipeline mostly with a live pump on its own thread and judges it by three records: the
// frames that reach a frame_recorder, the journal of platform calls, and the text printed to
// stdout. A typical test enables streams, builds, creates the recorder, starts the pump and waits
// for a number of frames instead of a fixed time. It then stops the pump, which joins the thread,
// before it looks at the pump's result or the journal. Restart requests are global and outlive a
// test, so the fixture clears the group requests before each one.
std::vector<std::string> with_prefix(const std::vector<std::string>& journal, const std::string& prefix)
{
    std::vector<std::string> out;
    for (auto& line : journal)
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
    return out;
}

// Needs the whole line to match and gives the first occurrence. A line that is absent gives
// journal.size(), so presence is tested by comparing the result with the size.
size_t index_of(const std::vector<std::string>& journal, const std::string& line)
{
    return size_t(std::find(journal.begin(), journal.end(), line) - journal.begin());
}

// Owns the pump thread. A test may stop the pump itself, or leave it to TearDown, which also
// covers a test cut short by a failed ASSERT.
class pipeline_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        small_media_settings();
        set_stream_pump_timeout_ms(5000);
        // take_group_reset returns the pending request and clears it, so a request left by an
        // earlier test cannot cause a rebuild in this one.
        take_group_reset(0), take_group_reset(1), take_group_reset(2), take_group_reset(3);
    }
    void TearDown() override
    {
        // The pump has to end first: it reads from the encoders that the teardown destroys, and a
        // std::thread still joinable at destruction would terminate the program.
        stop_pump();
        teardown_media_pipeline();
        mpp_control_reset();
        mpp_clock_set_manual(false);
    }
    void start_pump()
    {
        // The pump thread writes pump_result_ without a lock, so it may be read only after
        // stop_pump has joined.
        pump_ = std::thread([this] { pump_result_ = run_stream_pump(); });
    }
    void stop_pump()
    {
        // Returning before the request matters: with no pump to serve it, the request would stay
        // pending and end the next pump at once. It also makes a second call harmless.
        if (!pump_.joinable())
            return;
        request_pipeline_restart();
        pump_.join();
    }
    // Frames of a channel reaching the output manager.
    static size_t count(const std::vector<recorded_frame>& frames, int channel)
    {
        // A frame can also reach the private stream or the web receiver; counting just the two
        // muxer receivers keeps it from being counted twice.
        return size_t(std::count_if(frames.begin(), frames.end(), [&](const recorded_frame& f) {
            return f.channel == channel &&
                   (f.receiver == frame_receiver::muxer_video || f.receiver == frame_receiver::muxer_mjpeg);
        }));
    }

    std::thread pump_;
    // -2 stands until a pump has returned, so a check for 0 cannot pass by default.
    int pump_result_ = -2;
};

TEST_F(pipeline_test, build_and_teardown_follow_the_group_order)
{
    for (int g = 0; g < 4; ++g)
        enable_stream(g, 0, 96, 160, 96, 30);
    enable_stream(1, 2, 1002, 80, 48, 30);
    g_group_config[2].stream[3].venc_enable = 1; // no_use still set: no encoder
    mpp_control_journal(true);
    build_media_pipeline();
    auto built = mpp_control_take_journal();
    // Each group's capture, then its encoders, before the next group starts.
    size_t last = 0;
    for (int g = 0; g < 4; ++g) {
        // Hardware numbers run backwards: group 0 has n = 3, with devices 6 and 7, VPSS group 3
        // and encoders from 12, while group 3 has n = 0 and starts at 0.
        int n = 3 - g;
        size_t dev = index_of(built, "HI_MPI_VI_EnableDev " + std::to_string(2 * n));
        size_t grp = index_of(built, "HI_MPI_VPSS_StartGrp " + std::to_string(n));
        size_t venc = index_of(built, "HI_MPI_VENC_StartRecvPic " + std::to_string(hw_venc_chn(g, 0)));
        // Checking the encoder line alone is enough: with dev < grp < venc < size, the two earlier
        // lines must be present as well.
        ASSERT_LT(venc, built.size()) << "group " << g;
        EXPECT_LT(last, dev);
        EXPECT_LT(dev, grp);
        EXPECT_LT(grp, venc);
        last = venc;
        EXPECT_TRUE(encoder_started(g, 0));
        EXPECT_FALSE(encoder_start_failed(g, 0)) << "group " << g;
    }
    EXPECT_LT(index_of(built, "HI_MPI_SYS_Init"), index_of(built, "HI_MPI_VI_EnableDev 6"));
    // Stream 2 of group 1 is encoder (3 - 1) * 4 + 2 = 10.
    EXPECT_LT(index_of(built, "HI_MPI_VENC_StartRecvPic 10"), built.size()) << "MJPEG stream (1, 2)";
    EXPECT_FALSE(encoder_started(2, 3)) << "an enabled stream without outputs gets no encoder";
    // Four H.264 streams and one MJPEG stream make five; a sixth would mean that stream (2, 3) got
    // an encoder.
    EXPECT_EQ(with_prefix(built, "HI_MPI_VENC_CreateChn").size(), 5u);
    bool shown = false;
    EXPECT_TRUE(mpp_vi_user_pic_state(hw_vi_chn(0), &shown, nullptr));
    EXPECT_EQ(shown, g_system_config.no_sig_type != 0) << "the no-signal picture shows after the build";

    teardown_media_pipeline();
    auto down = mpp_control_take_journal();
    // The stages go down against the flow of pictures: encoder, then VPSS, then capture, so that
    // none loses its source while it still runs. Other calls may stand between these lines.
    const std::vector<std::string> group0 = {
        "HI_MPI_VENC_StopRecvPic 12", "HI_MPI_VENC_DestroyChn 12", "HI_MPI_VPSS_StopGrp 3",
        "HI_MPI_VPSS_DestroyGrp 3",   "HI_MPI_VI_DisableUserPic 24", "HI_MPI_VI_DisableChn 24",
        "HI_MPI_VI_DisableDev 6",     "HI_MPI_VI_DisableDev 7",
    };
    size_t at = 0;
    for (auto& line : group0) {
        size_t i = index_of(down, line);
        ASSERT_LT(i, down.size()) << line;
        EXPECT_LE(at, i) << line;
        at = i;
    }
    EXPECT_LT(index_of(down, "HI_MPI_VI_DisableDev 6"), index_of(down, "HI_MPI_VENC_StopRecvPic 8"))
        << "group 0 is torn down before group 1";
    // Device 1 belongs to group 3, the last to go, so the system exit has to follow all four
    // groups.
    EXPECT_LT(index_of(down, "HI_MPI_VI_DisableDev 1"), index_of(down, "HI_MPI_SYS_Exit"));
    EXPECT_FALSE(mpp_sys_initialised());
    EXPECT_FALSE(mpp_venc_exists(12));
}

TEST_F(pipeline_test, pump_dispatches_h264_with_parameter_sets_first_and_mjpeg_pictures)
{
    enable_stream(0, 0, 96, 160, 96, 30, 10);
    enable_stream(1, 1, 1002, 96, 64, 10);
    build_media_pipeline();
    for (int g = 0; g < 4; ++g)
        HI_MPI_VI_DisableUserPic(hw_vi_chn(g));
    frame_recorder rec;
    start_pump();
    rec.wait_until([&](const std::vector<recorded_frame>& f) { return count(f, 0) >= 25 && count(f, 5) >= 3; });
    stop_pump();
    EXPECT_EQ(pump_result_, 0);

    auto h264 = rec.frames(frame_receiver::muxer_video, 0);
    ASSERT_GE(h264.size(), 3u);
    EXPECT_EQ(h264[0].kind, 2);
    EXPECT_EQ(h264[1].kind, 1);
    EXPECT_EQ(h264[0].pts, h264[1].pts);
    // Only the length of the first unit is compared, so this tests that the key unit starts with
    // the parameter sets and leaves the picture data behind them open.
    EXPECT_TRUE(std::equal(h264[0].bytes.begin(), h264[0].bytes.end(), h264[1].bytes.begin()))
        << "the key unit repeats the parameter sets";
    EXPECT_EQ(h264[2].kind, 0);
    // Four bytes of start code, then 0x67, the NAL header of a sequence parameter set.
    EXPECT_EQ((std::vector<uint8_t>(h264[0].bytes.begin(), h264[0].bytes.begin() + 5)),
              (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
    auto priv = rec.frames(frame_receiver::private_video, 0);
    EXPECT_EQ(priv.size(), h264.size()) << "each H.264 frame reaches the private stream too";
    for (size_t i = 1; i < h264.size(); ++i)
        EXPECT_GE(h264[i].pts, h264[i - 1].pts);

    auto pictures = rec.frames(frame_receiver::muxer_mjpeg, 5);
    ASSERT_FALSE(pictures.empty());
    for (auto& p : pictures) {
        EXPECT_EQ(p.payload, 1002);
        EXPECT_EQ(p.kind, 10);
        EXPECT_EQ(p.bytes[0], 0xFF);
    }
    EXPECT_EQ(rec.frames(frame_receiver::web_mjpeg, 5).size(), pictures.size());
    EXPECT_TRUE(rec.frames(frame_receiver::private_video, 5).empty());
}

TEST_F(pipeline_test, group_reset_rebuilds_one_group_while_the_others_run)
{
    enable_stream(0, 0, 96, 160, 96, 30);
    enable_stream(1, 0, 96, 160, 96, 30);
    build_media_pipeline();
    frame_recorder rec;
    start_pump();
    // Group 1 must be delivering before the journal starts, so that the journal holds the calls of
    // the rebuild and not those of the first build.
    rec.wait_until([&](const std::vector<recorded_frame>& f) { return count(f, 4) >= 5; });
    mpp_control_journal(true);
    testing::internal::CaptureStdout();
    request_group_reset(1, 1);
    size_t before = count(rec.frames(), 0);
    // The recorder still holds the frames from before the request, so its first parameter-set unit
    // counts towards the two. The ten further frames on channel 0 show that group 0 went on
    // meanwhile.
    rec.wait_until([&](const std::vector<recorded_frame>& f) {
        auto keys = std::count_if(f.begin(), f.end(), [](const recorded_frame& r) {
            return r.channel == 4 && r.kind == 2 && r.receiver == frame_receiver::muxer_video;
        });
        return keys >= 2 && count(f, 0) >= before + 10;
    });
    stop_pump();
    std::string out = testing::internal::GetCapturedStdout();
    auto journal = mpp_control_take_journal();
    EXPECT_NE(out.find("Restart Group 1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Restart Group 0\n"), std::string::npos);
    EXPECT_EQ(with_prefix(journal, "HI_MPI_VENC_DestroyChn 8").size(), 1u);
    EXPECT_EQ(with_prefix(journal, "HI_MPI_VENC_CreateChn 8").size(), 1u);
    EXPECT_TRUE(with_prefix(journal, "HI_MPI_VENC_DestroyChn 12").empty()) << "group 0 keeps running";
    // Device 4 is the first of group 1, 2 * (3 - 1).
    EXPECT_LT(index_of(journal, "HI_MPI_VI_DisableDev 4"), index_of(journal, "HI_MPI_VI_EnableDev 4"));
}

// A setting that restarts the whole pipeline can also ask for its group's rebuild (the
// API's own request, the timer's for a new GB28181 platform): the build does both, and
// the group is not restarted again once the pump runs. A request after the build is.
TEST_F(pipeline_test, group_resets_asked_for_before_a_build_are_done_by_it)
{
    enable_stream(0, 0, 96, 160, 96, 30);
    enable_stream(1, 0, 96, 160, 96, 30);
    request_group_reset(0, 1);
    request_group_reset(1, 1);
    build_media_pipeline();
    frame_recorder rec;
    testing::internal::CaptureStdout();
    start_pump();
    // Fifteen frames from both groups give the pump time for its passes, in which a request left
    // over from before the build would print its restart line.
    rec.wait_until([&](const std::vector<recorded_frame>& f) { return count(f, 0) >= 15 && count(f, 4) >= 15; });
    request_group_reset(1, 1);
    const size_t before = count(rec.frames(), 4);
    rec.wait_until([&](const std::vector<recorded_frame>& f) { return count(f, 4) >= before + 10; });
    stop_pump();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Restart Group 0\n"), std::string::npos) << out;
    const size_t first = out.find("Restart Group 1\n");
    EXPECT_NE(first, std::string::npos) << "the request after the build: " << out;
    // The search starts one character after the first hit, so only a second restart of group 1 can
    // be found.
    EXPECT_EQ(out.find("Restart Group 1\n", first + 1), std::string::npos) << out;
}

TEST_F(pipeline_test, reset_requests_of_a_group_before_a_pass_are_taken_once)
{
    request_group_reset(2, 1);
    request_group_reset(2, 1);
    EXPECT_EQ(take_group_reset(2), 1);
    EXPECT_EQ(take_group_reset(2), 0) << "two requests before the pass: one rebuild";
    EXPECT_EQ(take_group_reset(1), 0);
    // Valid groups are 0 to 3. Both the request and the take have to cope with a number outside
    // that range, and the take answers 0.
    request_group_reset(7, 1); // out of range: ignored
    EXPECT_EQ(take_group_reset(7), 0);
}

TEST_F(pipeline_test, capture_restart_and_live_rate_change_run_beside_the_pump)
{
    enable_stream(2, 0, 96, 160, 96, 30);
    enable_stream(2, 1, 96, 80, 48, 30);
    build_media_pipeline();
    frame_recorder rec;
    start_pump();
    rec.wait_until([&](const std::vector<recorded_frame>& f) { return count(f, 8) >= 5; });
    mpp_control_journal(true);
    // The two changes run on threads of their own beside the pump, so the three may interleave in
    // any order; the checks below hold only if the pipeline keeps them apart.
    std::thread timer([] {
        group_config& cap = g_group_config[2];
        RestartVi(2, cap, cap.stream[0], g_system_config);
    });
    std::thread web([] {
        stream_config& st = g_group_config[2].stream[1];
        st.venc_bitrate = 123;
        st.venc_framerate = 10;
        ReSetGroupEncChnAttr(2, 1, st);
    });
    // Both threads are joined before the count is taken, so the ten further frames have to arrive
    // after the restart and the rate change are complete.
    timer.join();
    web.join();
    size_t seen = count(rec.frames(), 8);
    rec.wait_until([&](const std::vector<recorded_frame>& f) { return count(f, 8) >= seen + 10; });
    stop_pump();
    auto journal = mpp_control_take_journal();
    EXPECT_TRUE(with_prefix(journal, "HI_MPI_VENC_DestroyChn").empty()) << "the encoders stay";
    EXPECT_LT(index_of(journal, "HI_MPI_VI_DisableChn 8"), index_of(journal, "HI_MPI_VI_EnableChn 8"));
    // VPSS group 1, channel 1 is stream 1 of group 2. Its mode is set again once capture is back,
    // and the width read below must still be the stream's 80.
    EXPECT_LT(index_of(journal, "HI_MPI_VI_EnableChn 8"), index_of(journal, "HI_MPI_VPSS_SetChnMode 1 1"));
    vpss_chn_mode mode;
    ASSERT_EQ(HI_MPI_VPSS_GetChnMode(1, 1, &mode), 0);
    EXPECT_EQ(mode.width, 80u);
    venc_chn_attr attr;
    ASSERT_EQ(HI_MPI_VENC_GetChnAttr(hw_venc_chn(2, 1), &attr), 0);
    EXPECT_EQ(attr.rc.max_bit_rate, 123u) << "variable bitrate: the maximum changes";
    EXPECT_EQ(attr.rc.dst_frame_rate, 10u);
    venc_h264_vui vui;
    ASSERT_EQ(HI_MPI_VENC_GetH264Vui(hw_venc_chn(2, 1), &vui), 0);
    // The timing in the stream has to follow the new rate: 10 fps at two fields a frame gives 20.
    EXPECT_EQ(vui.time_scale, 20u);
}

TEST_F(pipeline_test, restart_request_without_a_pump_ends_the_next_pump_at_once)
{
    enable_stream(0, 0, 96, 160, 96, 30);
    build_media_pipeline();
    // Created before the pump runs, so an empty list means that nothing was dispatched, not that
    // nobody was listening.
    frame_recorder rec;
    request_pipeline_restart();
    EXPECT_EQ(run_stream_pump(), 0);
    EXPECT_TRUE(rec.frames().empty()) << "the pump ended before its first pass";
    start_pump(); // the request was served once: this pump runs
    rec.wait_until([&](const std::vector<recorded_frame>& f) { return count(f, 0) >= 3; });
    stop_pump();
    EXPECT_EQ(pump_result_, 0);
}

TEST_F(pipeline_test, silence_ends_the_turn_with_its_message)
{
    set_stream_pump_timeout_ms(200);
    // Nothing exists: no encoder, no PCM channel; the wait runs out.
    testing::internal::CaptureStdout();
    // Runs on the test's own thread, as the pump returns by itself after 200 ms. The result is 0,
    // the same as for a requested restart, so only the message tells the two apart.
    int ret = run_stream_pump();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, 0);
    EXPECT_NE(out.find("get venc stream time out, exit thread"), std::string::npos) << out;
}

TEST_F(pipeline_test, failed_encoder_start_keeps_its_flag_and_teardown_reports_the_stop)
{
    // Stream 2 of group 3 is encoder 0 * 4 + 2 = 2, the number in the messages below.
    enable_stream(3, 2, 96, 160, 96, 30);
    mpp_control_fail_next("HI_MPI_VENC_CreateChn", int32_t(0xA008800C));
    testing::internal::CaptureStdout();
    build_media_pipeline();
    // A failed start still counts as started. The teardown therefore tries to stop an encoder that
    // was never created, and the failed stop it reports is expected here.
    EXPECT_TRUE(encoder_started(3, 2));
    EXPECT_TRUE(encoder_start_failed(3, 2));
    teardown_media_pipeline();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("HI_MPI_VENC_CreateChn [2] faild with 0xa008800c!"), std::string::npos) << out;
    EXPECT_NE(out.find("start venc failed!"), std::string::npos);
    EXPECT_NE(out.find("HI_MPI_VENC_StopRecvPic vechn[2] failed with"), std::string::npos) << out;
}

} // namespace
