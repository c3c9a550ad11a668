// The whole unit in the sandbox with its HLS served and uploaded at once, through a
// GOP raised at a group restart, a lower frame rate and a restart of the unit. The
// upload's server checks each playlist against the segments it holds and refuses
// some segments; the served playlist is read the way a player does. In every
// playlist of both, each EXTINF rounded is within EXT-X-TARGETDURATION and is the
// segment's real duration; no upload replaces a segment of an earlier run and the
// media sequence never goes back.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <sstream>

#include "push_test_support.h"
#include "tests/support/unit_process.h"

namespace {

using unit_support::background_process;
using unit_support::run_command;

constexpr int check_port = 9446;
constexpr const char* server_name = "upload.test";

std::string settings()
{
    return std::string("hls_splitter_time:2\n"
                       "g0_vi_cap_width:320\ng0_vi_cap_height:180\ng0_vi_cap_framerate:25\n"
                       "g0_s0_venc_gop:25\ng0_s0_venc_bitrate:400\n"
                       "g0_s0_http_hls_enable:1\ng0_s0_hls_publish_enable:1\n"
                       "g0_s0_hls_publish_uri:https://") +
           server_name + ":" + std::to_string(check_port) + "/hls\n";
}

std::string api(const std::string& path_and_query)
{
    return run_command({"curl", "-s", "-m", "20", "--digest", "-u", "admin:tulip", "http://127.0.0.1" + path_and_query})
        .output;
}

std::vector<std::string> files_in(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The time of the first picture of a segment file (s); -1 when it has none.
double first_picture_s(const std::string& path)
{
    std::istringstream out(run_command({"timeout", "60", "ffprobe", "-v", "error", "-select_streams", "v:0",
                                        "-show_entries", "packet=pts_time", "-of", "csv=p=0", path})
                               .output);
    double first = -1;
    for (std::string line; std::getline(out, line);)
        if (!line.empty() && (first < 0 || std::stod(line) < first))
            first = std::stod(line);
    return first;
}

struct playlist_check {
    std::string faults;  // one line per fault
    int playlists = 0;
    int targets = 0;     // distinct target durations seen
    int segments_timed = 0;
};

// Checks every playlist kept in folder (files named prefix*) and the segments they
// name (files of folder): rounded EXTINF within the target, EXTINF the segment's real
// duration (to the next segment's first picture), the target changed only with a
// whole new list, sequence never back.
playlist_check check_playlists(const std::string& folder, const std::string& prefix)
{
    playlist_check c;
    const std::regex target_line("#EXT-X-TARGETDURATION:([0-9]+)"), sequence_line("#EXT-X-MEDIA-SEQUENCE:([0-9]+)");
    const std::regex entry("(#EXT-X-DISCONTINUITY\n)?#EXTINF:([0-9.]+),\n([^\n]+)\n");
    long last_target = -1, last_sequence = -1, last_end = -1;
    std::map<std::string, bool> timed;
    for (const std::string& name : files_in(folder, prefix)) {
        const std::string text = unit_support::read_file(folder + "/" + name);
        std::smatch m;
        if (!std::regex_search(text, m, target_line)) {
            c.faults += name + ": no target\n";
            continue;
        }
        const long target = std::stol(m[1].str());
        std::regex_search(text, m, sequence_line);
        const long sequence = m.empty() ? -1 : std::stol(m[1].str());
        ++c.playlists;
        if (sequence < last_sequence)
            c.faults += name + ": media sequence went back\n" + text;
        if (target != last_target) {
            ++c.targets;
            // A new target only in a new list: none of the earlier list's segments stays.
            if (last_target >= 0 && sequence <= last_end)
                c.faults += name + ": target changed inside a playlist\n" + text;
        }
        long count = 0;
        // A segment's real duration: from its first picture to the next one's, when
        // the next follows it in the same stream (no discontinuity between).
        std::vector<std::pair<double, std::string>> listed;  // EXTINF, file; a
        std::vector<bool> anew;                              // discontinuity before it
        for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it, ++count) {
            const double extinf = std::stod((*it)[2].str());
            if (std::lround(extinf) > target)
                c.faults += name + ": EXTINF " + (*it)[2].str() + " over the target\n" + text;
            listed.push_back({extinf, (*it)[3].str()});
            anew.push_back((*it)[1].matched);
        }
        for (size_t i = 0; i + 1 < listed.size(); ++i) {
            const std::string segment = folder + "/" + listed[i].second, next = folder + "/" + listed[i + 1].second;
            struct stat st {};
            if (anew[i + 1] || timed.count(segment) || stat(segment.c_str(), &st) != 0 || stat(next.c_str(), &st) != 0)
                continue;
            timed[segment] = true;
            const double real = first_picture_s(next) - first_picture_s(segment);
            ++c.segments_timed;
            if (std::fabs(real - listed[i].first) > 0.06)
                c.faults += name + ": " + listed[i].second + " listed as " + std::to_string(listed[i].first) +
                            " s, lasts " + std::to_string(real) + " s\n";
        }
        last_target = target, last_sequence = sequence, last_end = sequence + count - 1;
    }
    return c;
}

TEST(hls_unit, served_and_uploaded_playlists_keep_their_segments_within_the_target_through_changes)
{
    const std::string dir = new_dir("hls_unit"), served = dir + "/served", uploaded = dir + "/uploaded";
    mkdir(served.c_str(), 0755);
    mkdir(uploaded.c_str(), 0755);
    const test_ca ca = make_test_ca(dir, server_name);
    ASSERT_FALSE(ca.ca_pem.empty());
    ASSERT_TRUE(add_host_name(server_name, lan_address));
    ASSERT_TRUE(trust_in_sandbox(ca));
    // Every fifth new segment refused: it must never be listed.
    background_process server;
    ASSERT_TRUE(server.start(unit_support::lan_argv({"/usr/bin/python3",
                                                     unit_support::source_dir() + "/tests/push/hls_check_server.py",
                                                     uploaded, ca.server_pem, ca.server_key,
                                                     std::to_string(check_port), "5"})));
    ASSERT_TRUE(unit_support::wait_for_port(check_port, 20000, lan_address)) << server.output();
    const std::string check_log = uploaded + "/check.log";

    unit_support::unit_process unit(settings());
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    background_process viewer;
    ASSERT_TRUE(viewer.start({"python3", unit_support::source_dir() + "/tests/web/viewer_capture.py", "hls",
                              "http://127.0.0.1/0.m3u8", served}));

    // Segments, not time: a loaded machine encodes slowly.
    size_t served_seen = 0, uploaded_seen = 0;
    auto both_go_on = [&](const char* after, size_t segments, bool serving = true) {
        const bool on = unit_support::wait_until(
            [&] {
                return (!serving || files_in(served, "0_").size() >= served_seen + segments) &&
                       count_of(unit_support::read_file(check_log), "LIST ") >= uploaded_seen + segments;
            },
            120000, 200);
        EXPECT_TRUE(on) << "after " << after << "\n" << unit_support::read_file(check_log)
                        << unit.output().substr(unit.output().size() > 3000 ? unit.output().size() - 3000 : 0);
        served_seen = files_in(served, "0_").size();
        uploaded_seen = count_of(unit_support::read_file(check_log), "LIST ");
        return on;
    };
    ASSERT_TRUE(both_go_on("the start", 3));
    // A GOP of 25 pictures, then of 150 (a group restart), then a lower frame rate.
    // The unit counts inputs below 36 fps as 30: 25 pictures make 2.5 s segments
    // (target 4 s), 150 pictures a 5 s GOP, which needs a longer target whatever
    // the rate.
    EXPECT_EQ(api("/set_output?input=0&output=0&venc_gop=150"), "succeed");
    ASSERT_TRUE(both_go_on("a longer GOP", 3));
    EXPECT_EQ(api("/set_output?input=0&output=0&venc_framerate=15"), "succeed");
    ASSERT_TRUE(both_go_on("a lower frame rate", 2));
    // The served playlist starts again with the unit: its viewer stops here.
    viewer.stop();
    const std::string before_restart = unit_support::read_file(check_log);
    unit.stop();
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(both_go_on("a restart of the unit", 3, false));
    unit.stop();
    server.stop();

    const std::string log = unit_support::read_file(check_log);
    // Nothing an earlier run uploaded was replaced, no playlist named a segment that
    // the server did not hold, and refused segments were there to be left out.
    EXPECT_EQ(count_of(log, "OVERWRITE"), 0u) << log;
    EXPECT_EQ(count_of(log, "MISSING"), 0u) << log;
    EXPECT_GT(count_of(log, " 500\n"), 0u) << log;
    const playlist_check up = check_playlists(uploaded, "list-");
    EXPECT_EQ(up.faults, "");
    EXPECT_GE(up.targets, 2) << "the longer GOP needed a longer target\n" << log << unit.output();
    EXPECT_GT(up.segments_timed, 4);
    // The unit's second run went on with the numbering after a discontinuity.
    const std::string last_list = unit_support::read_file(uploaded + "/" + files_in(uploaded, "list-").back());
    EXPECT_NE(last_list.find("#EXT-X-DISCONTINUITY"), std::string::npos) << last_list;
    EXPECT_GT(count_of(log, "LIST "), count_of(before_restart, "LIST "));

    const playlist_check here = check_playlists(served, "playlist-");
    EXPECT_EQ(here.faults, "");
    EXPECT_GE(here.targets, 2);
    EXPECT_GT(here.segments_timed, 4);
}

} // namespace
