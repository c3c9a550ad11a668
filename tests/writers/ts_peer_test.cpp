// FFmpeg's own tools read what the MPEG-TS writer produces: ffprobe finds the PIDs,
// codecs and service names and decodes every frame; ffmpeg at debug level reports no
// continuity error.
#include "tests/support/unit_process.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "writer_test_support.h"

namespace {

// One row of the test table: the test streams to mux and the codec names ffprobe has to report for
// them. Only video may be null, which makes an audio-only program; audio is always looked up.
struct peer_case {
    const char* name;
    const char* video;  // test stream or null
    const char* audio;
    const char* video_codec_name;
    const char* audio_codec_name;
    const char* muxrate;  // null: variable rate
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes when a case fails.
void PrintTo(const peer_case& c, std::ostream* os) { *os << c.name; }

class ts_peer : public ::testing::TestWithParam<peer_case> {};

TEST_P(ts_peer, ffprobe_and_ffmpeg_read_the_stream)
{
    const peer_case& c = GetParam();
    std::vector<mux_input> in;
    const encoded_stream* video = c.video ? &test_stream(c.video) : nullptr;
    const encoded_stream& audio = test_stream(c.audio);
    ASSERT_FALSE(audio.frames.empty());
    if (video)
        in.push_back({video_stream_of(*video, 100), video});
    // The PIDs given here, 100 for video and 200 for audio, are the 0x64 and 0xc8 looked up in the
    // probe output.
    in.push_back({audio_stream_of(audio, 200), &audio});
    std::map<std::string, std::string> options = {{"time_zone", "0"}};
    int64_t max_delay = 300000;
    if (c.muxrate) {
        options["muxrate"] = c.muxrate;
        options["pcr_period"] = "5";
        max_delay = 2000000;
    }
    const mux_result r = mux("mpegts", in, options, {{"service_name", "Live"}, {"service_provider", "Encoder"}},
                             max_delay);
    ASSERT_EQ(r.open_result, 0);
    ASSERT_EQ(r.write_errors, 0);
    const std::string path = write_temp_file(r.bytes, ".ts");
    ASSERT_FALSE(path.empty());

    const std::string probe = unit_support::shell_output(
        "ffprobe -v error -count_frames -show_programs -show_entries "
        "stream=index,id,codec_name,nb_read_frames -of default=noprint_wrappers=0 '" + path + "'");
    EXPECT_NE(probe.find("TAG:service_name=Live"), std::string::npos) << probe;
    EXPECT_NE(probe.find("TAG:service_provider=Encoder"), std::string::npos) << probe;
    std::smatch m;
    // ffprobe prints fields in its own order, not the order requested, and the expression relies
    // on these three lines being adjacent. A stream listed both under its program and on its own
    // falls into one map entry, keyed by PID.
    const std::regex stream_re("codec_name=(\\w+)\\nid=(0x[0-9a-f]+)\\nnb_read_frames=(\\d+)");
    std::map<std::string, std::pair<std::string, int>> by_pid;
    for (auto it = std::sregex_iterator(probe.begin(), probe.end(), stream_re); it != std::sregex_iterator(); ++it)
        by_pid[(*it)[2]] = {(*it)[1], std::stoi((*it)[3])};
    if (video) {
        // Checked before the lookups, since operator[] would quietly add an empty entry for a PID
        // that ffprobe did not find.
        ASSERT_TRUE(by_pid.count("0x64")) << probe;
        EXPECT_EQ(by_pid["0x64"].first, c.video_codec_name);
        EXPECT_EQ(by_pid["0x64"].second, int(video->frames.size())) << "every picture decodes";
    }
    ASSERT_TRUE(by_pid.count("0xc8")) << probe;
    EXPECT_EQ(by_pid["0xc8"].first, c.audio_codec_name);
    // Up to two audio frames may be missing from the count, whereas video has to match exactly.
    EXPECT_GE(by_pid["0xc8"].second, int(audio.frames.size()) - 2) << probe;

    // The demuxer logs continuity errors only at debug level, and ffmpeg logs to stderr, hence the
    // redirect.
    const std::string log = unit_support::shell_output("ffmpeg -hide_banner -nostdin -v debug -i '" + path + "' -f null - 2>&1");
    EXPECT_EQ(log.find("Continuity check failed"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find("error while decoding"), std::string::npos);
    EXPECT_EQ(log.find("Invalid data found"), std::string::npos);
    // A failed ASSERT above returns before this line, so the file is then left on disk.
    std::remove(path.c_str());
}

// The last argument turns each row's name into the test's suffix, so names must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    codecs, ts_peer,
    ::testing::Values(peer_case{"h264_aac_adts", "h264", "aac_adts", "h264", "aac", nullptr},
                      peer_case{"hevc_aac_raw", "hevc", "aac", "hevc", "aac", nullptr},
                      peer_case{"h264_mp3", "h264", "mp3", "h264", "mp3", nullptr},
                      peer_case{"h264_mp2", "h264", "mp2", "h264", "mp2", nullptr},
                      peer_case{"h264_ac3", "h264", "ac3", "h264", "ac3", nullptr},
                      peer_case{"hevc_opus", "hevc", "opus", "hevc", "opus", nullptr},
                      peer_case{"audio_only_aac", nullptr, "aac_adts", nullptr, "aac", nullptr},
                      peer_case{"h264_aac_constant_rate", "h264", "aac_adts", "h264", "aac", "1000000"}),
    [](const ::testing::TestParamInfo<peer_case>& i) { return std::string(i.param.name); });

}  // namespace
