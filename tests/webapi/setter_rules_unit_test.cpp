// The setters' rules that join a value to the unit's other settings, over real HTTP to
// the running unit in the sandbox: a port that another service of the unit binds is
// refused (and a stored one is given its fallback at the start, which then succeeds);
// the quantizer limits reach the running encoders at once, as /get_status shows; an
// action says that it ran; an output is not switched on without an address or URL it
// can open; a sample rate the codec does not take is brought to one it takes; the
// outputs an MJPEG stream turned off come back with H.264; and after /reset answers, setters and settings uploads are refused until the
// restart, which brings the factory settings back.
#include "tests/support/test_length.h"
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using namespace unit_support;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string first_line(const std::string& body) { return body.substr(0, body.find('\n')); }

// Small pictures and slow inputs keep the sixteen encoders cheap. Stream 1 of input 0
// runs at a constant rate (the system's quantizer limits), stream 0 at a variable one
// (its own limits).
std::string unit_settings(const std::string& more = "")
{
    std::string settings;
    for (int g = 0; g < 4; ++g) {
        const std::string group = "g" + std::to_string(g);
        settings += group + "_vi_cap_width:320\n" + group + "_vi_cap_height:180\n";
    }
    return settings + "g0_s1_venc_rc_mode:0\n" + more;
}

struct http_client {
    std::string base = "http://127.0.0.1";
    std::vector<std::string> curl = {"curl", "-s", "-m", "10", "--digest", "-u", "admin:tulip"};

    std::string get(const std::string& path_and_query) const
    {
        std::vector<std::string> argv = curl;
        argv.push_back(base + path_and_query);
        return run_command(argv).output;
    }
    std::string post(const std::string& path, const std::string& body) const
    {
        std::vector<std::string> argv = curl;
        argv.insert(argv.end(), {"--data-raw", body, base + path});
        return run_command(argv).output;
    }
};

// The text of the first <tag> after the element that begins with from in the document.
std::string value_after(const std::string& doc, const std::string& from, const std::string& tag)
{
    size_t at = doc.find(from);
    if (at == std::string::npos) return "<no " + from + ">";
    at = doc.find("<" + tag + ">", at);
    if (at == std::string::npos) return "<no " + tag + ">";
    at += tag.size() + 2;
    return doc.substr(at, doc.find("</" + tag + ">", at) - at);
}

// The quantizer limits that the encoder of input 0's stream s uses, as /get_status shows them.
std::string limits_in_use(const http_client& http, int s)
{
    const std::string status = http.get("/get_status");
    const size_t input = status.find("<vi id='0'>");
    if (input == std::string::npos) return "no input 0";
    const std::string venc = "<venc id='" + std::to_string(s) + "'>";
    const std::string rest = status.substr(input);
    return value_after(rest, venc, "min_qp") + "-" + value_after(rest, venc, "max_qp");
}

// The HTTP status of a GET of a live route (its data cut after a second).
std::string http_status(const http_client& http, const std::string& path)
{
    std::vector<std::string> argv = http.curl;
    argv.insert(argv.end(), {"-m", "1", "-o", "/dev/null", "-w", "%{http_code}", http.base + path});
    return run_command(argv).output;
}

const char* const settings_file = "/nodu/nodu.ini";

