// The whole unit in the sandbox: encoderd answers HTTP on port 80 and on http_port,
// serves the web UI from web/ beside the executable, asks for credentials where the
// access rules say so, and never prints the password it was given; its live streams,
// fed by the simulated inputs, are read by ffprobe, ffmpeg and curl.
#include <gtest/gtest.h>

#include "tests/support/unit_process.h"

#include <set>

namespace {

using unit_support::run_command;

int status_of(int port, const std::string& path, std::vector<std::string> extra = {})
{
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-m", "5", "-w", "%{http_code}", "--path-as-is"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    return atoi(run_command(argv).output.c_str());
}

TEST(web_unit, answers_on_both_ports_with_its_access_rules)
{
    unit_support::unit_process unit("html_password:s3cr3t\nhttp_port:8086\n");
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    ASSERT_TRUE(unit.wait_for_port(8086)) << unit.output();

    struct {
        const char* path;
        std::vector<std::string> extra;
        int expected;
    } cases[] = {
        {"/index.html", {}, 200},
        {"/../../index.html", {}, 200},
        {"/missing.html", {}, 404},
        {"/get_sys", {}, 401},
        {"/get_sys", {"-u", "admin:tulip"}, 401},
        {"/get_sys", {"-u", "admin:s3cr3t"}, 200},
        {"/get_sys", {"--digest", "-u", "admin:s3cr3t"}, 200},
        {"/get_sys?user=admin&pass=s3cr3t", {}, 200},
        {"/", {}, 401},
        {"/", {"-A", "Mozilla/5.0 Edge/18"}, 200},
        {"/0.ts", {"-m", "3"}, 200}, // a live stream needs no password (cut after 3 s)
        {"/0.jpg", {}, 404},         // stream 0 is H.264: its snapshot output is off
        {"/0_1.ts", {}, 404},
        // Only '&' separates parameters: what follows a '?' inside a value belongs to the
        // value, so these are no credentials.
        {"/get_version?rtmp_publish_uri=x?user=admin?pass=s3cr3t", {}, 401},
        {"/get_version?rtmp_publish_uri=x?y&user=admin&pass=s3cr3t", {}, 200},
    };
    for (int port : {80, 8086}) {
        for (const auto& c : cases)
            EXPECT_EQ(status_of(port, c.path, c.extra), c.expected) << port << " " << c.path;
    }
    std::string index = run_command({"curl", "-s", "http://127.0.0.1/index.html"}).output;
    EXPECT_EQ(index, unit_support::read_file(unit_support::source_dir() + "/webui/index.html"));
    unit.stop();
    EXPECT_EQ(unit.output().find("s3cr3t"), std::string::npos) << unit.output();
    EXPECT_NE(unit.output().find("http:80\n"), std::string::npos);
}

// What curl gets: "status|body".
std::string status_and_body(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"curl", "-s", "-m", "10", "-w", "|%{http_code}", "-u", "admin:s3cr3t"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = run_command(argv).output;
    const size_t bar = out.rfind('|');
    return bar == std::string::npos ? out : out.substr(bar + 1) + "|" + out.substr(0, bar);
}

// A request that changes state and that a browser marks as made by a page of
// another origin is refused with 403 and stores nothing; without the marks, or from
// the unit's own origin, it is stored. Getters answer whoever asks.
TEST(web_unit, state_changes_only_from_the_units_own_pages)
{
    unit_support::unit_process unit("html_password:s3cr3t\nhttp_port:8086\n");
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    ASSERT_TRUE(unit.wait_for_port(8086)) << unit.output();

    // "{own}" stands for the unit's origin as the browser writes it for the port.
    struct {
        const char* name;
        std::vector<std::string> headers;
        bool stored;
    } cases[] = {
        {"no marks", {}, true},
        {"own origin", {"Origin: {own}"}, true},
        {"own referer", {"Referer: {own}/indexE.html?page=system"}, true},
        {"same origin", {"Sec-Fetch-Site: same-origin", "Origin: {own}"}, true},
        {"typed by the user", {"Sec-Fetch-Site: none"}, true},
        {"other port", {"Origin: http://127.0.0.1:8081"}, false},
        {"other host", {"Origin: http://localhost"}, false},
        {"other scheme", {"Origin: https://127.0.0.1"}, false},
        {"opaque origin", {"Origin: null"}, false},
        {"other referer", {"Referer: http://attacker.example/page"}, false},
        {"referer of another port", {"Referer: http://127.0.0.1:8081/"}, false},
        {"same site", {"Sec-Fetch-Site: same-site"}, false},
        {"cross site", {"Sec-Fetch-Site: cross-site"}, false},
        {"own origin, cross-site fetch", {"Origin: {own}", "Sec-Fetch-Site: cross-site"}, false},
    };
    int n = 0;
    for (int port : {80, 8086}) {
        const std::string base = "http://127.0.0.1" + (port == 80 ? std::string() : ":" + std::to_string(port));
        for (const auto& c : cases) {
            for (const bool post : {false, true}) {
                const std::string name = "unit-" + std::to_string(++n);
                std::vector<std::string> args;
                for (std::string header : c.headers) {
                    const size_t own = header.find("{own}");
                    if (own != std::string::npos)
                        header.replace(own, 5, base);
                    args.insert(args.end(), {"-H", header});
                }
                if (post)
                    args.insert(args.end(), {"--data", "hostname=" + name, base + "/set_sys"});
                else
                    args.push_back(base + "/set_sys?hostname=" + name);
                const std::string seen = status_and_body(args);
                const std::string what = std::to_string(port) + " " + c.name + (post ? " POST" : " GET");
                if (c.stored)
                    EXPECT_EQ(seen.substr(0, 11), "200|succeed") << what;
                else
                    EXPECT_EQ(seen, "403|request from another site refused\n") << what;
                const std::string sys = status_and_body({"http://127.0.0.1/get_sys"});
                EXPECT_EQ(sys.find("<hostname>" + name + "</hostname>") != std::string::npos, c.stored) << what;
            }
        }
    }

    // Actions and uploads alike.
    const char* journal_path = getenv("SANDBOX_JOURNAL");
    const std::string journal = journal_path ? journal_path : "/run/sandbox/journal";
    const std::string before = unit_support::read_file(journal);
    const std::string upload = unit_support::scratch_path("logo.bmp");
    ASSERT_TRUE(unit_support::write_file(upload, "BM not really a picture"));
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"http://127.0.0.1/reboot"},
                                               {"http://127.0.0.1/reset"},
                                               {"--data", "", "http://127.0.0.1/reboot"},
                                               {"-F", "file=@" + upload, "http://127.0.0.1/upload?id=7"}}) {
        std::vector<std::string> cross = {"-H", "Sec-Fetch-Site: cross-site", "-H", "Origin: http://localhost:8081"};
        cross.insert(cross.end(), args.begin(), args.end());
        EXPECT_EQ(status_and_body(cross), "403|request from another site refused\n") << args.back();
    }
    // The unit's own periodic calls go on; no restart was asked for.
    const std::string after = unit_support::read_file(journal).substr(before.size());
    EXPECT_EQ(after.find("reboot"), std::string::npos) << after;
    // A getter and a live stream answer a page of another origin, for players there.
    const std::string get = run_command({"curl", "-s", "-i", "-m", "10", "-u", "admin:s3cr3t", "-H",
                                         "Origin: http://localhost:8081", "http://127.0.0.1/get_sys"})
                                .output;
    EXPECT_EQ(get.substr(0, 15), "HTTP/1.1 200 OK") << get;
    EXPECT_NE(get.find("Access-Control-Allow-Origin: *"), std::string::npos) << get;
    EXPECT_EQ(status_of(80, "/0.ts", {"-m", "3", "-H", "Sec-Fetch-Site: cross-site"}), 200);
    EXPECT_TRUE(unit.running());
}

