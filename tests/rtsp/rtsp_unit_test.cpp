// The whole unit in the sandbox: encoderd started with a settings file, its RTSP
// server read by FFmpeg over interleaved TCP, unicast UDP and multicast, several
// clients at once, one of them killed; G.711, MJPEG and TS over RTP; credentials;
// the SAP announcement of a multicast output read through FFmpeg's sap input;
// sessions that play on through restarts of their stream, settings that change
// what RTSP carries, and clients that misbehave.
#include <gtest/gtest.h>

#include <utime.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <sstream>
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

// How much of a stream with both tracks ffprobe reads: a count of packets (about
// 3 s of both), not a span of time. A span starts at the first packet's time,
// and on a busy machine the audio is sent a second or more behind the video:
// the first packets are audio, and video later than the span's end comes at once.
const char* both_tracks_window = "%+#200";

// codec_name,nb_read_frames per stream of what ffprobe read.
std::string probe(const std::string& url, const std::string& transport)
{
    return run_command({"timeout", "60", "ffprobe", "-v", "error", "-rtsp_transport", transport, "-i", url,
                        "-read_intervals", both_tracks_window, "-count_frames", "-show_entries",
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

    // FFmpeg's SAP input waits for an announcement, then reads the stream it names
    // (again, as for RTSP, when a busy machine left it too few pictures).
    unit_support::command_result sap;
    for (int i = 0; i < 4 && frames_of(sap.output, "aac") <= 10; ++i)
        sap = run_command({"timeout", "90", "ffprobe", "-v", "verbose", "-i", "sap://224.2.127.254:9875",
                           "-read_intervals", both_tracks_window, "-count_frames", "-show_entries",
                           "stream=codec_name,nb_read_frames", "-of", "csv=p=0"});
    EXPECT_NE(sap.output.find("s=LOBBY"), std::string::npos) << sap.output;
    EXPECT_NE(sap.output.find("c=IN IP4 239.7.7.7/255"), std::string::npos);
    EXPECT_NE(sap.output.find("m=video 21500 RTP/AVP 33"), std::string::npos);
    EXPECT_GT(frames_of(sap.output, "aac"), 10) << sap.output;
    unit.stop();
}

// What rtp_capture.py saw: per track the RTP packets' payload types, SSRCs, steps
// of the sequence numbers and time stamps, and its sender reports.
struct track_seen {
    std::set<uint32_t> payload_types, ssrcs, report_ssrcs;
    uint32_t clock = 0;  // Hz, as described
    bool goodbye = false;  // an RTCP BYE came
    // The sender reports' RTP times and their wall-clock times (microseconds).
    std::vector<std::pair<uint32_t, int64_t>> reports;
    int packets = 0;
    std::string steps_back;  // sequence numbers or time stamps that went back
    bool started = false;
    uint16_t last_seq = 0;
    uint32_t last_ts = 0;
};

struct capture_seen {
    std::map<int, track_seen> tracks;
    std::map<std::string, std::string> described;  // control: payload type
    bool closed = false;
};

capture_seen read_capture(const std::string& text)
{
    capture_seen c;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "described") {
            for (std::string pair; words >> pair;)
                c.described[pair.substr(0, pair.find(':'))] = pair.substr(pair.find(':') + 1);
        } else if (kind == "closed") {
            c.closed = true;
        } else if (kind == "rtp") {
            int track = -1;
            uint32_t pt = 0, ssrc = 0, seq = 0, ts = 0;
            if (!(words >> track >> pt >> ssrc >> seq >> ts))
                continue;
            track_seen& t = c.tracks[track];
            ++t.packets;
            t.payload_types.insert(pt);
            t.ssrcs.insert(ssrc);
            // Forward by up to a few thousand: a client that waits for a key picture
            // skips packets; anything else is a restart or a step back.
            const uint16_t step = uint16_t(seq - t.last_seq);
            if (t.started && (step == 0 || step > 5000))
                t.steps_back += "seq " + std::to_string(t.last_seq) + " -> " + std::to_string(seq) + "; ";
            if (t.started && int32_t(ts - t.last_ts) < 0)
                t.steps_back += "ts " + std::to_string(t.last_ts) + " -> " + std::to_string(ts) + "; ";
            t.started = true;
            t.last_seq = uint16_t(seq);
            t.last_ts = ts;
        } else if (kind == "clock") {
            int track = -1;
            uint32_t rate = 0;
            if (words >> track >> rate)
                c.tracks[track].clock = rate;
        } else if (kind == "rtcp") {
            int track = -1, type = 0;
            uint32_t ssrc = 0, rtp_time = 0, packets = 0;
            int64_t ntp_us = 0;
            if (!(words >> track >> type >> ssrc))
                continue;
            track_seen& t = c.tracks[track];
            t.report_ssrcs.insert(ssrc);
            t.goodbye = t.goodbye || type == 203;
            if (type == 200 && words >> rtp_time >> packets >> ntp_us)
                t.reports.emplace_back(rtp_time, ntp_us);
        }
    }
    return c;
}