TEST(setter_rules_unit, joined_refusals_actions_and_live_quantizer_limits_over_http)
{
    setenv("ENCODERD_SIM_INPUTS", "320x180@10,off,off,off", 1);
    // Stored before the rules that refuse them: a push URL that no push can open, and a
    // sample rate that no AAC encoder takes (brought to one at the start).
    unit_process unit{unit_settings("g0_s2_rtmp_publish_uri:rtmp://\ng0_aenc_samplerate_same_as_input:0\n"
                                    "g0_aenc_samplerate:17104\n")};
    ASSERT_TRUE(unit.start()) << unit.output();
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    const http_client http;
    ASSERT_TRUE(wait_until([&] { return limits_in_use(http, 1) == "5-42"; }, 120000, 250))
        << limits_in_use(http, 1) << unit.output().substr(0, 4000);

    struct row {
        std::string request;    // path and query; POSTed as a form body when post
        bool post;
        std::string first;      // the reply's first line
        std::string line;       // a line the reply holds ("" none besides the first)
        std::string stored;     // a settings file line after it; "" the file unchanged byte for byte
    };
    const std::string out01 = "/set_output?input=0&output=1&";
    const std::string out02 = "/set_output?input=0&output=2&";
    const std::vector<row> rows = {
        // Ports: each one the unit binds is bound once, on its protocol.
        {"/set_sys?http_port=554", false, "failed", "http_port: refused: 554 is the RTSP server's port (TCP)", ""},
        {"/set_sys?http_port=80", true, "failed", "http_port: refused: 80 is the web server's port (TCP)", ""},
        {"/set_sys?http_port=8554", false, "failed",
         "http_port: refused: 8554 is rtsp_port (the RTSP server's second port) (TCP)", ""},
        {"/set_sys?http_port=23", false, "failed", "http_port: refused: 23 is telnetd's port (TCP)", ""},
        {"/set_sys?rtsp_port=8086", false, "failed",
         "rtsp_port: refused: 8086 is http_port (the web server's second port) (TCP)", ""},
        {"/set_sys?rtsp_port=9588", true, "failed", "rtsp_port: refused: 9588 is the disk file server's port (TCP)", ""},
        // Two ports of one request that take the same number: neither is stored.
        {"/set_sys?http_port=7100&rtsp_port=7100", false, "failed", "rtsp_port: refused: 7100 is http_port", ""},
        {out01 + "srt_port=9000", false, "failed",
         "srt_port: refused: 9000 is srt_port of input 0 output 0 (an SRT listener's port) (UDP)", ""},
        {out01 + "srt_port=3702", true, "failed", "srt_port: refused: 3702 is WS-Discovery's port (UDP)", ""},
        {out01 + "srt_port=34462", false, "failed", "srt_port: refused: 34462 is the LAN finder's port (UDP)", ""},
        {out01 + "srt_port=20100", false, "failed",
         "srt_port: refused: 20100 is one of the RTSP server's RTP and RTCP ports (20080-20179) (UDP)", ""},
        // Another protocol's port, and a free one, are taken.
        {out01 + "srt_port=8086", false, "succeed", "", "g0_s1_srt_port:8086"},
        {"/set_sys?http_port=9002", false, "succeed", "http_port: stored, applies at the next start", "http_port:9002"},
        {"/set_sys?rtsp_port=554", false, "succeed", "rtsp_port: stored, applies at the next start", "rtsp_port:554"},
        // An action runs and says so; nothing is stored.
        {"/set_adv?vga_auto_adjust=1", false, "succeed", "vga_auto_adjust: stored nothing, the action ran", ""},
        {"/set_adv?vga_auto_adjust=0", true, "succeed",
         "vga_auto_adjust: stored nothing, the action did not run (1 runs it)", ""},
        // An output is not switched on without where it sends to, nor that emptied under it.
        {out01 + "unicast_enable=1", false, "failed", "unicast_enable: refused: needs unicast_ip, which is empty", ""},
        {out01 + "unicast_enable=1&unicast_ip=", true, "failed", "unicast_enable: refused: needs unicast_ip", ""},
        {out01 + "hls_publish_uri=", false, "succeed", "", "g0_s1_hls_publish_uri:"},
        {out01 + "hls_publish_enable=1", false, "failed",
         "hls_publish_enable: refused: needs hls_publish_uri, which is empty", ""},
        {out01 + "rtmp_publish_enable=1&rtmp_publish_uri=", false, "failed",
         "rtmp_publish_uri: refused: emptied while rtmp_publish_enable stays on", ""},
        {out01 + "unicast_enable=1&unicast_ip=127.0.0.1", false, "succeed", "", "g0_s1_unicast_enable:1"},
        {out01 + "srt_publish_enable=1", true, "succeed", "", "g0_s1_srt_publish_enable:1"},
        {out01 + "srt_publish_uri=", false, "failed",
         "srt_publish_uri: refused: emptied while srt_publish_enable stays on", ""},
        {out01 + "srt_publish_enable=0&srt_publish_uri=", false, "succeed", "", "g0_s1_srt_publish_uri:"},
        // A target that its output could not open is refused, switched on or not, and so
        // is a switch given with it or left with a stored one.
        {out01 + "rtmp_publish_uri=rtmp://", false, "failed", "rtmp_publish_uri: refused: no host in the URL", ""},
        {out01 + "rtmp_publish_uri=rtmp:///live", true, "failed", "rtmp_publish_uri: refused: no host in the URL", ""},
        {out01 + "rtmp_publish_enable=1&rtmp_publish_uri=rtmp://10.0.0.5:0/live/k", false, "failed",
         "rtmp_publish_enable: refused: needs rtmp_publish_uri: port not 1-65535", ""},
        {out01 + "rtmp_publish_uri=rtmp://10.0.0.5", false, "failed",
         "rtmp_publish_uri: refused: no application path in the URL", ""},
        {out02 + "rtmp_publish_enable=1", false, "failed",
         "rtmp_publish_enable: refused: needs rtmp_publish_uri: no host in the URL", ""},
        {out01 + "srt_publish_uri=srt://", false, "failed", "srt_publish_uri: refused: needs srt://HOST:PORT", ""},
        {out01 + "srt_publish_uri=srt://:9000", true, "failed", "srt_publish_uri: refused: needs srt://HOST:PORT", ""},
        {out01 + "hls_publish_uri=https://", false, "failed", "hls_publish_uri: refused: no path in the URL", ""},
        {out01 + "hls_publish_uri=https:///up", false, "failed", "hls_publish_uri: refused: no host in the URL", ""},
        {out01 + "unicast_ip=0.0.0.0", false, "failed",
         "unicast_ip: refused: 0.0.0.0 names no destination (0.0.0.0/8)", ""},
        {out01 + "unicast_ip=255.255.255.255", true, "failed",
         "unicast_ip: refused: 255.255.255.255 is the broadcast address, not a single host", ""},
        {out01 + "multicast_enable=1&multicast_ip=0.0.0.0", false, "failed",
         "multicast_ip: refused: 0.0.0.0 names no destination (0.0.0.0/8)", ""},
        {out01 + "multicast_ip=239.1.1.9", false, "succeed", "", "g0_s1_multicast_ip:239.1.1.9"},
        // Targets in the forms the outputs open, a query included.
        {out01 + "rtmp_publish_uri=rtmp://u:p@10.0.0.5:1935/live/k", true, "succeed", "",
         "g0_s1_rtmp_publish_uri:rtmp://u:p@10.0.0.5:1935/live/k"},
        {out01 + "srt_publish_uri=srt://10.0.0.5:9000%3Fstreamid%3Dcam", false, "succeed", "",
         "g0_s1_srt_publish_uri:srt://10.0.0.5:9000?streamid=cam"},
        {out01 + "hls_publish_uri=https://push.example:8443/http_upload_hls%3Fcid%3Dk%26file%3D", true, "succeed", "",
         "g0_s1_hls_publish_uri:https://push.example:8443/http_upload_hls?cid=k&file="},
        // A sample rate followed from the input that the codec does not take: the nearest
        // one it takes, named (stream 3's group has no signal, so its input keeps the rate).
        {"/set_input?input=3&ai_samplerate=17104", false, "succeed", "g3_aenc_samplerate: stored 16000, ",
         "g3_aenc_samplerate:16000"},
        // The outputs an MJPEG stream turned off come back with H.264, each named, except a
        // switch that a request set in between.
        {out02 + "http_ts_enable=1&rtmp_enable=1", false, "succeed", "", "g0_s2_rtmp_enable:1"},
        {out02 + "venc_codec=1002", false, "succeed", "http_ts_enable: stored 0, ", "g0_s2_http_ts_enable:0"},
        {out02 + "venc_codec=96", true, "succeed", "http_ts_enable: stored 1, ", "g0_s2_http_ts_enable:1"},
        {out02 + "venc_codec=1002", false, "succeed", "rtmp_enable: stored 0, ", "g0_s2_rtmp_enable:0"},
        {out02 + "http_ts_enable=0", false, "succeed", "", "g0_s2_http_ts_enable:0"},
        {out02 + "venc_codec=96", false, "succeed", "rtmp_enable: stored 1, ", "g0_s2_http_ts_enable:0"},
        {out02 + "http_ts_enable=1", false, "succeed", "", "g0_s2_http_ts_enable:1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE((r.post ? "POST " : "GET ") + r.request);
        const std::string before = read_file(settings_file);
        const size_t q = r.request.find('?');
        const std::string reply =
            r.post ? http.post(r.request.substr(0, q), r.request.substr(q + 1)) : http.get(r.request);
        ASSERT_FALSE(reply.empty()) << unit.output().substr(unit.output().size() > 6000 ? unit.output().size() - 6000 : 0);
        EXPECT_EQ(first_line(reply), r.first) << reply;
        if (!r.line.empty()) {
            EXPECT_TRUE(has(reply, "\n" + r.line)) << reply;
        }
        const std::string after = read_file(settings_file);
        if (r.stored.empty()) EXPECT_EQ(after, before);
        else EXPECT_TRUE(has("\n" + after, "\n" + r.stored + "\n")) << after;
    }

    // The stream whose outputs came back serves HTTP-TS again, and the group whose stored
    // rate no encoder took starts with its audio at the nearest rate.
    EXPECT_TRUE(wait_until([&] { return http_status(http, "/2.ts") == "200"; }, 60000, 250))
        << http_status(http, "/2.ts");
    const std::string audio = run_command({"timeout", "60", "ffprobe", "-v", "error", "-select_streams", "a:0",
                                           "-show_entries", "stream=sample_rate", "-of", "csv=p=0",
                                           "http://127.0.0.1/0.ts"})
                                  .output;
    // (ffprobe names the stream once in its program and once on its own.)
    EXPECT_EQ(audio.substr(0, audio.find('\n')), "16000") << audio;
    EXPECT_FALSE(has(unit.output(), "invalid samplerate")) << unit.output().substr(0, 4000);

    // The quantizer limits reach the running encoders at once, without a rebuild: the
    // system's for the constant-rate stream 1, the stream's own for stream 0.
    const size_t log_before = unit.output().size();
    EXPECT_EQ(http.get("/set_adv?min_qp=20&max_qp=30"), "succeed");
    EXPECT_TRUE(wait_until([&] { return limits_in_use(http, 1) == "20-30"; }, 30000, 100)) << limits_in_use(http, 1);
    EXPECT_EQ(http.post("/set_output", "input=0&output=0&min_qp=12&max_qp=40"), "succeed");
    EXPECT_TRUE(wait_until([&] { return limits_in_use(http, 0) == "12-40"; }, 30000, 100)) << limits_in_use(http, 0);
    // A constant-rate encoder keeps within its own bounds: at least 5, at most 45.
    EXPECT_EQ(http.get("/set_adv?min_qp=1&max_qp=50"), "succeed");
    EXPECT_TRUE(wait_until([&] { return limits_in_use(http, 1) == "5-45"; }, 30000, 100)) << limits_in_use(http, 1);
    // (A rebuild that an earlier row asked for may still print its end meanwhile.)
    const std::string log = unit.output().substr(log_before);
    EXPECT_FALSE(has(log, "Request Reset Group")) << log;
    unit.stop();
}

// A stored file with ports that other services take: the start gives them their
// fallbacks, says so, and the web and RTSP servers start (no reboot is asked for).
TEST(setter_rules_unit, a_stored_port_that_another_takes_starts_with_its_fallback)
{
    setenv("ENCODERD_SIM_INPUTS", "320x180@10,off,off,off", 1);
    unit_process unit{unit_settings("http_port:554\nrtsp_port:80\ng1_s2_srt_port:9000\n")};
    ASSERT_TRUE(unit.start()) << unit.output();
    ASSERT_TRUE(unit.wait_for_port(8086)) << unit.output();
    ASSERT_TRUE(unit.wait_for_port(554)) << unit.output();
    const std::string log = unit.output();
    EXPECT_TRUE(has(log, "settings: http_port 554 is the RTSP server's port (TCP); http_port 8086 used")) << log;
    EXPECT_TRUE(has(log, "settings: rtsp_port 80 is the web server's port (TCP); rtsp_port 0 used")) << log;
    EXPECT_TRUE(has(log, "settings: g1_s2_srt_port 9000 is srt_port of input 0 output 0 (an SRT listener's port) "
                         "(UDP); g1_s2_srt_port 9006 used"))
        << log;
    EXPECT_FALSE(has(log, "start manager failed")) << log;
    EXPECT_FALSE(has(log, "start web_manager")) << log;
    const std::string file = read_file(settings_file);
    for (const char* line : {"\nhttp_port:8086\n", "\nrtsp_port:0\n", "\ng1_s2_srt_port:9006\n"})
        EXPECT_TRUE(has("\n" + file, line)) << line << file;
    unit.stop();
}

// /reset answers, and until the restart a setter (GET or POST, or an ONVIF change) and a settings upload
// are refused (the unit takes no request until it is back) and nothing writes the
// settings file: the unit comes back with the factory settings (and the persistent
// file's address).
TEST(setter_rules_unit, a_factory_reset_holds_across_the_restart)
{
    setenv("ENCODERD_SIM_INPUTS", "320x180@10,off,off,off", 1);
    const std::string unit_address = "192.168.1.100";
    unit_process unit{"ip:192.168.1.100\nnetmask:255.255.255.0\ngateway:192.168.1.1\n" + unit_settings(),
                      "/nodu/nodu_persistent.ini"};
    ASSERT_TRUE(write_file(settings_file, "hostname:before-reset\ng0_s0_venc_bitrate:700\n"));
    ASSERT_TRUE(unit.start_rebooting()) << unit.output();
    http_client http;
    http.base = "http://" + unit_address;
    const auto lan = [&](std::vector<std::string> argv) {
        std::vector<std::string> full = http.curl;
        full.insert(full.end(), argv.begin(), argv.end());
        return run_in_lan(full).output;
    };
    const auto boot_count = [] { return std::atoi(read_file("/run/sandbox/boot/count").c_str()); };
    const auto answers = [&] { return has(lan({http.base + "/get_sys"}), "<hostname>"); };
    ASSERT_TRUE(wait_until([&] { return boot_count() == 1 && answers(); }, 240000, 250)) << unit.output();
    ASSERT_TRUE(has(lan({http.base + "/get_sys"}), "<hostname>before-reset</hostname>"));

    EXPECT_EQ(lan({http.base + "/reset"}), "succeed");
    // From that reply on the unit takes no request until it is back: each one is
    // answered 503 on its new connection and changes nothing.
    const auto status_of = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"-o", "/dev/null", "-w", "%{http_code}"});
        return lan(argv);
    };
    EXPECT_EQ(status_of({http.base + "/set_sys?hostname=after-reset"}), "503");
    EXPECT_EQ(status_of({"--data-raw", "input=0&output=0&venc_bitrate=900", http.base + "/set_output"}), "503");
    // ONVIF's setting changes (Basic credentials: curl's Digest would open with an
    // empty body, which names no operation).
    const auto onvif = [&](const std::string& path, const std::string& op) {
        const std::string body =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
            "<s:Body xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
            " xmlns:tt=\"http://www.onvif.org/ver10/schema\">" + op + "</s:Body></s:Envelope>";
        return run_in_lan({"curl", "-s", "-m", "10", "-o", "/dev/null", "-w", "%{http_code}", "-u", "admin:tulip", "-H",
                           "Content-Type: application/soap+xml", "--data-binary", body, http.base + path})
            .output;
    };
    for (const auto& [path, op] : std::vector<std::pair<std::string, std::string>>{
             {"/onvif/device_service", "<tds:SetHostname><tds:Name>onvif-after-reset</tds:Name></tds:SetHostname>"},
             {"/onvif/device_service", "<tds:SetScopes><tds:Scopes>onvif://www.onvif.org/name:onvif-after-reset"
                                       "</tds:Scopes></tds:SetScopes>"},
             {"/onvif/Media", "<trt:SetOSD><trt:OSD token=\"OsdToken_100\"><tt:TextString><tt:PlainText>onvif-after-reset"
                              "</tt:PlainText></tt:TextString></trt:OSD></trt:SetOSD>"}})
        EXPECT_EQ(onvif(path, op), "503") << op;
    const std::string upload = scratch_path("nodu.ini");
    ASSERT_TRUE(write_file(upload, "hostname:uploaded\n"));
    EXPECT_EQ(status_of({"-F", "upgrade=@" + upload + ";filename=nodu.ini", http.base + "/upload?id=7"}), "503");
    EXPECT_FALSE(has(read_file(settings_file), "hostname:")) << read_file(settings_file);

    ASSERT_TRUE(wait_until([&] { return boot_count() == 2 && answers(); }, 240000, 250)) << unit.output();
    const std::string sys = lan({http.base + "/get_sys"});
    EXPECT_TRUE(has(sys, "<hostname>Encoder</hostname>")) << sys;
    const std::string file = read_file(settings_file);
    for (const char* gone : {"before-reset", "after-reset", "uploaded", "venc_bitrate:700", "venc_bitrate:900"})
        EXPECT_FALSE(has(file, gone)) << gone;
    unit.stop();
}

