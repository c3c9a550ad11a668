// The whole unit as a GB28181 device: encoderd in the sandbox, with GB28181 on
// for input 0, against the test platform (platform.py) on the LAN. A call carries
// the stream map, a key picture first and both tracks it announces, in the SSRC
// the platform offered, its audio of the type the map announces whatever the RTSP
// audio's law; stopping the unit ends the call and the registration, also when
// the platform challenges the goodbye; refusals after a platform restart and
// refused Keepalives bring the unit back; new platform settings apply at once;
// a stopped unit never registers again on its way out, whatever the platform
// answers; the agent listens on the configured local SIP port.
#include "platform/mpp/mpp_audio.h"
#include "platform_process.h"
#include "ps_reader.h"
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace unit_support;
using clock_type = std::chrono::steady_clock;

constexpr const char* password = "tulip-gb";

// Input 0 small, the other inputs off; GB28181 on for input 0, its platform at
// 192.168.1.1:5060, Keepalives every 5 s (the least), 3 unanswered allowed; the
// RTSP audio stays AAC (rtsp_g711 0).
std::string unit_settings()
{
    return std::string("ip:192.168.1.100\nnetmask:255.255.255.0\ngateway:192.168.1.1\n"
                       "g0_vi_cap_width:320\ng0_vi_cap_height:180\ng0_s0_venc_bitrate:400\n"
                       "g0_gb28181_enable:1\ng0_gb28181_server_addr:192.168.1.1\ng0_gb28181_server_port:5060\n"
                       "g0_gb28181_server_id:34020000002000000001\ng0_gb28181_user_id:34020000001320000001\n"
                       "g0_gb28181_user_pwd:") +
           password + "\ng0_gb28181_heartbeat_time:5\ng0_gb28181_hbt_max_count:3\n";
}

std::string api(const std::string& path)
{
    return run_command({"curl", "-s", "-m", "30", "-u", "admin:tulip", "http://127.0.0.1" + path}).output;
}

// gb28181_publish_status of input 0: 1 registered, 0 not.
int registered()
{
    const std::string status = api("/get_status");
    const std::string tag = "<gb28181_publish_status>";
    const size_t at = status.find(tag);
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + tag.size());
}

class unit_agent : public ::testing::Test {
protected:
    void SetUp() override { setenv("ENCODERD_SIM_INPUTS", "320x180@25,off,off,off", 1); }
    void start_unit(const std::string& more_settings = "")
    {
        unit = std::make_unique<unit_process>(unit_settings() + more_settings);
        ASSERT_TRUE(unit->start());
        ASSERT_TRUE(unit->wait_for_port(80)) << unit->output();
    }
    std::unique_ptr<unit_process> unit;
};

// NAL unit types of an H.264 byte stream.
std::vector<int> nal_types(const std::vector<uint8_t>& s)
{
    std::vector<int> out;
    for (size_t i = 0; i + 3 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)
            out.push_back(s[i + 3] & 0x1F);
    return out;
}

// A-law to linear, as G.711 defines it.
int alaw_sample(uint8_t a)
{
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    const int segment = (a & 0x70) >> 4;
    if (segment == 0)
        t += 8;
    else
        t = (t + 0x108) << (segment - 1);
    return (a & 0x80) ? t : -t;
}

// The platform's call, once its media began: some seconds of it, counted in
// audio and video units, not in time. False when they did not come.
bool wait_for_call(platform_process& platform, const std::string& media_path, ps_contents& ps)
{
    if (!platform.wait_for_output("media", 120000))
        return false;
    return wait_until(
        [&] {
            const std::string bytes = read_file(media_path);
            ps = read_program_stream(std::vector<uint8_t>(bytes.begin(), bytes.end()));
            size_t audio = 0;
            for (auto& p : ps.pes)
                audio += p.stream_id == 0xC0 ? 1 : 0;
            return audio >= 100 && ps.pes.size() >= 160;
        },
        120000, 200);
}

