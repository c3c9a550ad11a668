// The whole unit in the sandbox: encoderd started with a settings file, its RTSP
// server read by FFmpeg over interleaved TCP, unicast UDP and multicast, several
// clients at once, one of them killed; G.711, MJPEG and TS over RTP; credentials;
// and the SAP announcement of a multicast output read through FFmpeg's sap input.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/support/unit_process.h"

namespace {

using unit_support::run_command;

// Small pictures keep the simulated encoders cheap; the groups not used get tiny ones.
// A short GOP: a client that joins starts at the next key picture, which a loaded
// machine would otherwise make wait for seconds.
const char* quiet_groups = "g0_vi_cap_width:320\ng0_vi_cap_height:180\n"
                           "g0_s0_venc_gop:5\ng0_s1_venc_gop:5\ng1_s0_venc_gop:5\n"
                           "g1_vi_cap_width:160\ng1_vi_cap_height:90\ng1_vi_cap_framerate:5\n"
                           "g2_vi_cap_width:160\ng2_vi_cap_height:90\ng2_vi_cap_framerate:5\n"
                           "g3_vi_cap_width:160\ng3_vi_cap_height:90\ng3_vi_cap_framerate:5\n";

// codec_name,nb_read_frames per stream of what ffprobe read in 3 s.
std::string probe(const std::string& url, const std::string& transport, const char* seconds = "%+3")
{
    return run_command({"timeout", "60", "ffprobe", "-v", "error", "-rtsp_transport", transport, "-i", url,
                        "-read_intervals", seconds, "-count_frames", "-show_entries",
                        "stream=codec_name,nb_read_frames", "-of", "csv=p=0"})
        .output;
}

int frames_of(const std::string& out, const std::string& codec)
{
    size_t at = out.find(codec + ",");
    return at == std::string::npos ? 0 : atoi(out.c_str() + at + codec.size() + 1);
}

// The first probe that reads more than 10 frames of codec, or the last one after
// the deadline: a unit under load takes a while before its encoders and RTP
// muxers run.
std::string probe_until(const std::string& url, const std::string& transport, const std::string& codec)
{
    std::string out;
    for (int i = 0; i < 8; ++i) {
        out = probe(url, transport);
        if (frames_of(out, codec) > 10)
            break;
    }
    return out;
}

// The lines of ffmpeg's report that come from its decoders (a load-delayed time
// stamp at the null output is not a decoding fault).
std::string decoder_errors(const std::string& report)
{
    std::string out;
    size_t at = 0;
    while (at < report.size()) {
        size_t end = report.find('\n', at);
        std::string line = report.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind("[null @", 0) != 0)
            out += line + "\n";
        at = end == std::string::npos ? report.size() : end + 1;
    }
    return out;
}

// What ffmpeg makes of 3 s of a stream's video: the pictures it decoded (their
// checksums) and every other line it printed at the error level, but for the
// output's own complaints (a load-delayed time stamp is no decoding fault).
struct decoded {
    std::vector<std::string> pictures;
    std::string errors;
    int status = -1;
};

decoded decode(const std::string& url, const std::string& transport)
{
    auto run = run_command({"timeout", "60", "ffmpeg", "-v", "error", "-rtsp_transport", transport, "-i", url, "-t",
                            "3", "-map", "0:v:0", "-f", "framemd5", "-"});
    decoded out;
    out.status = run.status;
    size_t at = 0;
    while (at < run.output.size()) {
        size_t end = run.output.find('\n', at);
        std::string line = run.output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? run.output.size() : end + 1;
        if (line.empty() || line[0] == '#' || line.rfind("[framemd5 @", 0) == 0)
            continue;
        if (line.rfind("0,", 0) == 0)
            out.pictures.push_back(line.substr(line.rfind(',') + 1));
        else
            out.errors += line + "\n";
    }
    return out;
}