// The settings file as key -> value.
std::map<std::string, std::string> settings_values(const std::string& text)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(':');
        if (colon != std::string::npos) values[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return values;
}

// The port keys of the settings file: the system ones and each stream's SRT listener.
std::vector<std::string> port_file_keys()
{
    std::vector<std::string> keys = {"http_port", "rtsp_port", "remserial_tcp_port"};
    for (int g = 0; g < 4; ++g)
        for (int s = 0; s < 4; ++s) keys.push_back("g" + std::to_string(g) + "_s" + std::to_string(s) + "_srt_port");
    return keys;
}

// Two services of the unit that the stored settings put on one port of one protocol,
// described; empty when there are none.
std::string port_collisions(const std::map<std::string, std::string>& file)
{
    std::map<std::string, std::set<long>> taken = {{"TCP", {80, 554, 23, 9588}}, {"UDP", {3702, 34462}}};
    std::string found;
    const auto bind = [&](const std::string& protocol, const std::string& key) {
        const long port = std::atol(file.count(key) ? file.at(key).c_str() : "0");
        if (!taken[protocol].insert(port).second || (protocol == "UDP" && port >= 20080 && port <= 20179))
            found += key + " " + std::to_string(port) + " taken; ";
    };
    bind("TCP", "http_port");
    const std::string rtsp = file.count("rtsp_port") ? file.at("rtsp_port") : "0";
    if (rtsp != "0" && rtsp != "554") bind("TCP", "rtsp_port");
    const std::string mode = file.count("remserial_server_mode") ? file.at("remserial_server_mode") : "-1";
    const bool remote = file.count("remserial_remote_server") && !file.at("remserial_remote_server").empty();
    if (mode != "-1" && (mode == "1" || !remote)) bind("TCP", "remserial_tcp_port");
    for (const std::string& key : port_file_keys())
        if (key.find("srt_port") != std::string::npos) bind("UDP", key);
    return found;
}