// The sender reports of a track that lie more than 10 ms off the line of its
// first report (RTP time against wall-clock time at the described clock).
std::string off_the_line(const track_seen& t)
{
    std::string off;
    if (t.reports.empty() || t.clock == 0)
        return off;
    const auto& first = t.reports.front();
    for (const auto& r : t.reports) {
        const int64_t by_rtp_us = int64_t(int32_t(r.first - first.first)) * 1000000 / int64_t(t.clock);
        const int64_t by_wall_us = r.second - first.second;
        if (std::llabs(by_rtp_us - by_wall_us) > 10000)
            off += std::to_string((by_rtp_us - by_wall_us) / 1000) + " ms at " +
                   std::to_string(by_wall_us / 1000) + " ms; ";
    }
    return off;
}

std::string capture_script() { return unit_support::source_dir() + "/tests/rtsp/rtp_capture.py"; }

std::string api(const std::string& path_and_query)
{
    return run_command({"curl", "-s", "-m", "20", "--digest", "-u", "admin:tulip", "http://127.0.0.1" + path_and_query})
        .output;
}

// Writes the simulated inputs' list; a new modification time makes the platform
// read it again.
void set_inputs(const std::string& path, const std::string& list)
{
    static time_t stamp = time(nullptr);
    unit_support::write_file(path, list + "\n");
    stamp += 2;
    utimbuf times{stamp, stamp};
    utime(path.c_str(), &times);
}

// ffmpeg playing a stream with its packets copied into a per-packet checksum list
// ("STREAM, DTS, PTS, ..."), which tells the packets of each track it got.
std::vector<std::string> ffmpeg_player(const std::string& url, const std::string& transport)
{
    return {"ffmpeg", "-v", "warning", "-rtsp_transport", transport, "-i", url, "-map", "0", "-c", "copy",
            "-f", "framecrc", "-"};
}

int framecrc_packets(const std::string& text, int stream)
{
    const std::string head = std::to_string(stream) + ",";
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, head.size(), head) == 0)
            ++n;
    return n;
}