// With the default settings (GB28181 on, RTSP audio AAC) the platform's call
// gets, from its first RTP packet, a pack with the system header and the stream
// map, then a key picture; G.711 audio PES beside the video, none before the
// map; ffprobe decodes the video and ffmpeg the A-law audio (a tone). The 200
// repeats the offer's y= line and the RTP carries that SSRC. SIGTERM ends the
// call with BYE and the registration with expires 0 before the process ends,
// within the goodbye's bound, also when the platform challenges the goodbye: it
// is sent once more, answering the new nonce, and taken.
TEST_F(unit_agent, a_call_carries_both_tracks_from_a_key_picture_and_the_unit_says_goodbye)
{
    platform_process platform;
    const std::string media_path = scratch_path("call.ps");
    ASSERT_TRUE(platform.start("ok", {"--auth", password, "--unregister-challenge", "401", "--call", media_path}))
        << platform.output();
    start_unit();
    ps_contents ps;
    ASSERT_TRUE(wait_for_call(platform, media_path, ps)) << platform.output() << unit->output().substr(0, 4000);
    EXPECT_NE(platform.output().find("answered 200 y=0100000001\n"), std::string::npos) << platform.output();
    EXPECT_NE(platform.output().find("media ssrc=100000001\n"), std::string::npos) << platform.output();

    const auto stopping = clock_type::now();
    const int status = unit->stop(15000);
    const double stop_seconds = std::chrono::duration<double>(clock_type::now() - stopping).count();
    EXPECT_EQ(status, 128 + 15) << unit->output();
    EXPECT_LT(stop_seconds, 5.0);
    EXPECT_NE(unit->output().find("handle_sig"), std::string::npos);

    // BYE in the call, then the un-REGISTER, challenged, and again with the
    // answer to that challenge, all before the process ended.
    const auto seen = platform.seen();
    size_t bye = seen.size();
    std::vector<size_t> unregisters;
    for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].method == "BYE" && bye == seen.size())
            bye = i;
        if (seen[i].method == "REGISTER" && seen[i].field.at("expires") == "0")
            unregisters.push_back(i);
    }
    ASSERT_LT(bye, seen.size()) << platform.output();
    ASSERT_EQ(unregisters.size(), 2u) << platform.output();
    EXPECT_LT(bye, unregisters[0]);
    EXPECT_EQ(seen[unregisters[0]].field.at("auth"), "1");
    EXPECT_EQ(seen[unregisters[0]].field.at("step"), "auth");
    EXPECT_EQ(seen[unregisters[1]].field.at("latest"), "1");
    EXPECT_EQ(seen[unregisters[1]].field.at("step"), "bye");

    // The first unit: pack header, system header, map, then the key picture.
    EXPECT_EQ(ps.errors, 0);
    ASSERT_GE(ps.layout.size(), 4u);
    EXPECT_EQ(ps.layout.substr(0, 4), "PSMV") << ps.layout.substr(0, 40);
    ASSERT_FALSE(ps.pes.empty());
    const std::vector<int> first = nal_types(ps.pes.front().payload);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), 7);
    EXPECT_NE(std::find(first.begin(), first.end(), 5), first.end());

    std::vector<uint8_t> video, alaw;
    for (auto& p : ps.pes) {
        std::vector<uint8_t>& track = p.stream_id == 0xE0 ? video : alaw;
        track.insert(track.end(), p.payload.begin(), p.payload.end());
    }
    const std::string video_path = scratch_path("call.h264");
    ASSERT_TRUE(write_file(video_path, std::string(video.begin(), video.end())));
    command_result probe = run_command({"ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                                        "stream=codec_name,width,height,nb_read_frames", "-of", "compact", video_path});
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=h264|width=320|height=180"), std::string::npos) << probe.output;

    // 20 ms blocks of 8 kHz A-law, decoded by ffmpeg: a tone, not silence.
    ASSERT_GE(alaw.size(), 100u * 160);
    EXPECT_EQ(alaw.size() % 160, 0u);
    const std::string alaw_path = scratch_path("call.alaw");
    ASSERT_TRUE(write_file(alaw_path, std::string(alaw.begin(), alaw.end())));
    command_result decoded = run_command({"ffmpeg", "-v", "error", "-f", "alaw", "-ar", "8000", "-ac", "1", "-i",
                                          alaw_path, "-f", "s16le", "-"});
    ASSERT_EQ(decoded.status, 0);
    ASSERT_EQ(decoded.output.size(), alaw.size() * 2);
    double energy = 0;
    for (size_t i = 0; i < alaw.size(); ++i) {
        const int16_t sample = int16_t(uint8_t(decoded.output[2 * i]) | uint8_t(decoded.output[2 * i + 1]) << 8);
        EXPECT_EQ(sample, alaw_sample(alaw[i])) << i;
        if (sample != alaw_sample(alaw[i]))
            break;
        energy += double(sample) * sample;
    }
    EXPECT_GT(std::sqrt(energy / double(alaw.size())), 300.0);
}

// Level of the decoded samples: their root mean square.
double level_of(const std::string& s16le)
{
    double energy = 0;
    const size_t n = s16le.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        const int16_t sample = int16_t(uint8_t(s16le[2 * i]) | uint8_t(s16le[2 * i + 1]) << 8);
        energy += double(sample) * sample;
    }
    return n ? std::sqrt(energy / double(n)) : 0;
}

