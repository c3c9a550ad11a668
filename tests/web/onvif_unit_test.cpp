// The whole unit in the sandbox with real peers on its LAN side: the onvif client
// from the npm registry finds it by a multicast probe, reads it, sets its clock with
// a WS-Security token and is refused with a wrong password (a NotAuthorized fault), and ffprobe plays the
// stream URI it was given; a WS-Discovery probe written here gets three answers
// and other datagrams none; curl drives the changing operations with and without
// HTTP credentials; the LAN finder answers 184-byte probes and takes a new address.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/unit_process.h"

namespace {

using unit_support::run_command;
using unit_support::run_in_lan;

// Small pictures keep the simulated encoders cheap; stream 0 of input 0 has its
// RTSP output on.
const char* settings =
    "ip:192.168.1.100\nnetmask:255.255.255.0\ngateway:192.168.1.1\nhtml_password:s3cr3t\n"
    "g0_vi_cap_width:320\ng0_vi_cap_height:180\ng0_s0_rtsp_enable:1\ng0_s0_rtsp_uri:/0\n"
    "g1_vi_cap_width:160\ng1_vi_cap_height:90\ng1_vi_cap_framerate:5\n"
    "g2_vi_cap_width:160\ng2_vi_cap_height:90\ng2_vi_cap_framerate:5\n"
    "g3_vi_cap_width:160\ng3_vi_cap_height:90\ng3_vi_cap_framerate:5\n";

std::string peer() { return unit_support::source_dir() + "/tests/web/discovery_peer.py"; }

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

std::string json_text(const std::string& json, const std::string& key)
{
    std::string marker = "\"" + key + "\":\"";
    size_t at = json.find(marker);
    if (at == std::string::npos)
        return "";
    at += marker.size();
    return json.substr(at, json.find('"', at) - at);
}

std::string soap(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
           "<s:Body xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">" +
           body + "</s:Body></s:Envelope>";
}

std::string post(const std::string& path, const std::string& body, std::vector<std::string> extra = {})
{
    std::vector<std::string> argv = {"curl", "-s", "-m", "10", "-H", "Content-Type: application/soap+xml",
                                     "--data-binary", body};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://192.168.1.100" + path);
    return run_in_lan(argv).output;
}

std::string journal()
{
    const char* path = getenv("SANDBOX_JOURNAL");
    return path ? unit_support::read_file(path) : "";
}

TEST(onvif_unit, a_real_onvif_client_finds_reads_and_plays_the_unit)
{
    const std::string client = unit_support::source_dir() + "/tests/peers/onvif/onvif_client.js";
    ASSERT_FALSE(unit_support::read_file(unit_support::source_dir() +
                                         "/tests/peers/onvif/node_modules/onvif/package.json")
                     .empty())
        << "scripts/install-deps installs the onvif client";
    unit_support::unit_process unit(settings);
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    ASSERT_TRUE(unit.wait_for_port(554)) << unit.output();

    // The responder binds a second after start-up: probe until it answers.
    std::string answers;
    ASSERT_TRUE(unit_support::wait_until(
        [&] {
            answers = run_in_lan({"python3", peer(), "probe", "uuid:1234"}).output;
            return !answers.empty();
        },
        30000, 100));
    auto matches = lines_of(answers);
    ASSERT_EQ(matches.size(), 3u) << answers;
    for (const std::string& m : matches) {
        EXPECT_EQ(m.rfind("192.168.1.100:3702 ", 0), 0u) << m;
        EXPECT_NE(m.find("<wsa:RelatesTo>uuid:1234</wsa:RelatesTo>"), std::string::npos) << m;
        EXPECT_NE(m.find("<wsdd:XAddrs>http://192.168.1.100/onvif/device_service</wsdd:XAddrs>"), std::string::npos);
        EXPECT_EQ(run_command({"xmllint", "--noout", "-"}, m.substr(m.find(' ') + 1)).status, 0) << m;
    }
    // Only probes are answered.
    const std::string hello = "<d:Hello><a:MessageID>uuid:5678</a:MessageID></d:Hello>";
    std::string hex;
    for (unsigned char c : hello) {
        char pair[3];
        snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    EXPECT_EQ(run_in_lan({"python3", peer(), "datagram", hex}).output, "");

    auto result = run_in_lan({"timeout", "90", "node", client, "s3cr3t"});
    const std::string& json = result.output;
    ASSERT_EQ(result.status, 0) << json;
    EXPECT_EQ(json.find("\"error\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"xaddrs\":\"http://192.168.1.100/onvif/device_service\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"manufacturer\":\"xq\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"model\":\"H.26x Encoder\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"token\":\"BrevanProfile0\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"set_time\":\"ok\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"intruder_set_time\":\"refused\""), std::string::npos) << json;
    EXPECT_NE(journal().find("date -u -s 2031.02.03-04:05:06\n"), std::string::npos) << journal();
    EXPECT_EQ(journal().find("2032."), std::string::npos) << journal();

    const std::string uri = json_text(json, "uri");
    ASSERT_EQ(uri, "rtsp://192.168.1.100/0") << json;
    auto played = run_in_lan({"timeout", "60", "ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                              "stream=codec_name,width,height", "-of", "csv=p=0", uri});
    EXPECT_NE(played.output.find("h264,320,180"), std::string::npos) << played.output;
}

TEST(onvif_unit, changing_operations_need_credentials_and_the_finder_takes_a_sound_address)
{
    unit_support::unit_process unit(settings);
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();

    // Reading is open; every reply is well-formed.
    for (const char* op : {"GetDeviceInformation", "GetCapabilities", "GetHostname", "GetProfiles", "GetOSDs"}) {
        std::string reply = post("/onvif/device_service", soap(std::string("<tds:") + op + "/>"));
        EXPECT_NE(reply.find(std::string(op) + "Response"), std::string::npos) << op << reply;
        EXPECT_EQ(run_command({"xmllint", "--noout", "-"}, reply).status, 0) << reply;
    }
    const std::string set_hostname = soap("<tds:SetHostname><tds:Name>cam7</tds:Name></tds:SetHostname>");
    // Without credentials: the Digest challenge, which curl answers.
    EXPECT_EQ(post("/onvif/device_service", set_hostname, {"-o", "/dev/null", "-w", "%{http_code}"}), "401");
    EXPECT_EQ(post("/onvif/device_service", set_hostname,
                   {"--digest", "-u", "admin:wrong", "-o", "/dev/null", "-w", "%{http_code}"}),
              "401");
    // curl's Digest opens with an empty body, which names no operation and so draws
    // no challenge: Basic credentials sent at once are checked as well.
    EXPECT_NE(post("/onvif/device_service", set_hostname, {"-u", "admin:s3cr3t"}).find("tds:SetHostnameResponse"),
              std::string::npos);
    EXPECT_NE(post("/onvif/device_service", soap("<tds:GetHostname/>")).find("<tt:Name>cam7</tt:Name>"),
              std::string::npos);
    EXPECT_NE(unit_support::read_file("/nodu/nodu.ini").find("hostname:cam7\n"), std::string::npos);

    // The finder: records of the wrong size get nothing; a probe gets the unit's record.
    for (int length : {183, 185})
        EXPECT_EQ(run_in_lan({"python3", peer(), "finder-probe", std::to_string(length)}).output, "") << length;
    std::string reply_text;
    ASSERT_TRUE(unit_support::wait_until(
        [&] {
            reply_text = run_in_lan({"python3", peer(), "finder-probe", "184"}).output;
            return !reply_text.empty();
        },
        30000, 100));
    auto replies = lines_of(reply_text);
    ASSERT_GE(replies.size(), 1u);
    const std::string record = replies[0].substr(replies[0].find(' ') + 1);
    EXPECT_EQ(replies[0].substr(0, replies[0].find(' ')), "192.168.1.100:34462");
    ASSERT_EQ(record.size(), 2 * 184u) << record;
    EXPECT_EQ(record.substr(0, 48), "65000000" "00000000" "b1040000" "6401a8c0" "00ffffff" "0101a8c0");
    for (const std::string& r : replies)
        EXPECT_EQ(r.substr(r.find(' ') + 1), record);

    // Set address: an unsound one is refused, a sound one saved with a reboot.
    auto set_address = [&](const std::string& address, const std::string& mask, const std::string& gateway) {
        std::string hex = "66000000" "00000000" "00000000" "6401a8c0" "00ffffff" "00000000" + address + mask +
                          gateway + record.substr(72, 16) + record.substr(88, 12);
        hex += std::string(2 * 184 - hex.size(), '0');
        return run_in_lan({"python3", peer(), "finder-send", hex}).output;
    };
    EXPECT_EQ(set_address("0500000a", "00ff00ff", "0100000a"), ""); // 10.0.0.5, gappy mask
    EXPECT_EQ(journal().find("reboot"), std::string::npos);
    EXPECT_EQ(set_address("0500000a", "000000ff", "0100000a"), ""); // 10.0.0.5/8 via 10.0.0.1
    ASSERT_TRUE(unit_support::wait_until([&] { return journal().find("reboot") != std::string::npos; }, 20000));
    EXPECT_NE(unit.output().find("new ip:10.0.0.5 mask:255.0.0.0 gw:10.0.0.1"), std::string::npos);
    std::string saved = unit_support::read_file("/nodu/nodu.ini");
    EXPECT_NE(saved.find("ip:10.0.0.5\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\nnetmask:255.0.0.0\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\ngateway:10.0.0.1\n"), std::string::npos) << saved;
}

} // namespace
