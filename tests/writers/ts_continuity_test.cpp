// An MPEG-TS writer that follows another on the same byte stream (the output's muxer
// reopened while viewers stay connected): continuity counters go on, the tables keep
// their version unless they changed, the time base restart is flagged on the PCR PID,
// and a segmented stream starts each piece with the PAT and PMT.
#include <gtest/gtest.h>

#include <map>

extern "C" {
#include <libavformat/avio.h>
}

#include "outputs/output_continuity.h"
#include "tests/support/unit_process.h"
#include "writer_test_support.h"

namespace {

const int video_pid = 100, audio_pid = 101, pmt_pid = 0x1000;

mux_result mux_av(const char* video, ts_continuity* carry, int64_t start_us,
                  const std::map<std::string, std::string>& options = {}, const char* audio = "aac_adts")
{
    const encoded_stream& v = test_stream(video);
    const encoded_stream& a = test_stream(audio);
    return mux("mpegts", {{video_stream_of(v, video_pid), &v}, {audio_stream_of(a, audio_pid), &a}}, options, {},
               300000, 188 * 7, mux_follow_on{carry, start_us, false});
}

std::map<int, int> last_cc(const std::vector<ts_packet>& packets)
{
    std::map<int, int> cc;
    for (const ts_packet& p : packets)
        cc[p.pid] = p.cc;
    return cc;
}

const ts_packet* first_of(const std::vector<ts_packet>& packets, int pid)
{
    for (const ts_packet& p : packets)
        if (p.pid == pid)
            return &p;
    return nullptr;
}

int pmt_version(const std::vector<ts_packet>& packets) { return first_section(packets, pmt_pid)[5] >> 1 & 31; }

int64_t pcr_at(const std::vector<ts_packet>& packets, bool last)
{
    int64_t pcr = -1;
    for (const ts_packet& p : packets)
        if (p.pcr >= 0 && (last || pcr < 0))
            pcr = p.pcr;
    return pcr;
}

TEST(ts_continuity, a_following_writer_goes_on_where_the_last_one_stopped)
{
    // A stream whose codec changed moves to the first PID above its own that
    // neither writer uses; the configured PIDs stay for unchanged codecs.
    struct {
        const char* name;
        const char* second_video;
        const char* second_audio;
        std::map<std::string, std::string> second_options;
        int version;          // of the second writer's tables
        int second_video_pid; // where the second writer's streams went
        int second_audio_pid;
        bool audio_marked;    // the audio PID's first packet carries the discontinuity indicator
    } cases[] = {
        {"same streams", "h264", "aac_adts", {}, 0, video_pid, audio_pid, false},
        {"new video codec", "hevc", "aac_adts", {}, 1, audio_pid + 1, audio_pid, true},
        {"tables version set anew", "hevc", "aac_adts", {{"tables_version", "7"}}, 7, audio_pid + 1, audio_pid, true},
        {"new audio codec", "h264", "mp2", {}, 1, video_pid, audio_pid + 1, true},
    };
    for (const auto& c : cases) {
        ts_continuity carry;
        mux_result first = mux_av("h264", &carry, 0);
        ASSERT_EQ(first.open_result, 0);
        EXPECT_TRUE(carry.started) << c.name;
        mux_result second = mux_av(c.second_video, &carry, 5000000, c.second_options, c.second_audio);
        ASSERT_EQ(second.open_result, 0) << c.name;
        auto p1 = parse_ts(first.bytes), p2 = parse_ts(second.bytes);

        std::map<int, int> before = last_cc(p1);
        for (int pid : {0, 0x11, pmt_pid, c.second_video_pid, c.second_audio_pid}) {
            const ts_packet* p = first_of(p2, pid);
            ASSERT_NE(p, nullptr) << c.name << " pid " << pid;
            const int cc_before = before.count(pid) ? before[pid] : 15;
            EXPECT_EQ(p->cc, (cc_before + 1) & 15) << c.name << " pid " << pid;
        }
        for (int pid : {video_pid, audio_pid}) {
            if (pid != c.second_video_pid && pid != c.second_audio_pid) {
                EXPECT_EQ(first_of(p2, pid), nullptr) << c.name << ": the old PID " << pid << " is left";
            }
        }
        EXPECT_EQ(pmt_version(p1), 0) << c.name;
        EXPECT_EQ(pmt_version(p2), c.version) << c.name;
        EXPECT_EQ(first_section(p2, 0)[5] >> 1 & 31, c.version) << c.name << ": PAT";
        EXPECT_TRUE(first_of(p2, c.second_video_pid)->discontinuity) << c.name << ": the PCR PID";
        EXPECT_EQ(first_of(p2, c.second_audio_pid)->discontinuity, c.audio_marked) << c.name;
        EXPECT_FALSE(first_of(p1, video_pid)->discontinuity) << c.name;
        // Time goes on: the second writer's first PCR lies after the first one's last.
        EXPECT_GT(pcr_at(p2, false), pcr_at(p1, true)) << c.name;
    }
}

// AAC, then MP2, then AAC again on one byte stream: ffmpeg, stopping at the first
// decoding error, decodes the video and the first audio track to the end, and finds
// each codec on its own PID; the third writer is back on the configured PID.
TEST(ts_continuity, an_audio_codec_change_decodes_on_in_ffmpeg)
{
    ts_continuity carry;
    std::vector<uint8_t> all;
    int64_t start_us = 0;
    for (const char* audio : {"aac_adts", "mp2", "aac_adts"}) {
        mux_result r = mux_av("h264", &carry, start_us, {}, audio);
        ASSERT_EQ(r.open_result, 0) << audio;
        all.insert(all.end(), r.bytes.begin(), r.bytes.end());
        start_us += 5000000;
    }
    const std::string path = unit_support::scratch_path("codec_change.ts");
    ASSERT_TRUE(unit_support::write_file(path, std::string(all.begin(), all.end())));
    const std::string streams = unit_support::shell_output(
        "ffprobe -v error -show_entries stream=id,codec_name -of csv=p=0 '" + path + "' 2>&1");
    EXPECT_NE(streams.find("aac,0x65"), std::string::npos) << streams;
    EXPECT_NE(streams.find("mp2,0x66"), std::string::npos) << streams;
    const std::string log = unit_support::shell_output("ffmpeg -hide_banner -nostdin -v error -xerror -i '" + path +
                                                       "' -map 0:v:0 -map 0:a:0 -f null - 2>&1; echo status=$?");
    EXPECT_NE(log.find("status=0"), std::string::npos) << log;
}

TEST(ts_continuity, without_a_carry_every_writer_starts_afresh)
{
    mux_result again = mux_av("h264", nullptr, 0);
    auto packets = parse_ts(again.bytes);
    ASSERT_NE(first_of(packets, 0), nullptr);
    EXPECT_EQ(first_of(packets, 0)->cc, 0);
    EXPECT_FALSE(first_of(packets, video_pid)->discontinuity);
}

// HLS: each piece cut at a flush starts with the PAT and then the PMT, the first one too.
TEST(ts_continuity, a_segmented_stream_starts_every_piece_with_pat_and_pmt)
{
    const encoded_stream& v = test_stream("h264");
    const encoded_stream& a = test_stream("aac_adts");
    capture_io cap(188 * 43);
    auto w = make_container_writer("mpegts");
    writer_setup setup;
    setup.io = cap.io;
    setup.max_delay_us = 300000;
    setup.segmented = true;
    ASSERT_EQ(w->open(setup, {video_stream_of(v, video_pid), audio_stream_of(a, audio_pid)}, nullptr), 0);
    std::vector<size_t> piece_starts = {0};
    size_t ai = 0;
    for (size_t vi = 0; vi < v.frames.size(); ++vi) {
        const encoded_frame& f = v.frames[vi];
        if (f.key && vi > 0) {
            ASSERT_EQ(w->flush(), 0);
            piece_starts.push_back(cap.bytes.size());
        }
        for (; ai < a.frames.size() && a.frames[ai].pts_us <= f.pts_us; ++ai) {
            writer_packet p;
            p.stream_index = 1;
            p.data = a.frames[ai].data.data();
            p.size = int(a.frames[ai].data.size());
            p.pts = p.dts = a.frames[ai].pts_us * 9 / 100;
            p.key = true;
            ASSERT_EQ(w->write_interleaved(p), 0);
        }
        writer_packet p;
        p.data = f.data.data();
        p.size = int(f.data.size());
        p.pts = p.dts = f.pts_us * 9 / 100 + 1;
        p.key = f.key;
        ASSERT_EQ(w->write_interleaved(p), 0);
    }
    w->close();
    avio_flush(cap.io);
    ASSERT_GT(piece_starts.size(), 2u);
    for (size_t start : piece_starts) {
        std::vector<uint8_t> piece(cap.bytes.begin() + long(start), cap.bytes.end());
        auto packets = parse_ts(piece);
        ASSERT_GE(packets.size(), 2u);
        EXPECT_EQ(packets[0].pid, 0) << "piece at " << start;
        EXPECT_EQ(packets[1].pid, pmt_pid) << "piece at " << start;
    }
}

// The time of a new muxer's first unit goes on from the last one's; a pipeline clock
// that went back (as after a restart of the clock) is moved up behind it.
TEST(output_continuity, time_goes_on_across_muxers)
{
    output_continuity c;
    EXPECT_EQ(c.begin(5000000, 40000), 0);
    EXPECT_EQ(c.relative(5040000), 40000);
    EXPECT_EQ(c.relative(6000000), 1000000);
    // The next muxer, 2 s later on the same clock: the real gap stays.
    EXPECT_EQ(c.begin(8000000, 40000), 3000000);
    EXPECT_EQ(c.relative(8040000), 3040000);
    // A clock that went back: one step after the latest time.
    EXPECT_EQ(c.begin(1000, 40000), 3080000);
    EXPECT_EQ(c.relative(41000), 3120000);
}

} // namespace