// Small pictures keep the simulated encoders cheap. Stream 0 of input 0 is H.264 with
// HLS on; stream 1 of input 0 is MJPEG, for the snapshot and MJPEG URIs.
const char* live_settings =
    "hls_splitter_time:1\n"
    "g0_vi_cap_width:320\ng0_vi_cap_height:180\n"
    "g0_s0_http_hls_enable:1\n"
    "g0_s1_venc_codec:1002\ng0_s1_venc_width_height_same_as_input:1\n"
    "g1_vi_cap_width:160\ng1_vi_cap_height:90\n"
    "g2_vi_cap_width:160\ng2_vi_cap_height:90\n"
    "g3_vi_cap_width:160\ng3_vi_cap_height:90\n";
// Inputs 1-3 are slow (the unit stores their rate as 30, as for every input below 36).
const char* live_inputs = "320x180@30,160x90@5,160x90@5,160x90@5";

std::string probe(const std::vector<std::string>& input, const char* entries)
{
    std::vector<std::string> argv = {"timeout", "30", "ffprobe", "-v", "error"};
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), {"-show_entries", entries, "-of", "csv=p=0"});
    return run_command(argv).output;
}

struct flv_tag {
    int type;
    std::string body;
};

// The tags of an FLV byte stream, after its 13-byte file header; a cut-off last tag
// is left out.
std::vector<flv_tag> flv_tags(const std::string& bytes)
{
    std::vector<flv_tag> tags;
    for (size_t i = 13; i + 11 <= bytes.size();) {
        size_t size = (uint8_t(bytes[i + 1]) << 16) | (uint8_t(bytes[i + 2]) << 8) | uint8_t(bytes[i + 3]);
        if (i + 11 + size > bytes.size())
            break;
        tags.push_back({uint8_t(bytes[i]), bytes.substr(i + 11, size)});
        i += 11 + size + 4;
    }
    return tags;
}

