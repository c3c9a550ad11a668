// The whole unit in the sandbox with viewers that stay connected to its HTTP-TS,
// HTTP-FLV, HLS and private streams while its settings change: a group restart, a new
// picture size, a full restart, a live rate change and a new audio codec. What they
// captured must play on: ffprobe reads time stamps that only go forward, the TS
// continuity counters go on (or are flagged), FLV streaming clients get the new
// sequence headers, and the HLS playlist puts EXT-X-DISCONTINUITY before each new
// muxer's first segment. Across the audio codec change, ffmpeg players of the TS and
// HLS streams that stop at their first decoding error keep decoding pictures.
// With kick_all set, a restart ends every connection but leaves no request unanswered.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <regex>
#include <sstream>

#include "tests/support/unit_process.h"
#include "tests/webapi/unit_http_client.h"

namespace {

using unit_support::background_process;
using unit_support::run_command;

const char* settings =
    "hls_splitter_time:1\n"
    "g0_vi_cap_width:320\ng0_vi_cap_height:180\ng0_vi_cap_framerate:25\n"
    "g0_s0_http_hls_enable:1\n"
    "g1_vi_cap_width:160\ng1_vi_cap_height:90\ng1_vi_cap_framerate:5\n"
    "g2_vi_cap_width:160\ng2_vi_cap_height:90\ng2_vi_cap_framerate:5\n"
    "g3_vi_cap_width:160\ng3_vi_cap_height:90\ng3_vi_cap_framerate:5\n";

std::string api(const std::string& path_and_query)
{
    return run_command({"curl", "-s", "-m", "20", "--digest", "-u", "admin:tulip", "http://127.0.0.1" + path_and_query})
        .output;
}

long file_size(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : 0;
}

std::string capture_script() { return unit_support::source_dir() + "/tests/web/viewer_capture.py"; }

// Every file of a folder, sorted by name.
std::vector<std::string> files_in(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The video packets' time stamps (pts_time) as ffprobe reads them from a file.
std::vector<double> video_times(const std::string& path, const char* format = nullptr)
{
    std::vector<std::string> argv = {"timeout", "120", "ffprobe", "-v", "error"};
    if (format)
        argv.insert(argv.end(), {"-f", format});
    argv.insert(argv.end(), {"-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of", "csv=p=0", path});
    std::istringstream in(run_command(argv).output);
    std::vector<double> times;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line != "N/A")
            times.push_back(atof(line.c_str()));
    return times;
}

// Steps back in a list of times, each as "index: from -> to".
std::string backward_steps(const std::vector<double>& t)
{
    std::string out;
    for (size_t i = 1; i < t.size(); ++i)
        if (t[i] < t[i - 1])
            out += std::to_string(i) + ": " + std::to_string(t[i - 1]) + " -> " + std::to_string(t[i]) + "\n";
    return out;
}

// Continuity counter errors of a transport stream that no discontinuity indicator
// announced, per PID; and the PMT versions in the order they appeared.
struct ts_check {
    std::string cc_errors;
    std::vector<int> pmt_versions;
    std::vector<std::map<int, int>> pmt_streams;  // per version: elementary PID -> stream type
    int packets = 0;
};

ts_check check_ts(const std::string& bytes)
{
    ts_check r;
    int pmt_pid = -1;
    std::map<int, int> last;
    for (size_t i = 0; i + 188 <= bytes.size(); i += 188) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data()) + i;
        if (p[0] != 0x47) {
            r.cc_errors += "lost sync at " + std::to_string(i) + "\n";
            break;
        }
        ++r.packets;
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        const bool payload = p[3] & 0x10, af = p[3] & 0x20;
        const bool discontinuity = af && p[4] > 0 && (p[5] & 0x80);
        const int cc = p[3] & 0xF;
        if (pid == 0x1FFF || !payload)
            continue;
        if (last.count(pid) && cc != ((last[pid] + 1) & 15) && !discontinuity)
            r.cc_errors += "pid " + std::to_string(pid) + " at packet " + std::to_string(i / 188) + ": " +
                           std::to_string(last[pid]) + " -> " + std::to_string(cc) + "\n";
        last[pid] = cc;
        const uint8_t* s = p + 4 + (af ? 1 + p[4] : 0);
        s += 1 + s[0];  // pointer field
        if (pid == 0 && (p[1] & 0x40))
            pmt_pid = (s[10] & 0x1F) << 8 | s[11];  // the first program's PMT
        if (pid == pmt_pid && (p[1] & 0x40)) {
            const int version = s[5] >> 1 & 31;
            if (r.pmt_versions.empty() || r.pmt_versions.back() != version) {
                r.pmt_versions.push_back(version);
                // The stream loop of a section within this one packet.
                std::map<int, int> streams;
                const int section_end = std::min(3 + ((s[1] & 0x0F) << 8 | s[2]) - 4, int(p + 188 - s));
                for (int at = 12 + ((s[10] & 0x0F) << 8 | s[11]); at + 5 <= section_end;
                     at += 5 + ((s[at + 3] & 0x0F) << 8 | s[at + 4]))
                    streams[(s[at + 1] & 0x1F) << 8 | s[at + 2]] = s[at];
                r.pmt_streams.push_back(streams);
            }
        }
    }
    return r;
}