// A real player decodes the stream from its first picture on, without an error,
// every picture it reads (ffprobe counts the pictures demuxed and decoded from 3 s
// of the stream: a loaded machine encodes fewer, so it asks again until more than
// 10 came), and the picture moves.
void expect_clean_pictures(const std::string& url, const std::string& transport)
{
    int frames = -1, read = -1;
    std::string counted;
    for (int i = 0; i < 8 && read <= 10; ++i) {
        counted = run_command({"timeout", "60", "ffprobe", "-v", "error", "-rtsp_transport", transport, "-i", url,
                               "-read_intervals", "%+3", "-select_streams", "v:0", "-count_frames", "-count_packets",
                               "-show_entries", "stream=nb_read_frames,nb_read_packets", "-of", "csv=p=0"})
                      .output;
        if (sscanf(counted.c_str(), "%d,%d", &frames, &read) != 2)
            frames = read = -1;
    }
    EXPECT_GT(read, 10) << transport << "\n" << counted;
    EXPECT_EQ(frames, read) << transport << "\n" << counted;

    const decoded played = decode(url, transport);
    EXPECT_EQ(played.status, 0) << transport << "\n" << played.errors;
    EXPECT_EQ(played.errors, "") << transport;
    std::set<std::string> distinct(played.pictures.begin(), played.pictures.end());
    EXPECT_GE(distinct.size(), 2u) << transport << ": " << played.pictures.size() << " pictures";
}

size_t count(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The log's lines that hold needle, for a failure message.
std::string lines_with(const std::string& text, const std::string& needle)
{
    std::string lines;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        const size_t begin = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
        const size_t end = text.find('\n', at);
        lines += text.substr(begin, end == std::string::npos ? std::string::npos : end - begin) + "\n";
        if (end == std::string::npos)
            break;
        at = end;
    }
    return lines;
}

class rtsp_unit : public ::testing::Test {
protected:
    void SetUp() override { setenv("ENCODERD_SIM_INPUTS", "320x180@25,320x180@25,off,off", 1); }
};

TEST_F(rtsp_unit, h264_aac_and_mjpeg_over_every_transport)
{
    // Stream 0: H.264 and AAC. Stream 1: multicast mode. Stream 2: MJPEG.
    unit_support::unit_process unit(std::string(quiet_groups) +
                                    "g0_s1_rtsp_enable:2\ng0_s1_venc_width_height_same_as_input:1\n"
                                    "g0_s1_rtsp_multicast_ip:239.3.3.3\n"
                                    "g0_s2_rtsp_enable:1\ng0_s2_venc_codec:1002\n"
                                    "g0_s2_venc_width_height_same_as_input:1\n");
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(554, 120000)) << unit.output();
    ASSERT_TRUE(unit.wait_for_port(8554, 120000)) << unit.output();

    for (const char* transport : {"tcp", "udp"}) {
        std::string out = probe_until("rtsp://127.0.0.1:554/0", transport, "h264");
        EXPECT_GT(frames_of(out, "h264"), 10) << transport << "\n" << out;
        EXPECT_GT(frames_of(out, "aac"), 5) << transport << "\n" << out;
    }
    // Decoding starts on a key picture: no errors at all.
    for (const char* transport : {"tcp", "udp"})
        expect_clean_pictures("rtsp://127.0.0.1:8554/0", transport);

    std::string multicast = probe_until("rtsp://127.0.0.1/1", "udp_multicast", "h264");
    EXPECT_GT(frames_of(multicast, "h264"), 10) << multicast;
    EXPECT_GT(frames_of(multicast, "aac"), 10) << multicast;
    std::string mjpeg = probe_until("rtsp://127.0.0.1/2", "tcp", "mjpeg");
    EXPECT_GT(frames_of(mjpeg, "mjpeg"), 10) << mjpeg;

    // Several clients at once on one stream, one killed without TEARDOWN.
    unit_support::background_process vanishing, other;
    ASSERT_TRUE(vanishing.start({"ffmpeg", "-v", "error", "-rtsp_transport", "udp", "-i", "rtsp://127.0.0.1/0",
                                 "-f", "null", "-"}));
    ASSERT_TRUE(other.start({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1/0", "-t",
                             "20", "-f", "null", "-"}));
    std::string both = probe_until("rtsp://127.0.0.1/0", "tcp", "h264");
    EXPECT_GT(frames_of(both, "h264"), 10) << both;
    kill(vanishing.pid(), SIGKILL);
    vanishing.stop();
    EXPECT_EQ(other.wait_exit(60000), 0) << other.output();
    EXPECT_EQ(decoder_errors(other.output()), "");

    unit.stop();
    const std::string log = unit.output();
    EXPECT_NE(log.find("rtsp_udp_bind_port:20080\n"), std::string::npos);
    EXPECT_GE(count(log, "on_rtsp_accept"), 8u);
    // Every connection, the killed client's too, was closed and cleaned up.
    EXPECT_EQ(count(log, "on_rtsp_accept"), count(log, "on_rtsp_close ")) << lines_with(log, "on_rtsp_");
}

