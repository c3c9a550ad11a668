// Peer tests: what the pump dispatches, written out as files, read by ffprobe and
// ffmpeg. The platform runs on the manual clock, drained on the test's thread.
#include "media_fixture.h"

#include "core/settings.h"
#include "media/hw_numbering.h"
#include "media/no_signal.h"
#include "media/pipeline.h"
#include "platform/mpp/mpp_clock.h"
#include "platform/mpp/mpp_control.h"
#include "platform/mpp/mpp_rgn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

// Checks the coded streams with outside tools rather than with the project's own code. A test
// fills the global settings, builds the pipeline, creates a frame_recorder and calls run_for,
// which moves the simulated time and drains the named streams so that their frames land in the
// recorder. The recorded bytes go through write_file to ffprobe or ffmpeg, and read_file brings
// decoded pictures back for comparison. Stream settings are made before build_media_pipeline,
// because the build is what turns them into encoders.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A file that cannot be opened gives an empty vector, so a caller notices missing tool output by
// checking the size.
std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The elementary stream of a channel: every access unit (kinds 1 and 0) in order.
std::vector<uint8_t> elementary_stream(frame_recorder& rec, int channel)
{
    // Kind 2 holds the parameter sets alone, and the kind 1 unit after it begins with the same
    // bytes, so leaving kind 2 out loses nothing and keeps the sets from being written twice.
    std::vector<uint8_t> es;
    for (auto& f : rec.frames(frame_receiver::muxer_video, channel))
        if (f.kind != 2)
            es.insert(es.end(), f.bytes.begin(), f.bytes.end());
    return es;
}

// Mean absolute difference of the luma planes of two pictures of the same size.
double luma_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t luma)
{
    // A picture that is too short gives 1e9, which fails an upper limit such as 6.0 and keeps the
    // loop from reading past either vector.
    if (a.size() < luma || b.size() < luma)
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < luma; ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum / double(luma);
}

class peer_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        small_media_settings(320, 180, 30);
        mpp_clock_set_manual(true);
    }
    void TearDown() override
    {
        teardown_media_pipeline();
        mpp_control_reset();
        mpp_clock_set_manual(false);
    }
    // Steps the platform and drains the streams every 100 ms.
    void run_for(int64_t us, std::initializer_list<std::pair<int, int>> streams)
    {
        // The step count rounds up: 4000000 us makes 40 steps, 250000 us makes 3. Each pair is the
        // group and stream number given to enable_stream, and a stream that is not listed is not
        // drained.
        for (int64_t t = 0; t < us; t += 100000) {
            mpp_control_step_us(100000);
            for (auto& s : streams)
                drain_stream(s.first, s.second);
        }
    }
};

TEST_F(peer_test, h264_decodes_with_its_size_rate_gop_and_vui)
{
    enable_stream(0, 0, 96, 320, 180, 15, 15);
    // 5:4 is not among the ratios that H.264 has a number for, so the stream has to carry
    // aspect_ratio_idc 255 and write out both values, as the header check at the end expects.
    g_system_config.sar_present = 1;
    g_system_config.sar_width = 5;
    g_system_config.sar_height = 4;
    g_system_config.pc_tv = 0;
    build_media_pipeline();
    hide_nosignal_picture(0);
    frame_recorder rec;
    run_for(4000000, {{0, 0}});
    std::string path = temp_path("stream0.h264");
    write_file(path, elementary_stream(rec, 0));

    std::string out;
    ASSERT_EQ(run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                        "stream=codec_name,width,height,r_frame_rate", "-of", "default=nw=1", path},
                       &out),
              0);
    EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
    EXPECT_NE(out.find("width=320"), std::string::npos) << out;
    EXPECT_NE(out.find("height=180"), std::string::npos) << out;
    EXPECT_NE(out.find("r_frame_rate=15/1"), std::string::npos) << out;

    ASSERT_EQ(run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=key_frame",
                        "-of", "csv=p=0", path},
                       &out),
              0);
    std::vector<int> keys;
    int index = 0;
    // index counts the pictures; a key picture stores its position and the others store -1, which
    // is removed below. The flags 1, 0, 0, 1 give 0, -1, -1, 3 and so leave the positions 0 and 3.
    for (char c : out)
        if (c == '0' || c == '1')
            keys.push_back(c == '1' ? index++ : (index++, -1));
    keys.erase(std::remove(keys.begin(), keys.end(), -1), keys.end());
    ASSERT_GE(index, 55) << "about 60 pictures in 4 s at 15 fps";
    ASSERT_GE(keys.size(), 3u);
    for (size_t i = 1; i < keys.size(); ++i)
        EXPECT_EQ(keys[i] - keys[i - 1], 15) << "GOP";

    std::string trace;
    // With "-c copy" nothing is decoded or coded again, so the values printed are those the
    // encoder wrote.
    ASSERT_EQ(run_tool({"ffmpeg", "-hide_banner", "-i", path, "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"},
                       &trace),
              0);
    // Only the first word (the name) and the last (the value) of each entry are used. An H.264
    // tick is a field, two to a frame, so time_scale 30 with one unit per tick means 30 / 2 = 15
    // fps.
    for (const char* field : {"aspect_ratio_idc  * = 255", "sar_width  * = 5", "sar_height  * = 4",
                              "video_full_range_flag  * = 1", "timing_info_present_flag  * = 1",
                              "num_units_in_tick  * = 1", "time_scale  * = 30", "fixed_frame_rate_flag  * = 1",
                              "pic_order_cnt_type  * = 2"}) {
        std::string f = field;
        std::string name = f.substr(0, f.find(' '));
        std::string value = f.substr(f.rfind(' ') + 1);
        // The first occurrence in the trace counts, so a name added to the list must not also be
        // part of something printed earlier.
        size_t at = trace.find(name);
        ASSERT_NE(at, std::string::npos) << name;
        size_t eol = trace.find('\n', at);
        std::string line = trace.substr(at, eol - at);
        EXPECT_EQ(line.substr(line.rfind(' ') + 1), value) << line;
    }
}

