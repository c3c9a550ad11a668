// The simulated unit's stream on the network: the software media platform encodes
// input 0, the stream pump hands the frames to the output manager, and ffprobe
// (run inside the same sandbox) receives the MPEG-TS over UDP and over RTP and
// decodes its video and audio.
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "core/settings.h"
#include "media/audio_encoder.h"
#include "media/pipeline.h"
#include "output_test_support.h"
#include "outputs/byte_splitters.h"
#include "outputs/muxer_manager.h"
#include "platform/mpp/mpp_control.h"
#include "tests/support/unit_process.h"

namespace {

constexpr int port = 21234;

class pipeline_peer_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(chdir(ENCODERD_BINARY_DIR), 0);
        mpp_control_reset();
        quiet_output_settings();
        mpp_input_format in;
        in.width = 160;
        in.height = 96;
        in.frame_rate = 25;
        for (int g = 0; g < 4; ++g) {
            mpp_control_set_input(g, in);
            g_group_config[g].vi_cap_width = 160;
            g_group_config[g].vi_cap_height = 96;
            g_group_config[g].vi_cap_framerate = 25;
        }
        group_config& g = g_group_config[0];
        g.ai_samplerate = 48000;
        g.aenc_samplerate = 48000;
        g.aenc_codec = 0;
        stream_config& st = g.stream[0];
        st.venc_enable = 1;
        st.no_use = 0;
        st.venc_codec = 96;
        st.venc_width = 160;
        st.venc_height = 96;
        st.venc_framerate = 25;
        st.venc_gop = 25;
        st.venc_bitrate = 400;
        st.http_ts_enable = 1;
        st.multicast_enable = 1;
        st.multicast_ip = "127.0.0.1";
        st.multicast_port = port;
    }
    void TearDown() override
    {
        if (pump_.joinable()) {
            request_pipeline_restart();
            pump_.join();
        }
        teardown_media_pipeline();
        muxer_manager::instance().stop_all();
        close_audio_encoders();
        mpp_control_reset();
    }
    // One turn of the pipeline loop, up to the pump, which runs on its own thread.
    void start_turn()
    {
        flv_splitter_reset_all();
        fmp4_splitter_reset_all();
        ts_chunker_reset_all();
        open_audio_encoders();
        muxer_manager::instance().start_all();
        build_media_pipeline();
        pump_ = std::thread([] { run_stream_pump(); });
    }
    // "codec,frames" of what ffprobe decodes of the input's first 200 packets (about
    // 3 s of both tracks): a count rather than a span of time, which would start at
    // the first packet's time and end early when audio runs behind the video.
    static std::string probe(const std::vector<std::string>& input)
    {
        std::vector<std::string> argv = {"ffprobe", "-v", "error"};
        argv.insert(argv.end(), input.begin(), input.end());
        argv.insert(argv.end(), {"-read_intervals", "%+#200", "-count_frames", "-show_entries",
                                 "stream=codec_name,nb_read_frames", "-of", "csv=p=0"});
        return unit_support::run_command(argv).output;
    }
    static void expect_video_and_audio(const std::string& out)
    {
        int video = 0, audio = 0;
        sscanf(out.c_str() + std::min(out.find("h264,"), out.size()), "h264,%d", &video);
        sscanf(out.c_str() + std::min(out.find("aac,"), out.size()), "aac,%d", &audio);
        EXPECT_GT(video, 10) << out;
        EXPECT_GT(audio, 10) << out;
    }

    std::thread pump_;
};

TEST_F(pipeline_peer_test, ffprobe_decodes_the_udp_stream)
{
    g_system_config.rtp_multicast = 0;
    start_turn();
    expect_video_and_audio(probe({"-i", "udp://127.0.0.1:" + std::to_string(port) + "?timeout=10000000"}));
}

TEST_F(pipeline_peer_test, ffprobe_decodes_the_rtp_stream_described_by_an_sdp_file)
{
    g_system_config.rtp_multicast = 1;
    std::string sdp = temp_path("stream.sdp");
    std::string text = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=encoderd\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                       "m=video " + std::to_string(port) + " RTP/AVP 33\r\n";
    ASSERT_TRUE(write_bytes(sdp, std::vector<uint8_t>(text.begin(), text.end())));
    start_turn();
    expect_video_and_audio(probe({"-protocol_whitelist", "file,udp,rtp", "-i", sdp}));
}

} // namespace