TEST_F(rtsp_unit, g711_with_credentials)
{
    unit_support::unit_process unit(std::string(quiet_groups) +
                                    "g0_rtsp_g711:1\nhttpts_password_enable:1\nhtml_password:s3cr3t\n");
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(554, 120000)) << unit.output();
    std::string refused = probe("rtsp://127.0.0.1/0", "tcp");
    EXPECT_NE(refused.find("401"), std::string::npos) << refused;
    EXPECT_EQ(frames_of(refused, "h264"), 0);
    std::string wrong = probe("rtsp://admin:tulip@127.0.0.1/0", "tcp");
    EXPECT_EQ(frames_of(wrong, "h264"), 0) << wrong;
    std::string out = probe_until("rtsp://admin:s3cr3t@127.0.0.1/0", "tcp", "h264");
    EXPECT_GT(frames_of(out, "h264"), 10) << out;
    EXPECT_GT(frames_of(out, "pcm_alaw"), 10) << out;
    unit.stop();
    EXPECT_EQ(unit.output().find("s3cr3t"), std::string::npos);
}

TEST_F(rtsp_unit, ts_over_rtsp_and_a_sap_announced_multicast_output)
{
    unit_support::unit_process unit(std::string(quiet_groups) +
                                    "ts_over_rtsp:1\nsap_enable:1\nrtp_multicast:1\n"
                                    "g0_s0_multicast_enable:1\ng0_s0_multicast_ip:239.7.7.7\n"
                                    "g0_s0_multicast_port:21500\ng0_s0_sap_name:LOBBY\n");
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(554, 120000)) << unit.output();
    // MPEG-TS over RTP: FFmpeg finds the video and audio streams in it and decodes the audio.
    std::string ts = probe_until("rtsp://127.0.0.1/0", "tcp", "aac");
    EXPECT_NE(ts.find("h264,"), std::string::npos) << ts;
    EXPECT_GT(frames_of(ts, "aac"), 10) << ts;
    // A client joins at the tables in front of a key picture: its video decodes
    // cleanly from the first picture on.
    for (const char* transport : {"tcp", "udp"})
        expect_clean_pictures("rtsp://127.0.0.1/0", transport);

    // FFmpeg's SAP input waits for an announcement, then reads the stream it names.
    auto sap = run_command({"timeout", "90", "ffprobe", "-v", "verbose", "-i", "sap://224.2.127.254:9875",
                            "-read_intervals", "%+3", "-count_frames", "-show_entries",
                            "stream=codec_name,nb_read_frames", "-of", "csv=p=0"});
    EXPECT_NE(sap.output.find("s=LOBBY"), std::string::npos) << sap.output;
    EXPECT_NE(sap.output.find("c=IN IP4 239.7.7.7/255"), std::string::npos);
    EXPECT_NE(sap.output.find("m=video 21500 RTP/AVP 33"), std::string::npos);
    EXPECT_GT(frames_of(sap.output, "aac"), 10) << sap.output;
    unit.stop();
}

} // namespace