// Players stay connected while the stream restarts in every way the unit restarts it
// (a new GOP, a new picture size, a live rate change, the input going off and coming
// back), over interleaved TCP and unicast UDP, with elementary tracks and with
// MPEG-TS over RTP: both tracks keep coming, each from one SSRC, its sequence
// numbers and time stamps never going back, its sender reports from the same SSRC;
// ffmpeg, playing along, sees no sequence or time stamp fault.
TEST_F(rtsp_unit, sessions_play_on_through_every_restart)
{
    const std::string inputs = unit_support::scratch_path("inputs");
    for (const char* mode : {"elementary", "ts"}) {
        SCOPED_TRACE(mode);
        set_inputs(inputs, "320x180@25,320x180@25,off,off");
        setenv("ENCODERD_SIM_INPUTS", ("@" + inputs).c_str(), 1);
        const bool ts = std::string(mode) == "ts";
        unit_support::unit_process unit(std::string(quiet_groups) + (ts ? "ts_over_rtsp:1\n" : ""));
        ASSERT_TRUE(unit.start());
        ASSERT_TRUE(unit.wait_for_port(554, 120000)) << unit.output();
        ASSERT_TRUE(unit.wait_for_port(80, 120000)) << unit.output();
        // A client only starts once the stream's muxers described it.
        ASSERT_TRUE(unit_support::wait_until(
            [] { return frames_of(probe("rtsp://127.0.0.1/0", "tcp"), "aac") > 3; }, 180000, 500))
            << unit.output();

        unit_support::background_process captures[2], players[2];
        const char* transports[2] = {"tcp", "udp"};
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(captures[i].start({"python3", capture_script(), "rtsp://127.0.0.1/0", transports[i]}));
            ASSERT_TRUE(players[i].start(ffmpeg_player("rtsp://127.0.0.1/0", transports[i])));
        }
        // MPEG-TS over RTP has one track: its audio is inside.
        const int tracks = ts ? 1 : 2;
        auto counts = [&](int i, int track) { return read_capture(captures[i].output()).tracks[track].packets; };
        auto all_go_on = [&](const char* after) {
            int capture_marks[2][2], player_marks[2][2];
            for (int i = 0; i < 2; ++i)
                for (int t = 0; t < 2; ++t) {
                    capture_marks[i][t] = counts(i, t);
                    player_marks[i][t] = framecrc_packets(players[i].output(), t);
                }
            const bool on = unit_support::wait_until(
                [&] {
                    for (int i = 0; i < 2; ++i)
                        for (int t = 0; t < 2; ++t) {
                            if (t < tracks && counts(i, t) < capture_marks[i][t] + 40)
                                return false;
                            if (framecrc_packets(players[i].output(), t) < player_marks[i][t] + 20)
                                return false;
                        }
                    return true;
                },
                120000, 200);
            EXPECT_TRUE(on) << "after " << after << ": " << counts(0, 0) << " " << counts(0, 1) << " "
                            << counts(1, 0) << " " << counts(1, 1) << "\n"
                            << players[0].output().substr(0, 2000) << "\n"
                            << unit.output().substr(unit.output().size() > 4000 ? unit.output().size() - 4000 : 0);
            return on;
        };
        ASSERT_TRUE(all_go_on("the start"));
        const struct {
            const char* change;
            const char* request;  // else the simulated inputs' list
            const char* inputs;
        } changes[] = {
            {"a GOP change", "/set_output?input=0&output=0&venc_gop=10", nullptr},
            {"a size change",
             "/set_output?input=0&output=0&venc_width_height_same_as_input=0&venc_width=256&venc_height=144", nullptr},
            {"a rate change", "/set_output?input=0&output=0&venc_bitrate=300", nullptr},
            {"the input going off", nullptr, "off,320x180@25,off,off"},
            {"the input coming back", nullptr, "320x180@25,320x180@25,off,off"},
        };
        auto reports = [&](int i, int track) {
            return read_capture(captures[i].output()).tracks[track].reports.size();
        };
        std::size_t report_marks[2][2] = {};
        bool went_on = true;
        for (const auto& c : changes) {
            for (int i = 0; i < 2; ++i)
                for (int t = 0; t < tracks; ++t)
                    report_marks[i][t] = reports(i, t);
            if (c.request)
                EXPECT_EQ(api(c.request), "succeed") << c.change;
            else
                set_inputs(inputs, c.inputs);
            if (!(went_on = all_go_on(c.change)))
                break;
        }
        // A muxer's first report only announces its mapping, and FFmpeg sends the
        // next after 5 s of sending: the changes can follow each other faster. The
        // check of one mapping spans a restart once a report of the last muxer came.
        if (went_on) {
            EXPECT_TRUE(unit_support::wait_until(
                [&] {
                    for (int i = 0; i < 2; ++i)
                        for (int t = 0; t < tracks; ++t)
                            if (reports(i, t) <= report_marks[i][t])
                                return false;
                    return true;
                },
                60000, 200))
                << "no sender report after the input came back: " << reports(0, 0) << " " << reports(1, 0);
        }
        for (int i = 0; i < 2; ++i) {
            captures[i].stop();
            players[i].stop();
            const capture_seen seen = read_capture(captures[i].output());
            EXPECT_FALSE(seen.closed) << transports[i];
            for (int t = 0; t < tracks; ++t) {
                const auto found = seen.tracks.find(t);
                ASSERT_NE(found, seen.tracks.end()) << transports[i] << " track " << t;
                const track_seen& track = found->second;
                EXPECT_EQ(track.ssrcs.size(), 1u) << transports[i] << " track " << t;
                EXPECT_EQ(track.payload_types.size(), 1u) << transports[i] << " track " << t;
                EXPECT_EQ(track.steps_back, "") << transports[i] << " track " << t;
                for (uint32_t ssrc : track.report_ssrcs) {
                    EXPECT_EQ(track.ssrcs.count(ssrc), 1u) << transports[i] << " a report of another sender";
                }
                // One mapping of RTP time to the wall clock through every restart:
                // each report lies on the first one's line (the tracks keep their
                // relation).
                EXPECT_GE(track.reports.size(), 2u) << transports[i] << " track " << t;
                EXPECT_EQ(off_the_line(track), "") << transports[i] << " track " << t;
            }
            const std::string played = players[i].output();
            EXPECT_EQ(played.find("bad cseq"), std::string::npos) << transports[i] << "\n" << played.substr(0, 3000);
            EXPECT_EQ(played.find("non monotonically"), std::string::npos)
                << transports[i] << "\n" << played.substr(0, 3000);
        }
        unit.stop();
    }
}

