// The whole program in the sandbox: encoderd started with a settings file that
// sends input 0's first stream as MPEG-TS over UDP; ffprobe receives and decodes it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/unit_process.h"

TEST(unit_stream, ffprobe_decodes_the_units_udp_stream)
{
    // Small pictures: input 0 only.
    setenv("ENCODERD_SIM_INPUTS", "320x180@25,off,off,off", 1);
    unit_support::unit_process unit("g0_vi_cap_width:320\n"
                                    "g0_vi_cap_height:180\n"
                                    "g0_s0_venc_bitrate:400\n"
                                    "g0_s0_multicast_enable:1\n"
                                    "g0_s0_multicast_ip:127.0.0.1\n"
                                    "g0_s0_multicast_port:21400\n"
                                    "rtp_multicast:0\n");
    ASSERT_TRUE(unit.start());
    // A number of packets (a few seconds of stream), not a span of time: a unit
    // slowed down by a loaded machine takes longer to send them, but sends them all.
    auto probe = unit_support::run_command({"ffprobe", "-v", "error", "-i", "udp://127.0.0.1:21400?timeout=30000000",
                                            "-read_intervals", "%+#2000", "-count_frames", "-show_entries",
                                            "stream=codec_name,nb_read_frames", "-of", "csv=p=0"});
    unit.stop();
    int video = 0, audio = 0;
    const std::string& out = probe.output;
    sscanf(out.c_str() + std::min(out.find("h264,"), out.size()), "h264,%d", &video);
    sscanf(out.c_str() + std::min(out.find("aac,"), out.size()), "aac,%d", &audio);
    EXPECT_GT(video, 10) << out << unit.output().substr(0, 4000);
    EXPECT_GT(audio, 10) << out;
}