TEST(web_unit, live_streams_of_the_simulated_unit_reach_real_peers)
{
    setenv("ENCODERD_SIM_INPUTS", live_inputs, 1);
    unit_support::unit_process unit(live_settings);
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();

    // MPEG-TS and FLV carry the stream's video and audio.
    for (const char* uri : {"http://127.0.0.1/0.ts", "http://127.0.0.1/0.flv"}) {
        std::string streams = probe({uri}, "stream=codec_name,width,height");
        EXPECT_NE(streams.find("h264,320,180"), std::string::npos) << uri << "\n" << streams;
        EXPECT_NE(streams.find("aac"), std::string::npos) << uri << "\n" << streams;
    }

    // A client joining late: the FLV file header, then the cached header block
    // (metadata and sequence headers), then video from a key frame on.
    std::string flv = run_command({"curl", "-s", "-m", "3", "http://127.0.0.1/0.flv"}).output;
    ASSERT_GT(flv.size(), 13u);
    EXPECT_EQ(flv.substr(0, 3), "FLV");
    auto tags = flv_tags(flv);
    ASSERT_GE(tags.size(), 4u);
    EXPECT_EQ(tags[0].type, 18) << "onMetaData first";
    size_t first_frame = 0;
    bool sequence_header = false;
    for (size_t i = 0; i < tags.size() && !first_frame; ++i) {
        if (tags[i].type != 9 || tags[i].body.size() < 2)
            continue;
        if (tags[i].body[1] == 0)
            sequence_header = true;
        else
            first_frame = i;
    }
    EXPECT_TRUE(sequence_header);
    ASSERT_NE(first_frame, 0u);
    EXPECT_EQ(uint8_t(tags[first_frame].body[0]), 0x17) << "the first video frame is a key frame";

    // HLS: the playlist plays through several reloads.
    auto hls = run_command({"timeout", "60", "ffmpeg", "-v", "error", "-i", "http://127.0.0.1/0.m3u8", "-c",
                            "copy", "-t", "4", "-f", "null", "-"});
    EXPECT_EQ(hls.status, 0) << hls.output;

    // The snapshot is a JPEG of the stream's size; the MJPEG stream is read by ffmpeg.
    std::string snapshot = probe({"http://127.0.0.1/1.jpg"}, "stream=codec_name,width,height");
    EXPECT_NE(snapshot.find("mjpeg,320,180"), std::string::npos) << snapshot;
    auto mjpeg = run_command({"timeout", "30", "ffmpeg", "-v", "error", "-f", "mpjpeg", "-i",
                              "http://127.0.0.1/1.mjpg", "-frames:v", "3", "-f", "null", "-"});
    EXPECT_EQ(mjpeg.status, 0) << mjpeg.output;

    // The private stream: after the reply head, 16-byte headers (little-endian total
    // length, 1, type code, stream index, frame flag, time stamp) and the frames. The
    // reply head says Content-Length 0, so the bytes are read from a plain socket.
    const char* reader =
        "import socket,time\n"
        "s=socket.create_connection(('127.0.0.1',80));s.settimeout(0.5)\n"
        "s.sendall(b'GET /0.pte HTTP/1.1\\r\\nHost: unit\\r\\n\\r\\n')\n"
        "d=b'';end=time.time()+2\n"
        "while time.time()<end:\n"
        "  try: d+=s.recv(65536)\n"
        "  except socket.timeout: pass\n"
        "import sys;sys.stdout.write(d.hex())\n";
    std::string hex = run_command({"python3", "-c", reader}).output;
    std::string pte;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        pte += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    size_t head_end = pte.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    std::set<int> codes;
    size_t packets = 0;
    for (size_t i = head_end + 4; i + 16 <= pte.size(); ++packets) {
        uint32_t length = uint8_t(pte[i]) | (uint8_t(pte[i + 1]) << 8) | (uint8_t(pte[i + 2]) << 16) |
                          (uint32_t(uint8_t(pte[i + 3])) << 24);
        ASSERT_GE(length, 16u) << "packet " << packets;
        EXPECT_EQ(pte[i + 4], 1);
        EXPECT_EQ(pte[i + 6], 0) << "stream index";
        codes.insert(uint8_t(pte[i + 5]));
        i += length;
    }
    EXPECT_GT(packets, 10u);
    EXPECT_EQ(codes.count(100), 1u) << "H.264 frames";
    for (int code : codes)
        EXPECT_TRUE(code == 100 || (code >= 110 && code <= 115)) << code;
}

} // namespace