// Each setting that changes what RTSP carries takes effect by itself: the
// description that a new client gets and the payload types it then receives agree,
// and a client that was playing is ended (so that its player reconnects) instead of
// getting media its description does not name.
TEST_F(rtsp_unit, switches_take_effect_and_the_description_matches_the_media)
{
    unit_support::unit_process unit(quiet_groups);
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(554, 120000)) << unit.output();
    ASSERT_TRUE(unit.wait_for_port(80, 120000)) << unit.output();
    const struct {
        const char* request;
        const char* video;  // payload types described and received
        const char* audio;  // "": no audio track
    } switches[] = {
        {"", "96", "97"},
        {"/set_sys?ts_over_rtsp=1", "33", ""},
        {"/set_sys?ts_over_rtsp=0", "96", "97"},
        {"/set_sys?rtsp_g711=1&rtsp_g711_8k=1", "96", "8"},
        {"/set_sys?rtsp_g711_mu=1", "96", "0"},
        {"/set_sys?rtsp_g711=0&rtsp_g711_8k=0&rtsp_g711_mu=0", "96", "97"},
    };
    std::unique_ptr<unit_support::background_process> playing;
    for (const auto& sw : switches) {
        SCOPED_TRACE(sw.request);
        if (*sw.request) {
            EXPECT_EQ(api(sw.request), "succeed");
        }
        // The client that played before the change is ended by the server: an RTCP
        // BYE first, and never a packet of a format it was not described.
        if (playing) {
            EXPECT_TRUE(playing->wait_for_output("closed", 60000)) << playing->output().substr(0, 400);
            const capture_seen seen = read_capture(playing->output());
            bool goodbye = false;
            for (const auto& t : seen.tracks) {
                const auto described = seen.described.find("track" + std::to_string(t.first + 1));
                ASSERT_NE(described, seen.described.end()) << "track " << t.first;
                for (uint32_t pt : t.second.payload_types)
                    EXPECT_EQ(std::to_string(pt), described->second) << "track " << t.first;
                goodbye = goodbye || t.second.goodbye;
            }
            const std::string& out = playing->output();
            EXPECT_TRUE(goodbye) << out.substr(out.size() > 600 ? out.size() - 600 : 0);
            playing.reset();
        }
        std::string last;
        const bool agree = unit_support::wait_until(
            [&] {
                auto run = run_command({"timeout", "30", "python3", capture_script(), "rtsp://127.0.0.1/0", "tcp", "5"});
                last = run.output;
                const capture_seen seen = read_capture(run.output);
                auto received = [&](int track) {
                    auto t = seen.tracks.find(track);
                    return t == seen.tracks.end() || t->second.payload_types.size() != 1
                               ? std::string()
                               : std::to_string(*t->second.payload_types.begin());
                };
                const bool video = seen.described.count("track1") && seen.described.at("track1") == sw.video &&
                                   received(0) == sw.video;
                const bool audio = *sw.audio ? seen.described.count("track2") && seen.described.at("track2") == sw.audio &&
                                                   received(1) == sw.audio
                                             : seen.described.count("track2") == 0;
                return video && audio;
            },
            120000, 500);
        EXPECT_TRUE(agree) << last.substr(0, 600) << "\n"
                           << unit.output().substr(unit.output().size() > 3000 ? unit.output().size() - 3000 : 0);
        playing = std::make_unique<unit_support::background_process>();
        ASSERT_TRUE(playing->start({"python3", capture_script(), "rtsp://127.0.0.1/0", "tcp"}));
        ASSERT_TRUE(playing->wait_for_output("playing", 60000));
    }
    playing.reset();
    unit.stop();
}

