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

#include <csignal>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "netutil/base64.h"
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
    // Four at the start: a segment is timed only when the next one of the same stream
    // was kept too, so each stretch of settings gives one timed segment less than it
    // waited for, and the checks at the end want more than four on each side.
    ASSERT_TRUE(both_go_on("the start", 4));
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

// One uploaded playlist as a player reads it: its media and discontinuity
// sequences, and each listed segment's number, whether a discontinuity comes
// before it and the timeline (discontinuity sequence number) it belongs to.
struct read_playlist {
    long media_sequence = -1;
    long discontinuity_sequence = 0;
    struct entry {
        long number;
        bool discontinuity;
        long timeline;
    };
    std::vector<entry> entries;
};

read_playlist read_uploaded_playlist(const std::string& text)
{
    read_playlist p;
    std::smatch m;
    if (std::regex_search(text, m, std::regex("#EXT-X-MEDIA-SEQUENCE:([0-9]+)")))
        p.media_sequence = std::stol(m[1].str());
    if (std::regex_search(text, m, std::regex("#EXT-X-DISCONTINUITY-SEQUENCE:([0-9]+)")))
        p.discontinuity_sequence = std::stol(m[1].str());
    long timeline = p.discontinuity_sequence;
    const std::regex entry("(#EXT-X-DISCONTINUITY\n)?#EXTINF:[0-9.]+,\ntest([0-9]+)\\.ts\n");
    for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) {
        const bool discontinuity = (*it)[1].matched;
        timeline += discontinuity ? 1 : 0;
        p.entries.push_back({std::stol((*it)[2].str()), discontinuity, timeline});
    }
    return p;
}

// The numbers of the segments that a run of the unit began to send, in order.
std::vector<long> segments_sent(const std::string& output)
{
    std::vector<long> numbers;
    const std::regex sent("send ts:PUT /hls/test([0-9]+)\\.ts ");
    for (std::sregex_iterator it(output.begin(), output.end(), sent), end; it != end; ++it)
        numbers.push_back(std::stol((*it)[1].str()));
    return numbers;
}