struct law_case {
    const char* name;
    const char* settings;
    const char* rtsp_audio;  // the codec ffprobe reads in the RTSP stream; empty: not probed
};

// Whatever law the RTSP audio uses (rtsp_g711_mu), a call's audio is what its
// stream map announces: type 0x90, G.711 as GB28181 platforms read it, A-law.
// Decoded so by ffmpeg, it is the input's tone at its level (µ-law read as A-law
// would be about four times as loud, and distorted); the RTSP stream keeps its
// own law.
TEST_F(unit_agent, a_calls_audio_is_of_the_type_its_stream_map_announces)
{
    const std::vector<law_case> rows = {
        {"A-law", "g0_rtsp_g711_mu:0\n", ""},
        {"mu-law chosen, RTSP audio AAC", "g0_rtsp_g711_mu:1\n", ""},
        {"mu-law for the RTSP audio", "g0_rtsp_g711:1\ng0_rtsp_g711_mu:1\n", "pcm_mulaw"},
    };
    const double tone_level = mpp_audio_tone_amplitude / std::sqrt(2.0);
    for (const law_case& row : rows) {
        SCOPED_TRACE(row.name);
        platform_process platform;
        const std::string media_path = scratch_path("law.ps");
        ASSERT_TRUE(platform.start("ok", {"--call", media_path})) << platform.output();
        start_unit(row.settings);
        ps_contents ps;
        ASSERT_TRUE(wait_for_call(platform, media_path, ps)) << platform.output();
        if (row.rtsp_audio[0]) {
            std::string codecs;
            EXPECT_TRUE(wait_until(
                [&] {
                    codecs = run_command({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "10000000",
                                          "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                          "rtsp://127.0.0.1:554/0"})
                                 .output;
                    return codecs.find(row.rtsp_audio) != std::string::npos;
                },
                60000, 500))
                << codecs;
        }
        unit->stop(15000);
        platform.stop();

        ASSERT_EQ(ps.stream_types.count(0xC0), 1u);
        EXPECT_EQ(ps.stream_types.at(0xC0), 0x90);
        std::vector<uint8_t> audio;
        for (auto& p : ps.pes)
            if (p.stream_id == 0xC0)
                audio.insert(audio.end(), p.payload.begin(), p.payload.end());
        ASSERT_GE(audio.size(), 100u * 160);
        const std::string path = scratch_path("law.g711");
        ASSERT_TRUE(write_file(path, std::string(audio.begin(), audio.end())));
        command_result decoded = run_command(
            {"ffmpeg", "-v", "error", "-f", "alaw", "-ar", "8000", "-ac", "1", "-i", path, "-f", "s16le", "-"});
        ASSERT_EQ(decoded.status, 0);
        const double level = level_of(decoded.output);
        EXPECT_GT(level, 0.9 * tone_level);
        EXPECT_LT(level, 1.1 * tone_level);
    }
}

struct restart_case {
    const char* name;
    std::vector<std::string> options;  // of the platform that comes up in place of the last
    std::vector<std::string> expected; // the new platform's first REGISTERs: step and auth
};

// The platform goes away and another takes its place; each row's platform
// refuses the unit's old standing in its own way, and the unit registers with it
// again: a REGISTER without credentials after every refusal, then the answer to
// the new challenge. The rows run in order on one unit.
TEST_F(unit_agent, refusals_after_a_platform_restart_bring_the_unit_back)
{
    platform_process first;
    ASSERT_TRUE(first.start("ok", {"--auth", password})) << first.output();
    start_unit();
    ASSERT_TRUE(wait_until([] { return registered() == 1; }, 120000)) << first.output();
    first.stop();

    const std::vector<restart_case> rows = {
        // It forgot the unit: Keepalives get 403, and the unit registers at once.
        {"restarted, forgets nonces, refuses Keepalives",
         {"--auth", password, "--keepalive", "known"},
         {"auth:0", "ok:1"}},
        // Keepalives lost: the refresh with the old credentials gets 403.
        {"403, then a new challenge",
         {"--auth", password, "--nonce", "fixed", "--unknown-nonce", "403", "--keepalive", "drop"},
         {"auth:1", "auth:0", "ok:1"}},
        // The same fixed nonce again, which this run never issued: a 401 that
        // repeats the nonce the unit answered.
        {"401 with the nonce already answered",
         {"--auth", password, "--nonce", "fixed", "--keepalive", "drop"},
         {"auth:1", "auth:0", "ok:1"}},
    };
    for (const restart_case& row : rows) {
        SCOPED_TRACE(row.name);
        platform_process platform;
        ASSERT_TRUE(platform.start("ok", row.options)) << platform.output();
        ASSERT_TRUE(wait_until(
            [&] {
                for (auto& r : platform.seen("REGISTER"))
                    if (r.field["step"] == "ok")
                        return registered() == 1;
                return false;
            },
            120000))
            << platform.output();
        std::vector<std::string> got;
        for (auto& r : platform.seen("REGISTER")) {
            got.push_back(r.field["step"] + ":" + r.field["auth"]);
            if (got.size() == row.expected.size())
                break;
        }
        EXPECT_EQ(got, row.expected) << platform.output();
        platform.stop();
    }

    // A Keepalive refused with 403 (the last platform's unanswered ones come
    // again to this one, and are refused too): registered no more, and a REGISTER
    // follows at once (this platform never answers it).
    platform_process refusing;
    ASSERT_TRUE(refusing.start("drop", {"--keepalive", "403"})) << refusing.output();
    ASSERT_TRUE(wait_until([&] { return refusing.keepalives() >= 1; }, 60000)) << refusing.output();
    const auto refused = clock_type::now();
    ASSERT_TRUE(wait_until([&] { return !refusing.seen("REGISTER").empty(); }, 60000)) << refusing.output();
    EXPECT_LT(std::chrono::duration<double>(clock_type::now() - refused).count(), 4.0);
    EXPECT_EQ(refusing.seen("REGISTER").front().field.at("auth"), "0");
    EXPECT_TRUE(wait_until([] { return registered() == 0; }, 10000));
}

// A reboot asked for over the API unregisters first (the sandbox's reboot only
// notes the call: the unit runs on).
TEST_F(unit_agent, a_reboot_request_unregisters_first)
{
    platform_process platform;
    ASSERT_TRUE(platform.start("ok", {"--auth", password})) << platform.output();
    start_unit();
    ASSERT_TRUE(wait_until([] { return registered() == 1; }, 120000)) << platform.output();
    EXPECT_EQ(api("/reboot").substr(0, 7), "succeed");
    // The reboot (and its goodbye) follows once the reply has reached the client.
    const auto unregistered = [&] {
        for (auto& r : platform.seen("REGISTER"))
            if (r.field.at("expires") == "0")
                return true;
        return false;
    };
    EXPECT_TRUE(wait_until(unregistered, 30000)) << platform.output();
}

// A platform that answers with garbage, and a stranger on the LAN that calls the
// unit naming a media address of its own, stop no other output: the unit's UDP
// stream still decodes, and nothing is sent to the stranger's address.
TEST_F(unit_agent, a_misbehaving_platform_and_a_stranger_stop_no_other_output)
{
    platform_process platform;
    ASSERT_TRUE(platform.start("garbage")) << platform.output();
    ASSERT_EQ(run_in_lan({"ip", "addr", "add", "192.168.1.2/24", "dev", "lan0"}).status, 0);
    start_unit("g0_s0_multicast_enable:1\ng0_s0_multicast_ip:127.0.0.1\ng0_s0_multicast_port:21400\nrtp_multicast:0\n");
    ASSERT_TRUE(wait_until([&] { return !platform.seen("REGISTER").empty(); }, 120000)) << platform.output();

    // The stranger's INVITE from 192.168.1.2:5060 (the platform's port), its
    // offer naming 192.168.1.2:40000 where it listens.
    const std::string stranger =
        "import socket,sys\n"
        "m=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);m.bind(('192.168.1.2',40000));m.settimeout(3)\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(('192.168.1.2',5060));s.settimeout(5)\n"
        "sdp='v=0\\r\\no=x 0 0 IN IP4 192.168.1.2\\r\\ns=Play\\r\\nc=IN IP4 192.168.1.2\\r\\nt=0 0\\r\\n"
        "m=video 40000 RTP/AVP 96\\r\\na=rtpmap:96 PS/90000\\r\\n'\n"
        "u='sip:34020000001320000001@192.168.1.100:'+sys.argv[1]\n"
        "t=('INVITE '+u+' SIP/2.0\\r\\nVia: SIP/2.0/UDP 192.168.1.2:5060;branch=z9hG4bKx\\r\\n'"
        "'From: <sip:34020000002000000001@192.168.1.2>;tag=s\\r\\nTo: <'+u+'>\\r\\nCall-ID: stranger\\r\\n'"
        "'CSeq: 1 INVITE\\r\\nContent-Type: application/sdp\\r\\nContent-Length: %d\\r\\n\\r\\n%s'%(len(sdp),sdp))\n"
        "s.sendto(t.encode(),('192.168.1.100',int(sys.argv[1])))\n"
        "print('answer',s.recv(65536).decode('latin-1').split(' ')[1])\n"
        "try:\n m.recv(65536);print('media')\nexcept socket.timeout:\n print('no media')\n";
    const std::string device_port = platform.seen("REGISTER").front().field.at("port");
    command_result call = run_in_lan({"python3", "-c", stranger, device_port});
    EXPECT_NE(call.output.find("answer 403"), std::string::npos) << call.output;
    EXPECT_NE(call.output.find("no media"), std::string::npos) << call.output;

    auto probe = run_command({"ffprobe", "-v", "error", "-i", "udp://127.0.0.1:21400?timeout=30000000",
                              "-read_intervals", "%+#500", "-count_frames", "-show_entries",
                              "stream=codec_name,nb_read_frames", "-of", "csv=p=0"});
    int video = 0;
    const std::string& out = probe.output;
    sscanf(out.c_str() + std::min(out.find("h264,"), out.size()), "h264,%d", &video);
    EXPECT_GT(video, 10) << out;
    EXPECT_EQ(registered(), 0);
}

// New platform settings apply while the unit runs: the agent unregisters from
// the old platform and registers with the new one.
TEST_F(unit_agent, new_platform_settings_apply_without_a_reboot)
{
    platform_process old_platform, new_platform;
    ASSERT_TRUE(old_platform.start("ok")) << old_platform.output();
    ASSERT_TRUE(new_platform.start("ok", {}, 5070)) << new_platform.output();
    start_unit();
    ASSERT_TRUE(wait_until([] { return registered() == 1; }, 120000)) << old_platform.output();

    EXPECT_EQ(api("/set_output?input=0&output=0&gb28181_server_port=5070").substr(0, 7), "succeed");
    ASSERT_TRUE(wait_until([&] { return !new_platform.seen("REGISTER").empty(); }, 60000))
        << new_platform.output() << unit->output();
    bool unregistered = false;
    for (auto& r : old_platform.seen("REGISTER"))
        unregistered |= r.field.at("expires") == "0";
    EXPECT_TRUE(unregistered) << old_platform.output();
    EXPECT_TRUE(wait_until([] { return registered() == 1; }, 60000));
}

// The platform never answers the goodbye's REGISTER with expires 0 (a lost
// answer): the unit stops within the goodbye's bound, by the signal it got, and
// no REGISTER with expires above 0 follows the goodbye (a pipeline turn ended by
// the signal used to start a new agent that registered again).
TEST_F(unit_agent, a_stopped_unit_never_registers_again_on_its_way_out)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        platform_process platform;
        ASSERT_TRUE(platform.start("ok", {"--unregister", "drop"})) << platform.output();
        start_unit();
        ASSERT_TRUE(wait_until([] { return registered() == 1; }, 120000)) << platform.output();

        const auto stopping = clock_type::now();
        ASSERT_EQ(kill(unit->pid(), sig), 0);
        ASSERT_TRUE(wait_until([&] { return !unit->running(); }, 15000)) << unit->output();
        const double stop_seconds = std::chrono::duration<double>(clock_type::now() - stopping).count();
        EXPECT_EQ(unit->stop(), 128 + sig) << unit->output();
        EXPECT_LT(stop_seconds, 5.0);
        send_marker_to_platform();
        EXPECT_TRUE(platform.wait_for_output("callid=marker", 10000)) << platform.output();

        const auto registers = platform.seen("REGISTER");
        size_t goodbye = registers.size();
        for (size_t i = 0; i < registers.size(); ++i) {
            if (registers[i].field.at("expires") == "0" && goodbye == registers.size())
                goodbye = i;
            if (goodbye < i)
                EXPECT_EQ(registers[i].field.at("expires"), "0") << platform.output();
        }
        EXPECT_LT(goodbye, registers.size()) << platform.output();
        platform.stop();
    }
}