// The payload types that a capture of a few packets per track saw described and
// received: "track1:PT track2:PT" each as described, then as received ("" when
// the track was not described or its packets had more than one type).
std::string described_and_received(const std::string& capture)
{
    const capture_seen seen = read_capture(capture);
    std::string out;
    for (int track = 0; track < 2; ++track) {
        const std::string control = "track" + std::to_string(track + 1);
        const auto d = seen.described.find(control);
        const auto r = seen.tracks.find(track);
        out += control + ":" + (d == seen.described.end() ? "-" : d->second) + "/" +
               (r == seen.tracks.end() || r->second.payload_types.size() != 1
                    ? "-"
                    : std::to_string(*r->second.payload_types.begin())) +
               " ";
    }
    return out;
}

// ffmpeg's first picture of a stream: decoded (one picture, nothing at the error level).
bool first_picture_decodes(const std::string& url, const std::string& transport, std::string& report)
{
    const decoded played = [&] {
        auto run = run_command({"timeout", "60", "ffmpeg", "-v", "error", "-rtsp_transport", transport, "-i", url,
                                "-map", "0:v:0", "-frames:v", "1", "-f", "framemd5", "-"});
        decoded d;
        d.status = run.status;
        std::istringstream in(run.output);
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#' || line.rfind("[framemd5 @", 0) == 0)
                continue;
            if (line.rfind("0,", 0) == 0)
                d.pictures.push_back(line);
            else
                d.errors += line + "\n";
        }
        return d;
    }();
    report = "status " + std::to_string(played.status) + ", " + std::to_string(played.pictures.size()) +
             " pictures\n" + played.errors;
    return played.status == 0 && played.pictures.size() == 1 && played.errors.empty();
}

// Whatever the stream's multicast output carries, and whether RTSP carries
// MPEG-TS or elementary tracks, a client over TCP or UDP receives the payload
// types that DESCRIBE announced, and a real player decodes its first picture;
// a stream switched off or whose encoder failed is refused with the reason.
TEST_F(rtsp_unit, describe_and_play_agree_in_every_mode)
{
    // Stream 3 serves no RTSP; stream 4's encoder cannot start (H.265).
    unit_support::unit_process unit(std::string(quiet_groups) +
                                    "g0_s0_multicast_enable:1\ng0_s0_multicast_ip:239.7.7.9\n"
                                    "g0_s0_multicast_port:21700\ng1_s0_venc_codec:265\n");
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(554, 120000)) << unit.output();
    ASSERT_TRUE(unit.wait_for_port(80, 120000)) << unit.output();
    // A player is told why a stream plays nothing.
    const struct {
        const char* url;
        const char* told;
    } refusals[] = {
        {"rtsp://127.0.0.1/3", "Stream Not Found"},
        {"rtsp://127.0.0.1/4", "Encoder Failed To Start"},
    };
    for (const auto& r : refusals) {
        std::string said;
        EXPECT_TRUE(unit_support::wait_until(
            [&] {
                said = run_command({"timeout", "30", "ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-i", r.url})
                           .output;
                return said.find(r.told) != std::string::npos;
            },
            120000, 500))
            << r.url << ": " << said;
    }
    const struct {
        int rtp_multicast;
        int ts_over_rtsp;
        const char* expected;  // each track as described / as received
    } modes[] = {
        {0, 0, "track1:96/96 track2:97/97 "}, {1, 0, "track1:96/96 track2:97/97 "},
        {3, 0, "track1:96/96 track2:97/97 "}, {0, 1, "track1:33/33 track2:-/- "},
        {1, 1, "track1:33/33 track2:-/- "},   {3, 1, "track1:33/33 track2:-/- "},
    };
    for (const auto& m : modes) {
        const std::string mode = "rtp_multicast=" + std::to_string(m.rtp_multicast) +
                                 "&ts_over_rtsp=" + std::to_string(m.ts_over_rtsp);
        SCOPED_TRACE(mode);
        EXPECT_EQ(api("/set_sys?" + mode), "succeed");
        for (const char* transport : {"tcp", "udp"}) {
            SCOPED_TRACE(transport);
            // The change restarts the stream's outputs: the agreement is awaited.
            std::string seen;
            EXPECT_TRUE(unit_support::wait_until(
                [&] {
                    auto run = run_command(
                        {"timeout", "30", "python3", capture_script(), "rtsp://127.0.0.1/0", transport, "5"});
                    seen = described_and_received(run.output);
                    return seen == m.expected;
                },
                120000, 500))
                << seen;
            std::string report;
            EXPECT_TRUE(unit_support::wait_until(
                [&] { return first_picture_decodes("rtsp://127.0.0.1/0", transport, report); }, 120000, 500))
                << report;
        }
    }
    unit.stop();
}