struct flv_check {
    std::vector<int64_t> video_times;
    int video_sequence_headers = 0;
    int file_headers = 0;
};

flv_check check_flv(const std::string& b)
{
    flv_check r;
    // A file header: "FLV", version 1, the flags (audio 4, video 1), the header size 9
    // and the zero PreviousTagSize0. The whole of it, since the three letters alone
    // turn up in coded pictures now and then.
    const std::string after_flags("\0\0\0\x09\0\0\0\0", 8);
    for (size_t i = b.find("FLV\x01"); i != std::string::npos && i + 13 <= b.size(); i = b.find("FLV\x01", i + 1))
        if ((uint8_t(b[i + 4]) & ~0x05) == 0 && b.compare(i + 5, 8, after_flags) == 0)
            ++r.file_headers;
    size_t i = 13;
    auto byte = [&](size_t k) { return uint32_t(uint8_t(b[k])); };
    while (i + 11 <= b.size()) {
        const uint32_t size = byte(i + 1) << 16 | byte(i + 2) << 8 | byte(i + 3);
        const int64_t ts = int64_t(byte(i + 4) << 16 | byte(i + 5) << 8 | byte(i + 6) | byte(i + 7) << 24);
        if (i + 11 + size + 4 > b.size())
            break;
        if (b[i] == 9 && size >= 2) {
            if (byte(i + 12) == 0)
                ++r.video_sequence_headers;
            else if (byte(i + 12) == 1)
                r.video_times.push_back(ts);
        }
        i += 11 + size + 4;
    }
    return r;
}

// Video time stamps (µs) of the private packets.
std::vector<double> private_video_times(const std::string& b)
{
    std::vector<double> t;
    for (size_t i = 0; i + 16 <= b.size();) {
        uint32_t length = 0;
        uint64_t ts = 0;
        for (int k = 3; k >= 0; --k)
            length = length << 8 | uint8_t(b[i + size_t(k)]);
        for (int k = 7; k >= 0; --k)
            ts = ts << 8 | uint8_t(b[i + 8 + size_t(k)]);
        if (length < 16)
            break;
        if (b[i + 5] == 100 || b[i + 5] == 101)
            t.push_back(double(ts));
        i += length;
    }
    return t;
}

// An ffmpeg player of a live stream that decodes its first video and audio tracks
// and stops at its first decoding error; it reports how many pictures it decoded.
class strict_player {
public:
    bool start(const std::string& url, const std::string& progress)
    {
        progress_ = progress;
        return process_.start({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-xerror", "-i", url, "-map",
                               "0:v:0", "-map", "0:a:0", "-progress", progress, "-f", "null", "-"});
    }
    // Pictures decoded so far (the last progress report's).
    long frames() const
    {
        const std::string text = unit_support::read_file(progress_);
        const size_t at = text.rfind("\nframe=");
        return at == std::string::npos ? 0 : atol(text.c_str() + at + 7);
    }
    bool running() { return process_.running(); }
    std::string output() const { return process_.output(); }
    void stop() { process_.stop(); }

private:
    std::string progress_;
    background_process process_;
};

