// The RTMP push output's muxer against a real RTMP server (nginx with its RTMP
// module, in the sandbox): the FLV it publishes is recorded by the server and
// decoded by ffprobe.
#include <gtest/gtest.h>

#include "codec/aac_config.h"
#include "core/settings.h"
#include "output_test_support.h"
#include "outputs/ffmpeg_muxer.h"
#include "outputs/muxer_slot.h"
#include "tests/support/unit_process.h"
#include "tests/writers/media_frames.h"

namespace {

// The listen directive and the push URL are both built from this constant, so server and publisher
// can't drift apart. The port is fixed, so it must be free on loopback when the test runs.
constexpr int rtmp_port = 19350;

// All server output lands under dir, and record_path decides where the recording appears. With
// "daemon off" nginx stays in the foreground, so the process the test started is the one that
// stop() ends.
std::string nginx_config(const std::string& dir)
{
    return "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
           "user root;\n"
           "daemon off;\n"
           "pid " + dir + "/nginx.pid;\n"
           "error_log " + dir + "/error.log;\n"
           "events {}\n"
           "rtmp { server { listen 127.0.0.1:" + std::to_string(rtmp_port) + ";\n"
           "  application live { live on; record all; record_path " + dir + "; } } }\n";
}

TEST(rtmp_push, the_server_records_what_the_push_muxer_publishes)
{
    quiet_output_settings();
    const std::string dir = temp_path("rtmp");
    ASSERT_EQ(unit_support::run_command({"mkdir", "-p", dir}).status, 0);
    const std::string conf = dir + "/nginx.conf";
    ASSERT_TRUE(unit_support::write_file(conf, nginx_config(dir)));
    unit_support::background_process nginx;
    ASSERT_TRUE(nginx.start({"nginx", "-c", conf, "-p", dir}));
    ASSERT_TRUE(unit_support::wait_for_port(rtmp_port, 10000)) << nginx.output();

    // The 50 frames asked for here are the 50 expected in the probe output.
    encoded_stream video = encode_video("libx264", 50, 10);
    encoded_stream audio = encode_audio("aac", 2.0);
    // The frames go to write_audio with ADTS headers, while the stream's setup travels separately
    // as the two-byte AudioSpecificConfig in audio_extradata.
    add_adts_headers(audio);
    muxer_params p;
    p.enable = 1;
    p.output = output_rtmp;
    p.url = "rtmp://127.0.0.1:" + std::to_string(rtmp_port) + "/live/push";
    p.video_codec = payload_h264;
    p.width = video.width;
    p.height = video.height;
    p.frame_rate = 25;
    p.bit_rate = 400000;
    p.audio_enable = 1;
    p.sample_rate = 48000;
    p.channels = 2;
    p.audio_bit_rate = 128000;
    p.video_extradata = video.extradata;
    p.audio_extradata.resize(2);
    aac_audio_specific_config(0, 48000, 2, p.audio_extradata.data());
    {
        // The muxer lives in its own scope so that it is destroyed, and the publishing ended,
        // before nginx is stopped and the file probed.
        auto m = make_ffmpeg_muxer();
        ASSERT_EQ(m->open(p), 0);
        size_t a = 0;
        // Audio due at or before a video frame is written first, which keeps the merged timestamps
        // from running backwards. Both get the same 1000000 us offset, so their relative timing is
        // unchanged. Audio later than the last video frame is not sent.
        for (auto& f : video.frames) {
            for (; a < audio.frames.size() && audio.frames[a].pts_us <= f.pts_us; ++a)
                ASSERT_EQ(m->write_audio(audio.frames[a].data.data(), int(audio.frames[a].data.size()),
                                         1000000 + audio.frames[a].pts_us),
                          0);
            ASSERT_EQ(m->write_video(f.data.data(), int(f.data.size()), f.key, 1000000 + f.pts_us), 0);
        }
    }
    // The server closes the recording when the publisher goes.
    nginx.stop();
    // -count_frames makes ffprobe decode the streams, and the csv format prints one "codec,count"
    // line for each, such as "h264,50".
    auto probe = unit_support::run_command({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                            "stream=codec_name,nb_read_frames", "-of", "csv=p=0",
                                            dir + "/push.flv"});
    EXPECT_NE(probe.output.find("h264,50"), std::string::npos) << probe.output;
    // The audio count is left open because the loop above stops with the last video frame.
    EXPECT_NE(probe.output.find("aac,"), std::string::npos) << probe.output;
}

} // namespace