std::string sap_script() { return unit_support::source_dir() + "/tests/rtsp/sap_listen.py"; }

// Whether the listener printed, after the first `from` bytes of its output, a line
// that holds every one of texts.
bool sap_line_after(const unit_support::background_process& sap, size_t from, const std::vector<std::string>& texts)
{
    std::istringstream in(sap.output().substr(std::min(from, sap.output().size())));
    for (std::string line; std::getline(in, line);) {
        bool all = true;
        for (const std::string& t : texts)
            all = all && line.find(t) != std::string::npos;
        if (all)
            return true;
    }
    return false;
}

// A multicast output switched on at run time is announced by SAP and sends what it
// announces; switching it from MPEG-TS over UDP to MPEG-TS over RTP withdraws the
// announcement, announces the new form and the output goes on sending in it; switched
// off, it is withdrawn. No step waits for the unit to be restarted.
TEST_F(rtsp_unit, multicast_output_switched_at_run_time_is_announced_and_sends)
{
    unit_support::unit_process unit(std::string(quiet_groups) + "sap_enable:1\nrtp_multicast:0\n");
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80, 120000)) << unit.output();
    unit_support::background_process sap;
    ASSERT_TRUE(sap.start({"python3", sap_script()}));
    ASSERT_TRUE(sap.wait_for_output("listening", 30000)) << sap.output();

    EXPECT_EQ(api("/set_output?input=0&output=0&multicast_enable=1&multicast_ip=239.7.7.8&multicast_port=21600"
                  "&sap_name=HALL"),
              "succeed");
    EXPECT_TRUE(unit_support::wait_until(
        [&] { return sap_line_after(sap, 0, {"announce", "s=HALL", "c=IN IP4 239.7.7.8/255", "m=video 21600 udp mpeg"}); },
        60000, 200))
        << sap.output();
    std::string raw;
    EXPECT_TRUE(unit_support::wait_until(
        [&] {
            raw = run_command({"timeout", "60", "ffprobe", "-v", "error", "-i", "udp://239.7.7.8:21600",
                               "-read_intervals", both_tracks_window, "-count_frames", "-show_entries",
                               "stream=codec_name,nb_read_frames", "-of", "csv=p=0"})
                      .output;
            return frames_of(raw, "h264") > 3;
        },
        180000, 500))
        << raw;

    size_t mark = sap.output().size();
    EXPECT_EQ(api("/set_sys?rtp_multicast=1"), "succeed");
    EXPECT_TRUE(unit_support::wait_until(
        [&] {
            return sap_line_after(sap, mark, {"delete", "udp mpeg"}) &&
                   sap_line_after(sap, mark, {"announce", "s=HALL", "m=video 21600 RTP/AVP 33"});
        },
        60000, 200))
        << sap.output().substr(mark);
    // FFmpeg's SAP input waits for the announcement and reads the RTP it names.
    std::string announced;
    EXPECT_TRUE(unit_support::wait_until(
        [&] {
            announced = run_command({"timeout", "90", "ffprobe", "-v", "error", "-i", "sap://224.2.127.254:9875",
                                     "-read_intervals", both_tracks_window, "-count_frames", "-show_entries",
                                     "stream=codec_name,nb_read_frames", "-of", "csv=p=0"})
                            .output;
            return frames_of(announced, "h264") > 3;
        },
        180000, 500))
        << announced;

    mark = sap.output().size();
    EXPECT_EQ(api("/set_output?input=0&output=0&multicast_enable=0"), "succeed");
    EXPECT_TRUE(unit_support::wait_until([&] { return sap_line_after(sap, mark, {"delete", "s=HALL"}); }, 60000, 200))
        << sap.output().substr(mark);
    sap.stop();
    unit.stop();
}