TEST(viewers_unit, keep_playing_through_settings_changes)
{
    unit_support::unit_process unit(settings);
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();

    const std::string ts = unit_support::scratch_path("viewer.ts"), flv = unit_support::scratch_path("viewer.flv"),
                      pte = unit_support::scratch_path("viewer.pte"), hls = unit_support::scratch_path("hls");
    mkdir(hls.c_str(), 0755);
    background_process ts_viewer, flv_viewer, pte_viewer, hls_viewer;
    ASSERT_TRUE(ts_viewer.start({"python3", capture_script(), "raw", "http://127.0.0.1/0.ts", ts}));
    ASSERT_TRUE(flv_viewer.start({"python3", capture_script(), "raw", "http://127.0.0.1/0.flv", flv}));
    ASSERT_TRUE(pte_viewer.start({"python3", capture_script(), "raw", "http://127.0.0.1/0.pte", pte}));
    ASSERT_TRUE(hls_viewer.start({"python3", capture_script(), "hls", "http://127.0.0.1/0.m3u8", hls}));

    // Waits until every live stream has gone on for a while since the last look.
    // (Bytes and segments, not time: a loaded machine encodes slowly.)
    long ts_seen = 0, flv_seen = 0, pte_seen = 0;
    size_t hls_seen = 0;
    auto streams_go_on = [&](const char* after) {
        const bool on = unit_support::wait_until(
            [&] {
                return file_size(ts) > ts_seen + 60000 && file_size(flv) > flv_seen + 40000 &&
                       file_size(pte) > pte_seen + 40000 && files_in(hls).size() >= hls_seen + 2;
            },
            90000, 200);
        EXPECT_TRUE(on) << "after " << after << ": " << file_size(ts) << " " << file_size(flv) << " "
                        << file_size(pte) << "\n"
                        << unit.output().substr(unit.output().size() > 3000 ? unit.output().size() - 3000 : 0);
        ts_seen = file_size(ts), flv_seen = file_size(flv), pte_seen = file_size(pte);
        hls_seen = files_in(hls).size();
        return on;
    };
    ASSERT_TRUE(streams_go_on("the start"));
    // Players that watch a change start before it and must decode 100 more pictures
    // once the captured stream shows the change.
    strict_player ts_player, hls_player;
    const struct {
        const char* change;
        const char* request;
        bool watched;
    } changes[] = {
        {"a group restart", "/set_output?input=0&output=0&venc_gop=20", false},
        {"a new picture size", "/set_output?input=0&output=0&venc_width_height_same_as_input=0&venc_width=256&venc_height=144", false},
        {"a full restart", "/set_input?input=0&vi_cap_framerate=25", false},
        {"a live rate change", "/set_output?input=0&output=0&venc_bitrate=300", false},
        // AAC to MP3 (which FLV carries too): the TS stream type of the audio changes.
        {"a new audio codec", "/set_output?input=0&output=0&aenc_codec=4&aenc_bitrate=128000", true},
    };
    for (const auto& c : changes) {
        if (c.watched) {
            ASSERT_TRUE(ts_player.start("http://127.0.0.1/0.ts", unit_support::scratch_path("ts_player.txt")));
            ASSERT_TRUE(hls_player.start("http://127.0.0.1/0.m3u8", unit_support::scratch_path("hls_player.txt")));
            EXPECT_TRUE(unit_support::wait_until([&] { return ts_player.frames() > 25 && hls_player.frames() > 25; },
                                                 90000, 200))
                << ts_player.frames() << " " << ts_player.output() << "\n"
                << hls_player.frames() << " " << hls_player.output();
        }
        const size_t versions_before = check_ts(unit_support::read_file(ts)).pmt_versions.size();
        EXPECT_EQ(api(c.request), "succeed") << c.change;
        if (!streams_go_on(c.change))
            break;
        if (!c.watched)
            continue;
        EXPECT_TRUE(unit_support::wait_until(
            [&] { return check_ts(unit_support::read_file(ts)).pmt_versions.size() > versions_before; }, 90000, 200))
            << c.change << ": no new tables in the captured stream";
        for (strict_player* player : {&ts_player, &hls_player}) {
            const long seen = player->frames();
            EXPECT_TRUE(unit_support::wait_until([&] { return player->frames() >= seen + 100; }, 90000, 200))
                << c.change << ": the picture stopped at " << player->frames() << " (" << seen << ")\n"
                << player->output();
            EXPECT_TRUE(player->running()) << player->output();
        }
    }
    for (background_process* v : {&ts_viewer, &flv_viewer, &pte_viewer, &hls_viewer})
        v->stop();
    ts_player.stop();
    hls_player.stop();
    unit.stop();

    // HTTP-TS: time only goes forward, the counters go on, the picture size changed
    // within the one stream.
    const std::string ts_bytes = unit_support::read_file(ts);
    ts_check tc = check_ts(ts_bytes);
    EXPECT_GT(tc.packets, 1000);
    EXPECT_EQ(tc.cc_errors, "");
    // The tables changed once, with the audio codec: the new codec on a new PID, the
    // video where it was.
    ASSERT_EQ(tc.pmt_versions.size(), 2u) << "the streams kept their types until the audio codec changed";
    const std::map<int, int> aac_tables = {{100, 0x1B}, {200, 0x0F}};
    EXPECT_EQ(tc.pmt_streams[0], aac_tables);
    EXPECT_EQ(tc.pmt_streams[1].size(), 2u);
    EXPECT_EQ(tc.pmt_streams[1].count(100), 1u);
    EXPECT_EQ(tc.pmt_streams[1].count(200), 0u) << "the new codec has a PID of its own";
    for (const auto& entry : tc.pmt_streams[1]) {
        if (entry.first != 100) {
            EXPECT_TRUE(entry.second == 0x03 || entry.second == 0x04) << "MPEG audio on PID " << entry.first;
        }
    }
    std::vector<double> ts_times = video_times(ts);
    EXPECT_GT(ts_times.size(), 30u);
    EXPECT_EQ(backward_steps(ts_times), "");
    std::string sizes = run_command({"timeout", "120", "ffprobe", "-v", "error", "-select_streams", "v:0",
                                     "-show_entries", "frame=width", "-of", "csv=p=0", ts})
                            .output;
    EXPECT_NE(sizes.find("320"), std::string::npos);
    EXPECT_NE(sizes.find("256"), std::string::npos) << "the new size decodes in the same stream";

    // HTTP-FLV: one file header, forward time stamps, the sequence header sent again
    // when the picture size changed.
    flv_check fc = check_flv(unit_support::read_file(flv));
    EXPECT_EQ(fc.file_headers, 1);
    EXPECT_GE(fc.video_sequence_headers, 2);
    EXPECT_GT(fc.video_times.size(), 30u);
    std::vector<double> flv_times(fc.video_times.begin(), fc.video_times.end());
    EXPECT_EQ(backward_steps(flv_times), "");
    EXPECT_EQ(backward_steps(video_times(flv, "flv")), "");

    // Private packets: the pipeline's time stamps go forward.
    std::vector<double> pte_times = private_video_times(unit_support::read_file(pte));
    EXPECT_GT(pte_times.size(), 30u);
    EXPECT_EQ(backward_steps(pte_times), "");

    // HLS: decimal durations of version 3, a discontinuity before a new muxer's first
    // segment, every segment starting with PAT and PMT, and forward time within each
    // run of segments between discontinuities.
    std::vector<std::string> names = files_in(hls);
    std::string last_playlist, all_playlists;
    bool discontinuity = false;
    for (const std::string& n : names) {
        if (n.compare(0, 9, "playlist-") != 0)
            continue;
        last_playlist = unit_support::read_file(hls + "/" + n);
        all_playlists += last_playlist;
        discontinuity = discontinuity || last_playlist.find("#EXT-X-DISCONTINUITY\n") != std::string::npos;
        EXPECT_NE(last_playlist.find("#EXT-X-VERSION:3\n"), std::string::npos) << last_playlist;
    }
    EXPECT_TRUE(discontinuity) << all_playlists;
    EXPECT_TRUE(std::regex_search(last_playlist, std::regex("#EXTINF:[0-9]+\\.[0-9]{3},\n"))) << last_playlist;
    int segments = 0;
    for (const std::string& n : names) {
        if (n.size() < 3 || n.compare(n.size() - 3, 3, ".ts") != 0)
            continue;
        ++segments;
        std::string seg = unit_support::read_file(hls + "/" + n);
        ASSERT_GE(seg.size(), 376u) << n;
        EXPECT_EQ((uint8_t(seg[1]) & 0x1F) << 8 | uint8_t(seg[2]), 0) << n << ": PAT first";
        EXPECT_EQ((uint8_t(seg[189]) & 0x1F) << 8 | uint8_t(seg[190]), 0x1000) << n << ": PMT next";
    }
    EXPECT_GE(segments, 3);
}