// gb28181_local_port is the port the agent binds and names in its Via and
// Contact: the platform's call reaches it there, and a new port applies as the
// other platform settings do, without a reboot.
TEST_F(unit_agent, the_agent_listens_on_the_configured_local_port)
{
    platform_process platform;
    const std::string media_path = scratch_path("port.ps");
    ASSERT_TRUE(platform.start("ok", {"--call", media_path})) << platform.output();
    start_unit("g0_gb28181_local_port:5072\n");
    auto registered_from = [&](const std::string& port) {
        for (auto& r : platform.seen("REGISTER"))
            if (r.field.at("expires") != "0" && r.field.at("port") == port &&
                r.field.at("contact").find(":" + port + ">") != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(wait_until([&] { return registered_from("5072"); }, 120000)) << platform.output();
    // The platform calls the port its REGISTER came from.
    EXPECT_TRUE(platform.wait_for_output("media ssrc=", 60000)) << platform.output();

    EXPECT_EQ(api("/set_output?input=0&output=0&gb28181_local_port=5074").substr(0, 7), "succeed");
    EXPECT_TRUE(wait_until([&] { return registered_from("5074"); }, 60000)) << platform.output() << unit->output();
    EXPECT_TRUE(wait_until([] { return registered() == 1; }, 60000));
}

} // namespace