int rtsp_sessions()
{
    const std::string status = api("/get_status");
    const size_t at = status.find("<rtsp>");
    return at == std::string::npos ? -1 : atoi(status.c_str() + at + 6);
}

// A client that sends bytes that are no RTCP on its channel, one that never reads
// and one whose stream stops serving RTSP while it plays: each one's connection
// ends, a well-behaved client plays on meanwhile, and the session count goes back
// to 0.
TEST_F(rtsp_unit, misbehaving_clients_end_and_nothing_else_stalls)
{
    unit_support::unit_process unit(std::string(quiet_groups) + "net_packet_drop_threshold:50\ng0_s1_rtsp_enable:1\n");
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(554, 120000)) << unit.output();
    ASSERT_TRUE(unit.wait_for_port(80, 120000)) << unit.output();
    ASSERT_TRUE(unit_support::wait_until(
        [] { return frames_of(probe("rtsp://127.0.0.1/1", "tcp"), "h264") > 3; }, 180000, 500))
        << unit.output();
    EXPECT_EQ(rtsp_sessions(), 0) << api("/get_status");

    unit_support::background_process good, garbage, stalled;
    ASSERT_TRUE(good.start({"python3", capture_script(), "rtsp://127.0.0.1/1", "tcp"}));
    ASSERT_TRUE(garbage.start({"python3", capture_script(), "rtsp://127.0.0.1/0", "tcp", "0", "garbage"}));
    ASSERT_TRUE(stalled.start({"python3", capture_script(), "rtsp://127.0.0.1/0", "tcp", "0", "stall"}));
    EXPECT_TRUE(garbage.wait_for_output("closed", 60000)) << garbage.output().substr(0, 400);
    // The stalled reader's connection ends once it has taken nothing for a while.
    EXPECT_TRUE(unit_support::wait_until(
        [&] { return unit.output().find("took no packet") != std::string::npos; }, 120000, 200))
        << unit.output().substr(unit.output().size() > 3000 ? unit.output().size() - 3000 : 0);

    // A client of stream 0 whose stream stops serving RTSP.
    unit_support::background_process removed;
    ASSERT_TRUE(removed.start({"python3", capture_script(), "rtsp://127.0.0.1/0", "tcp"}));
    ASSERT_TRUE(removed.wait_for_output("rtp 0", 120000)) << removed.output().substr(0, 400);
    EXPECT_EQ(api("/set_output?input=0&output=0&rtsp_enable=0"), "succeed");
    EXPECT_TRUE(removed.wait_for_output("closed", 60000)) << removed.output().substr(0, 400);

    // The good client played on all along.
    const int before = read_capture(good.output()).tracks[0].packets;
    EXPECT_TRUE(unit_support::wait_until(
        [&] { return read_capture(good.output()).tracks[0].packets > before + 20; }, 60000, 200));
    good.stop();
    stalled.stop();
    EXPECT_TRUE(unit_support::wait_until([] { return rtsp_sessions() == 0; }, 60000, 200)) << api("/get_status");
    unit.stop();
}

} // namespace