TEST_F(peer_test, mjpeg_pictures_decode_as_jpeg)
{
    enable_stream(0, 1, 1002, 160, 96, 5);
    g_group_config[0].stream[1].venc_rc_mode = 4;
    build_media_pipeline();
    frame_recorder rec;
    run_for(1000000, {{0, 1}});
    // The recorder's channel is group * 4 + stream, hence 1 for stream 1 of group 0.
    auto pictures = rec.frames(frame_receiver::web_mjpeg, 1);
    ASSERT_GE(pictures.size(), 4u);
    std::string path = temp_path("picture.jpg");
    write_file(path, pictures.back().bytes);
    std::string out;
    ASSERT_EQ(run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                        "default=nw=1", path},
                       &out),
              0);
    EXPECT_NE(out.find("codec_name=mjpeg"), std::string::npos) << out;
    EXPECT_NE(out.find("width=160"), std::string::npos) << out;
    EXPECT_NE(out.find("height=96"), std::string::npos) << out;

    // JPEG is full range: the pattern's white (limited-range 235) decodes to about 255,
    // not to a washed-out 235.
    std::string gray_path = temp_path("picture.gray");
    ASSERT_EQ(run_tool({"ffmpeg", "-v", "error", "-y", "-i", path, "-pix_fmt", "gray", "-f", "rawvideo", gray_path},
                       &out),
              0)
        << out;
    std::vector<uint8_t> gray = read_file(gray_path);
    ASSERT_EQ(gray.size(), 160u * 96u);
    // The margin of 6 below 255 allows for coding loss and still lies well above 235.
    EXPECT_GE(*std::max_element(gray.begin(), gray.end()), 249);
}