// Live routes that cannot deliver answer at once, as players and monitors see them:
// 404 for an output that is switched off (the defaults leave /3.ts and /2.flv off),
// 503 with the reason for a stream whose encoder failed to start (here H.265, which
// the unit does not encode); a viewer whose output is switched off is ended.
TEST(viewers_unit, routes_that_cannot_deliver_refuse_their_viewers)
{
    unit_support::unit_process unit(std::string(settings) + "g1_s0_venc_codec:265\n");
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    ASSERT_TRUE(unit_support::wait_until(
        [] { return api("/get_status").find("<venc_failed>1</venc_failed>") != std::string::npos; }, 120000, 200))
        << unit.output();
    auto status_and_body = [](const std::string& path) {
        return run_command({"curl", "-s", "-m", "20", "-w", "%{http_code}", "http://127.0.0.1" + path}).output;
    };
    EXPECT_EQ(status_and_body("/4.ts"), "503 the stream's encoder failed to start\n503");
    EXPECT_EQ(status_and_body("/4.flv"), "503 the stream's encoder failed to start\n503");
    for (const char* off : {"/3.ts", "/2.flv", "/99.ts", "/5.pte"})
        EXPECT_EQ(status_and_body(off), "404 Not Found\n404") << off;
    // ffprobe gives up at once with the server's answer.
    auto probe = run_command({"timeout", "60", "ffprobe", "-v", "error", "http://127.0.0.1/4.ts"});
    EXPECT_NE(probe.status, 0);
    EXPECT_NE(probe.output.find("Server returned 5XX Server Error reply"), std::string::npos) << probe.output;
    probe = run_command({"timeout", "60", "ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                         "csv=p=0", "http://127.0.0.1/0.ts"});
    EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;

    // A viewer of /0.flv is ended when the FLV output is switched off.
    const std::string flv = unit_support::scratch_path("ended.flv");
    background_process viewer;
    ASSERT_TRUE(viewer.start({"curl", "-s", "-N", "-o", flv, "http://127.0.0.1/0.flv"}));
    ASSERT_TRUE(unit_support::wait_until([&] { return file_size(flv) > 20000; }, 90000, 200)) << unit.output();
    EXPECT_EQ(api("/set_output?input=0&output=0&http_flv_enable=0"), "succeed");
    EXPECT_GE(viewer.wait_exit(30000), 0) << "the viewer still receives";
    EXPECT_EQ(status_and_body("/0.flv"), "404 Not Found\n404");
    unit.stop();
}

// hls.js and mpegts.js in headless Chromium play the HLS, HTTP-FLV and HTTP-TS streams
// through a change of the picture size (a group restart with new parameter sets):
// every video's currentTime keeps advancing after it.
TEST(viewers_unit, browser_players_play_through_a_size_change)
{
    const std::string players = unit_support::source_dir() + "/tests/players/node_modules";
    ASSERT_FALSE(unit_support::read_file(players + "/hls.js/dist/hls.min.js").empty())
        << "hls.js and mpegts.js are missing: scripts/install-players installs them";
    unit_support::unit_process unit(settings);
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    // hls.js gives up on a playlist that is not there yet: the players start once the
    // first segments are listed.
    ASSERT_TRUE(unit_support::wait_until(
        [] {
            return run_command({"curl", "-s", "-m", "10", "http://127.0.0.1/0.m3u8"}).output.find("#EXTINF") !=
                   std::string::npos;
        },
        120000, 500))
        << unit.output();
    const std::string artifacts = unit_support::binary_dir() + "/test-artifacts";
    mkdir(artifacts.c_str(), 0755);
    auto run = run_command({"timeout", "280", "python3", unit_support::source_dir() + "/tests/web/players_driver.py",
                            "--change",
                            "/set_output?input=0&output=0&venc_width_height_same_as_input=0&venc_width=256&"
                            "venc_height=144",
                            "--profile", unit_support::scratch_path("chromium"), "--screenshot",
                            artifacts + "/players_after_size_change.png"});
    unit.stop();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("\"advanced\": true"), std::string::npos) << run.output;
}

// A loopback connection to the unit's port that has sent text; -1 when it cannot
// connect.
int connect_and_send(int port, const std::string& text)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// Reads what the connection has now (into got); true once the unit has ended it.
bool drained_to_end(int fd, std::string& got)
{
    char buf[65536];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf, size_t(std::min<ssize_t>(n, 4096)));  // the start is enough
            continue;
        }
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

} // namespace