// Port settings changed at random (from the ports the unit binds, the other port
// settings' values and any number), by GET or POST, one running unit: after every
// request no two services are on one port, each given key is stored as its reply
// line says (or kept where refused), and a port setting that changed without being
// given is named. The unit then starts again with the resulting file. A run repeats
// with SETTER_RULES_SEED; SETTER_RULES_STEPS sets its length (40 requests at the CI
// length, 200 at the full one).
TEST(setter_rules_unit, random_port_changes_never_put_two_services_on_one_port)
{
    const unsigned seed = getenv("SETTER_RULES_SEED") ? unsigned(std::atol(getenv("SETTER_RULES_SEED")))
                                                      : std::random_device{}();
    std::cout << "SETTER_RULES_SEED=" << seed << std::endl;
    SCOPED_TRACE("SETTER_RULES_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    const auto pick = [&](size_t n) { return size_t(std::uniform_int_distribution<size_t>(0, n - 1)(random)); };
    setenv("ENCODERD_SIM_INPUTS", "320x180@10,off,off,off", 1);
    unit_process unit{unit_settings()};
    ASSERT_TRUE(unit.start()) << unit.output();
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    const http_client http;

    const long steps = test_length::count(40, 200, "SETTER_RULES_STEPS");
    for (long step = 0; step < steps; ++step) {
        const std::map<std::string, std::string> before = settings_values(read_file(settings_file));
        const auto any_value = [&]() -> std::string {
            switch (pick(6)) {
            case 0: return std::to_string(std::vector<int>{80, 554, 23, 9588, 3702, 34462, 0}[pick(7)]);
            case 1: return std::to_string(20080 + pick(100));
            case 2: {
                const std::vector<std::string> keys = port_file_keys();
                const auto at = before.find(keys[pick(keys.size())]);
                return at == before.end() ? "1" : at->second;
            }
            default: return std::to_string(1 + pick(65500));
            }
        };
        // (reply name, file key, value)
        std::vector<std::tuple<std::string, std::string, std::string>> pairs;
        std::string path;
        switch (pick(3)) {
        case 0:
            path = "/set_sys";
            if (pick(2)) pairs.emplace_back("http_port", "http_port", any_value());
            if (pairs.empty() || pick(2)) pairs.emplace_back("rtsp_port", "rtsp_port", any_value());
            break;
        case 1:
            path = "/set_adv";
            if (pick(3)) pairs.emplace_back("remserial_tcp_port", "remserial_tcp_port", any_value());
            if (pairs.empty() || pick(2))
                pairs.emplace_back("remserial_server_mode", "remserial_server_mode",
                                   std::vector<std::string>{"-1", "0", "1"}[pick(3)]);
            break;
        default: {
            const std::string g = std::to_string(pick(4)), s = std::to_string(pick(4));
            path = "/set_output";
            pairs.emplace_back("input", "", g);
            pairs.emplace_back("output", "", s);
            pairs.emplace_back("srt_port", "g" + g + "_s" + s + "_srt_port", any_value());
        }
        }
        std::string query;
        for (const auto& [name, key, value] : pairs) query += (query.empty() ? "" : "&") + name + "=" + value;
        const bool post = pick(2);
        SCOPED_TRACE("step " + std::to_string(step) + (post ? ": POST " : ": GET ") + path + "?" + query);
        const std::string reply = post ? http.post(path, query) : http.get(path + "?" + query);
        ASSERT_TRUE(first_line(reply) == "succeed" || first_line(reply) == "failed") << reply;
        const std::map<std::string, std::string> after = settings_values(read_file(settings_file));
        ASSERT_EQ(port_collisions(after), "") << reply;
        std::set<std::string> given;
        for (const auto& [name, key, value] : pairs) {
            if (key.empty()) continue;
            given.insert(key);
            const std::string line = "\n" + reply + "\n";
            const size_t at = line.find("\n" + name + ": ");
            const std::string rest = at == std::string::npos ? "" : line.substr(at + name.size() + 3);
            std::string want = value;
            if (rest.rfind("refused: ", 0) == 0) want = before.at(key);
            else if (rest.rfind("stored ", 0) == 0) want = rest.substr(7, rest.find_first_of(",\n") - 7);
            // A refused key that another key's change moved says so in a line of
            // its own after the refusal: "NAME: stored VALUE, RULE".
            const size_t moved = at == std::string::npos ? at : line.find("\n" + name + ": stored ", at + 1);
            if (rest.rfind("refused: ", 0) == 0 && moved != std::string::npos) {
                const std::string stored = line.substr(moved + name.size() + 10);
                want = stored.substr(0, stored.find_first_of(",\n"));
            }
            EXPECT_EQ(after.at(key), want) << name << "\n" << reply;
        }
        for (const std::string& key : port_file_keys()) {
            if (!given.count(key) && before.at(key) != after.at(key)) {
                EXPECT_TRUE(has(reply, "\n" + key + ": stored ")) << key << " changed unnamed\n" << reply;
            }
        }
        if (HasFatalFailure() || HasFailure()) break;
    }
    unit.stop();

    // The unit starts again with what the requests left, its servers on their ports.
    const std::string file = read_file(settings_file);
    const std::map<std::string, std::string> final_values = settings_values(file);
    unit_process again{file};
    ASSERT_TRUE(again.start()) << again.output();
    ASSERT_TRUE(again.wait_for_port(80)) << again.output();
    ASSERT_TRUE(again.wait_for_port(554)) << again.output();
    EXPECT_TRUE(again.wait_for_port(std::atoi(final_values.at("http_port").c_str()))) << again.output();
    EXPECT_FALSE(has(again.output(), "start manager failed")) << again.output();
    EXPECT_FALSE(has(again.output(), "start web_manager")) << again.output();
    EXPECT_FALSE(has(again.output(), "settings: ")) << again.output();
    again.stop();
}

} // namespace