// The unit is stopped twice and killed (SIGKILL) twice at random moments of its
// upload, with user information in the upload URL. Across every playlist the server
// received: the media and discontinuity sequences never go back, a segment keeps
// its timeline, every run of the unit begins a new timeline (after a stop, the one
// right after the last listed), and no run sends a number that an earlier one sent.
TEST(hls_unit, stops_and_kills_never_take_the_numbering_or_the_timelines_back)
{
    const unsigned seed = std::random_device{}();
    std::cout << "seed " << seed << " (ENCODERD_TEST_SEED repeats a run)" << std::endl;
    const char* fixed = getenv("ENCODERD_TEST_SEED");
    std::mt19937 random(fixed ? unsigned(std::stoul(fixed)) : seed);
    SCOPED_TRACE("seed " + std::string(fixed ? fixed : std::to_string(seed)));

    constexpr int port = 9447;
    const std::string dir = new_dir("hls_restarts"), uploaded = dir + "/uploaded";
    mkdir(uploaded.c_str(), 0755);
    const test_ca ca = make_test_ca(dir, server_name);
    ASSERT_FALSE(ca.ca_pem.empty());
    ASSERT_TRUE(add_host_name(server_name, lan_address));
    ASSERT_TRUE(trust_in_sandbox(ca));
    // The user information, its '@' sent encoded, and a ':' inside the password.
    const std::string user = "uploader", password = "s3cr:t@x";
    const std::string authorization = "Basic " + base64_encode(user + ":" + password);
    background_process server;
    ASSERT_TRUE(server.start(unit_support::lan_argv(
        {"/usr/bin/python3", unit_support::source_dir() + "/tests/push/hls_check_server.py", uploaded, ca.server_pem,
         ca.server_key, std::to_string(port), "0", authorization})));
    ASSERT_TRUE(unit_support::wait_for_port(port, 20000, lan_address)) << server.output();
    const std::string check_log = uploaded + "/check.log";
    const std::string settings_text = std::string("hls_splitter_time:1\n"
                                                  "g0_vi_cap_width:320\ng0_vi_cap_height:180\ng0_vi_cap_framerate:25\n"
                                                  "g0_s0_venc_gop:25\ng0_s0_venc_bitrate:300\n"
                                                  "g0_s0_http_hls_enable:1\ng0_s0_hls_publish_enable:1\n"
                                                  "g0_s0_hls_publish_uri:https://uploader:s3cr:t%40x@") +
                                      server_name + ":" + std::to_string(port) + "/hls\n";

    enum class stop_by { term, kill };
    const stop_by stops[] = {stop_by::term, stop_by::term, stop_by::kill, stop_by::kill, stop_by::term};
    std::vector<std::vector<long>> sent;  // per run
    for (const stop_by how : stops) {
        unit_support::unit_process unit(settings_text);
        ASSERT_TRUE(unit.start());
        const size_t lists = count_of(unit_support::read_file(check_log), "LIST ");
        // A few playlists of this run, then the stop at a random moment of the upload.
        const size_t more = 1 + random() % 3;
        const bool uploading = unit_support::wait_until(
            [&] { return count_of(unit_support::read_file(check_log), "LIST ") >= lists + more; }, 120000, 50);
        ASSERT_TRUE(uploading) << unit_support::read_file(check_log) << unit.output();
        if (how == stop_by::kill) {
            // A random moment: inside an upload or between two.
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
            ASSERT_EQ(kill(unit.pid(), SIGKILL), 0);
        }
        unit.stop();
        const std::string out = unit.output();
        sent.push_back(segments_sent(out));
        // The credentials reach the server alone: not the log, not the server name.
        for (const std::string& secret : {user, std::string("s3cr"), base64_encode(user + ":" + password)})
            EXPECT_EQ(out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(out.find("gethostbyname"), std::string::npos);
        EXPECT_NE(out.find("server=upload.test\n"), std::string::npos);
    }
    server.stop();

    const std::string log = unit_support::read_file(check_log);
    EXPECT_EQ(count_of(log, "OVERWRITE"), 0u) << log;
    EXPECT_EQ(count_of(log, "UNAUTHORIZED"), 0u) << log;
    // No run sends a number that an earlier one sent, killed or not.
    long highest = -1;
    for (size_t run = 0; run < sent.size(); ++run) {
        ASSERT_FALSE(sent[run].empty()) << "run " << run;
        EXPECT_GT(sent[run].front(), highest) << "run " << run;
        highest = std::max(highest, *std::max_element(sent[run].begin(), sent[run].end()));
    }

    // Every playlist, in the order the server received them.
    std::map<long, long> timeline_of;  // segment number -> timeline
    long last_media = -1, last_discontinuity = -1;
    for (const std::string& name : files_in(uploaded, "list-")) {
        const std::string text = unit_support::read_file(uploaded + "/" + name);
        const read_playlist p = read_uploaded_playlist(text);
        ASSERT_FALSE(p.entries.empty()) << name << "\n" << text;
        EXPECT_GE(p.media_sequence, last_media) << name << "\n" << text;
        EXPECT_GE(p.discontinuity_sequence, last_discontinuity) << name << "\n" << text;
        last_media = p.media_sequence;
        last_discontinuity = p.discontinuity_sequence;
        for (const auto& e : p.entries) {
            const auto known = timeline_of.find(e.number);
            if (known != timeline_of.end()) {
                EXPECT_EQ(known->second, e.timeline) << name << ": test" << e.number << " changed timeline\n" << text;
                continue;
            }
            // A new segment belongs to the newest timeline so far, or after a
            // discontinuity to a later one.
            const long newest = timeline_of.empty() ? -1 : timeline_of.rbegin()->second;
            if (!timeline_of.empty()) {
                EXPECT_GT(e.number, timeline_of.rbegin()->first) << name;
                if (e.discontinuity)
                    EXPECT_GT(e.timeline, newest) << name << ": test" << e.number << "\n" << text;
                else
                    EXPECT_EQ(e.timeline, newest) << name << ": test" << e.number << "\n" << text;
            }
            timeline_of[e.number] = e.timeline;
        }
    }
    // Each run after the first begins a new timeline with its first segment: after a
    // stop, the one right after the last listed; after a kill, a later one.
    for (size_t run = 1; run < sent.size(); ++run) {
        const long first = sent[run].front();
        const auto at = timeline_of.find(first);
        ASSERT_NE(at, timeline_of.end()) << "run " << run << ": test" << first << " never listed\n" << log;
        ASSERT_NE(at, timeline_of.begin());
        const long before = std::prev(at)->second;
        if (stops[run - 1] == stop_by::term)
            EXPECT_EQ(at->second, before + 1) << "run " << run;
        else
            EXPECT_GT(at->second, before) << "run " << run;
    }
}

} // namespace