TEST_F(peer_test, no_signal_picture_shows_and_the_pattern_returns)
{
    enable_stream(0, 0, 96, 320, 180, 30, 10);
    g_group_config[0].stream[0].venc_bitrate = 2000;
    g_system_config.no_sig_type = 1;
    build_media_pipeline();
    frame_recorder rec;
    const size_t luma = 320 * 180, frame = luma * 3 / 2;
    std::string reference = temp_path("nosig_small.yuv");
    // The reference is scaled to the stream's size, since luma_difference compares byte by byte
    // and needs equal dimensions.
    ASSERT_EQ(run_tool({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "1280x720",
                        "-i", nosignal_file, "-vf", "scale=320:180", "-f", "rawvideo", reference}),
              0);
    auto nosig = read_file(reference);

    // The input goes away: the timer would show the picture.
    mpp_input_format in = mpp_control_input(0);
    in.signal = false;
    mpp_control_set_input(0, in);
    show_nosignal_picture(0);
    run_for(1000000, {{0, 0}});
    // Signal back, picture hidden: the pattern returns.
    in.signal = true;
    mpp_control_set_input(0, in);
    hide_nosignal_picture(0);
    // Taken between the two runs, this marks where the recorder's list passes from the no-signal
    // stretch to the returned signal. It still counts kind 2 units.
    size_t shown_frames = rec.frames(frame_receiver::muxer_video, 0).size();
    run_for(1000000, {{0, 0}});

    std::string es = temp_path("nosig.h264"), decoded = temp_path("nosig_decoded.yuv");
    write_file(es, elementary_stream(rec, 0));
    ASSERT_EQ(run_tool({"ffmpeg", "-v", "error", "-y", "-i", es, "-f", "rawvideo", "-pix_fmt", "yuv420p", decoded}), 0);
    auto pictures = read_file(decoded);
    size_t count = pictures.size() / frame;
    ASSERT_GE(count, 50u);
    // Index of the last picture shown while the input was away (kind-2 units are not pictures).
    size_t away = 0;
    for (size_t i = 0; i < shown_frames; ++i)
        away += rec.frames(frame_receiver::muxer_video, 0)[i].kind != 2;
    ASSERT_LT(away, count);
    // The last picture before the switch is taken, when the encoder has had the longest time to
    // settle on the still image. With away at 30 this is picture 29, bytes 2505600 to 2592000 at
    // 86400 bytes a picture.
    std::vector<uint8_t> during(pictures.begin() + long((away - 1) * frame), pictures.begin() + long(away * frame));
    std::vector<uint8_t> after(pictures.end() - long(frame), pictures.end());
    EXPECT_LT(luma_difference(during, nosig, luma), 6.0) << "the no-signal picture is what was encoded";
    EXPECT_GT(luma_difference(after, nosig, luma), 20.0) << "the test pattern is back";
}

TEST_F(peer_test, an_attached_region_is_drawn_into_the_encoded_pictures)
{
    // JPEG pictures do not depend on each other, so a single recorded frame can be decoded alone
    // and shows nothing left over from earlier ones.
    enable_stream(0, 0, 1002, 160, 96, 10);
    g_group_config[0].stream[0].venc_rc_mode = 4;
    build_media_pipeline();
    hide_nosignal_picture(0);
    rgn_attr attr;
    attr.size = {32, 32};
    ASSERT_EQ(HI_MPI_RGN_Create(48, &attr), 0);
    // Group 0 runs on VPSS group 3, as the hardware numbers run against the group numbers.
    mpp_chn target{HI_ID_VPSS, 3, 0};
    rgn_chn_attr at;
    // The region covers x 48 to 79 and y 16 to 47, so the point (64, 32) read below lies at its
    // middle, away from blurred edges.
    at.point = {48, 16};
    ASSERT_EQ(HI_MPI_RGN_AttachToChn(48, &target, &at), 0);
    std::vector<uint32_t> white(32 * 32, 0xFFFFFFFFu);
    rgn_bitmap bitmap;
    bitmap.width = bitmap.height = 32;
    bitmap.data = white.data();
    ASSERT_EQ(HI_MPI_RGN_SetBitMap(48, &bitmap), 0);
    frame_recorder rec;
    run_for(500000, {{0, 0}});
    auto with_region = rec.frames(frame_receiver::web_mjpeg, 0);
    ASSERT_FALSE(with_region.empty());
    ASSERT_EQ(HI_MPI_RGN_DetachFromChn(48, &target), 0);
    // Cleared after the detach, so that the second list holds no picture drawn with the region.
    rec.clear();
    run_for(500000, {{0, 0}});
    auto without = rec.frames(frame_receiver::web_mjpeg, 0);
    ASSERT_FALSE(without.empty());

    auto luma_at = [](const std::vector<uint8_t>& jpeg, int x, int y) {
        std::string in = temp_path("region.jpg"), out = temp_path("region.gray");
        write_file(in, jpeg);
        if (run_tool({"ffmpeg", "-v", "error", "-y", "-i", in, "-f", "rawvideo", "-pix_fmt", "gray", out}) != 0)
            return -1;
        auto gray = read_file(out);
        return gray.size() == 160 * 96 ? int(gray[size_t(y) * 160 + x]) : -1;
    };
    int inside = luma_at(with_region.back().bytes, 64, 32);
    int bare = luma_at(without.back().bytes, 64, 32);
    EXPECT_GT(inside, 225) << "white region";
    EXPECT_LT(bare, 200) << "colour bar without the region";
    // luma_at returns -1 when decoding fails, which would pass the check for less than 200; this
    // line rules that out.
    EXPECT_GE(bare, 0);
}

} // namespace