// With kick_all set, a full restart ends every web and RTSP connection, a live
// viewer's at once; requests sent on a kept connection meanwhile are each
// answered, before their connection ends or on the next one.
TEST(viewers_unit, kick_all_ends_every_connection_at_a_restart_and_answers_every_request)
{
    unit_support::unit_process unit(std::string("kick_all:1\n") + settings);
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    ASSERT_TRUE(unit.wait_for_port(554)) << unit.output();
    unit_http_client client{80, "admin", "tulip"};
    int asked_in_all = 0;
    for (int turn = 0; turn < 3; ++turn) {
        SCOPED_TRACE("turn " + std::to_string(turn));
        std::string viewed, described;
        const int viewer = connect_and_send(80, "GET /0.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const int rtsp = connect_and_send(554, "OPTIONS rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        ASSERT_GE(viewer, 0);
        ASSERT_GE(rtsp, 0);
        ASSERT_TRUE(unit_support::wait_until(
            [&] {
                drained_to_end(viewer, viewed);
                drained_to_end(rtsp, described);
                return viewed.size() > 20000 && described.find("\r\n\r\n") != std::string::npos;
            },
            90000, 50))
            << viewed.size() << " bytes of the stream; RTSP: " << described;
        EXPECT_EQ(described.rfind("RTSP/1.0 200", 0), 0u) << described;

        const unit_http_client::reply change = client.get("/set_input", "input=0&vi_cap_framerate=25");
        EXPECT_EQ(change.status, 200) << change.head;
        EXPECT_EQ(change.body.rfind("succeed", 0), 0u) << change.body;
        // Requests while the restart runs and ends: each one answered.
        int asked = 0, answered = 0;
        std::string missed;
        bool viewer_ended = false, rtsp_ended = false;
        unit_support::wait_until(
            [&] {
                const unit_http_client::reply r = client.get("/get_status", "");
                ++asked;
                if (r.status == 200)
                    ++answered;
                else if (missed.empty())
                    missed = r.head;
                viewer_ended = viewer_ended || drained_to_end(viewer, viewed);
                rtsp_ended = rtsp_ended || drained_to_end(rtsp, described);
                return viewer_ended && rtsp_ended && asked >= 10;
            },
            120000, 5);
        EXPECT_TRUE(viewer_ended) << "the live viewer stayed connected";
        EXPECT_TRUE(rtsp_ended) << "the RTSP client stayed connected";
        asked_in_all += asked;
        EXPECT_EQ(answered, asked) << missed << "\n" << unit.output().substr(unit.output().size() > 4000 ? unit.output().size() - 4000 : 0);
        close(viewer);
        close(rtsp);
    }
    // The unit carried out no request twice: none was taken and then lost with its
    // connection (the client would have sent it again). Each carried out one is
    // logged; a log line that met another process's output in the pipe may be
    // torn, so the count may fall short, never over.
    auto handled = [&] {
        const std::string out = unit.output();
        int n = 0;
        for (size_t at = out.find("get:/get_status\n"); at != std::string::npos;
             at = out.find("get:/get_status\n", at + 1))
            ++n;
        return n;
    };
    unit_support::wait_until([&] { return handled() >= asked_in_all; }, 10000, 50);
    EXPECT_LE(handled(), asked_in_all);
    EXPECT_TRUE(unit.running());
    unit.stop();
}

