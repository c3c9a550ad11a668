// libsurvsip through its C API against sipp playing the GB28181 platform on the
// sandbox's LAN side: registration with a digest challenge, refreshes and
// Keepalives, the platform's queries, and calls whose program stream ffprobe
// reads, over UDP and over TCP.
#include "gbagent/survsip.h"
#include "ps_reader.h"
#include "tests/support/unit_process.h"
#include "tests/writers/media_frames.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <regex>
#include <thread>

namespace {

using namespace unit_support;
using clock_type = std::chrono::steady_clock;

constexpr const char* server_ip = "192.168.1.1";
constexpr const char* unit_ip = "192.168.1.100";
constexpr const char* server_id = "34020000002000000001";
constexpr const char* device_id = "34020000001320000001";
constexpr const char* password = "tulip-gb";

std::string scenario(const char* name)
{
    return source_dir() + "/tests/gbagent/sipp/" + name;
}

struct sip_message {
    bool received = false;  // by sipp
    std::string text;
};

// The messages of a sipp message trace, in order.
std::vector<sip_message> read_trace(const std::string& path)
{
    std::vector<sip_message> out;
    const std::string text = read_file(path);
    const std::string rule = "-----------------------------------------------";
    size_t at = text.find(rule);
    while (at != std::string::npos) {
        size_t next = text.find(rule, at + rule.size());
        std::string block = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
        size_t start = block.find("\n\n");
        if (start != std::string::npos) {
            sip_message m;
            m.received = block.find("message received") != std::string::npos;
            m.text = block.substr(start + 2);
            out.push_back(m);
        }
        at = next;
    }
    return out;
}

std::string header(const std::string& message, const std::string& name)
{
    std::smatch m;
    std::regex line("(^|\n)" + name + ":[ ]*([^\r\n]*)", std::regex::icase);
    return std::regex_search(message, m, line) ? m[2].str() : std::string();
}

bool starts(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<sip_message> received(const std::string& path, const std::string& prefix)
{
    std::vector<sip_message> out;
    for (auto& m : read_trace(path))
        if (m.received && starts(m.text, prefix))
            out.push_back(m);
    return out;
}

template <typename F>
bool wait_until(F condition, int timeout_ms = 60000)
{
    const auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (clock_type::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// sipp as the platform's registrar on 192.168.1.1:5060, and one agent
// registered with it.
class platform_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(registrar.start(lan_argv({"sipp", "-sf", scenario("platform.xml"), "-i", server_ip, "-p", "5060",
                                              "-nostdin", "-trace_msg", "-message_file", trace})));
        ASSERT_TRUE(wait_until([this] { return !read_file(trace).empty() || access(trace.c_str(), F_OK) == 0; }));
    }
    void TearDown() override
    {
        if (handle > 0) {
            GB28181_stop(handle);
            GB28181_delete(handle);
        }
        registrar.stop();
    }
    void start_agent(int register_seconds, int keepalive_seconds)
    {
        handle = GB28181_new();
        ASSERT_GT(handle, 0);
        ASSERT_EQ(GB28181_setVideoCodecid(handle, "0"), 0);
        ASSERT_EQ(GB28181_start(handle, server_ip, "5060", server_id, device_id, password, 96, 0), 0);
        EXPECT_EQ(GB28181_registertime(handle, register_seconds), register_seconds);
        EXPECT_EQ(GB28181_heartbeattime(handle, keepalive_seconds), keepalive_seconds);
    }
    // Registered once a Keepalive reached the platform; the device's SIP port is
    // the one its REGISTER came from.
    void wait_registered()
    {
        ASSERT_TRUE(wait_until([this] { return !received(trace, "MESSAGE ").empty(); })) << read_file(trace);
        std::smatch m;
        const std::string via = header(received(trace, "REGISTER ").front().text, "Via");
        ASSERT_TRUE(std::regex_search(via, m, std::regex("192\\.168\\.1\\.100:([0-9]+)")));
        device_port = m[1].str();
    }
    // The device takes requests only from where it registers (192.168.1.1:5060):
    // the sipp that sends the platform's requests takes the registrar's place.
    void stop_registrar()
    {
        registrar.stop();
    }
    // One request of the platform through sipp; the trace of that exchange,
    // with what the device sent to the platform within a second after its answer.
    std::vector<sip_message> platform_request(const std::string& method, const std::string& body,
                                              const char* from_ip = server_ip, const char* from_port = "5060")
    {
        const std::string path = "/tmp/request_" + std::to_string(++requests) + ".log";
        command_result r = run_in_lan({"sipp", std::string(unit_ip) + ":" + device_port, "-sf",
                                       scenario(method == "MESSAGE" ? "message.xml" : "options.xml"), "-i", from_ip, "-p",
                                       from_port, "-m", "1", "-nostdin", "-timeout", "20s", "-key", "device", device_id,
                                       "-key", "platform", server_id, "-key", "body", body, "-trace_msg",
                                       "-message_file", path});
        // sipp counts a request left unanswered as a failed call: the trace says
        // what happened. The device's own requests to the platform's port may come
        // before sipp's request.
        std::vector<sip_message> exchange = read_trace(path);
        EXPECT_TRUE(std::any_of(exchange.begin(), exchange.end(), [](const sip_message& m) { return !m.received; }))
            << r.output;
        return exchange;
    }

    std::string trace = "/tmp/platform_messages.log";
    background_process registrar;
    int handle = -1;
    std::string device_port;
    int requests = 0;
};

int answer_status(const std::vector<sip_message>& exchange)
{
    for (auto& m : exchange)
        if (m.received && starts(m.text, "SIP/2.0 "))
            return std::atoi(m.text.c_str() + 8);
    return 0;
}

TEST_F(platform_fixture, registers_with_digest_refreshes_and_keeps_alive)
{
    EXPECT_EQ(GB28181_getstate(-1), -1);
    char version[32] = {};
    EXPECT_EQ(GB28181_version(version), 0);
    EXPECT_STREQ(version, "v:1.0");
    start_agent(2, 1);
    EXPECT_EQ(handle, 1);  // the first agent of the process
    // Registered once the platform accepted the credentials, not before.
    ASSERT_TRUE(wait_until([this] { return GB28181_getstate(handle) == 1; })) << read_file(trace);
    ASSERT_TRUE(wait_until([this] {
        return received(trace, "MESSAGE ").size() >= 4 && received(trace, "REGISTER ").size() >= 5;
    })) << read_file(trace);
    EXPECT_EQ(GB28181_getstate(handle), 1);
    EXPECT_EQ(GB28181_pushvideo(handle, "\0\0\0\1\x41", 5, 0, 0), 0);  // no call: nothing to send
    ASSERT_EQ(GB28181_stop(handle), 0);
    EXPECT_EQ(GB28181_getstate(handle), 0);
    ASSERT_TRUE(wait_until([this] {
        auto all = received(trace, "REGISTER ");
        return header(all.back().text, "Expires") == "0";
    }));
    // The un-REGISTER was answered before the stop returned; a second stop has
    // nothing left to end.
    EXPECT_EQ(GB28181_stop(handle), 0);
    EXPECT_EQ(GB28181_delete(handle), 0);
    EXPECT_EQ(GB28181_delete(handle), -1);
    EXPECT_EQ(GB28181_getstate(handle), -1);
    EXPECT_EQ(GB28181_stop(handle), -1);
    handle = -1;

    // One registration: one Call-ID, rising CSeq; the first REGISTER carries no
    // credentials and asks for 300 s, the refreshes twice the interval. A
    // REGISTER that UDP carried again (its answer was slow) keeps its CSeq and is
    // the same transaction: only new CSeqs count.
    std::vector<sip_message> registers;
    int last_cseq = 0;
    std::string call_id;
    for (auto& r : received(trace, "REGISTER ")) {
        const int cseq = std::atoi(header(r.text, "CSeq").c_str());
        if (!registers.empty() && cseq == last_cseq) {
            EXPECT_EQ(r.text, registers.back().text);
            continue;
        }
        EXPECT_GT(cseq, last_cseq);
        last_cseq = cseq;
        if (call_id.empty())
            call_id = header(r.text, "Call-ID");
        EXPECT_EQ(header(r.text, "Call-ID"), call_id);
        EXPECT_EQ(header(r.text, "User-Agent"), "Dodedove");
        registers.push_back(r);
    }
    EXPECT_TRUE(header(registers[0].text, "Authorization").empty());
    EXPECT_EQ(header(registers[0].text, "Expires"), "300");
    // One un-REGISTER, the last; every REGISTER before it registers.
    for (size_t i = 0; i + 1 < registers.size(); ++i)
        EXPECT_NE(header(registers[i].text, "Expires"), "0") << i;
    EXPECT_EQ(header(registers[registers.size() - 2].text, "Expires"), "4");
    EXPECT_NE(header(registers.back().text, "Authorization").find("username=\"34020000001320000001\""),
              std::string::npos);
    // sipp checked the credentials: Keepalives flow only after its 200.
    auto keepalives = received(trace, "MESSAGE ");
    for (size_t i = 0; i < keepalives.size(); ++i) {
        const std::string& k = keepalives[i].text;
        EXPECT_EQ(k.substr(0, k.find('\r')), "MESSAGE sip:34020000002000000001@192.168.1.1:5060 SIP/2.0");
        EXPECT_NE(k.find("<CmdType>Keepalive</CmdType><SN>" + std::to_string(i + 1) + "</SN><DeviceID>" +
                         device_id + "</DeviceID>"),
                  std::string::npos)
            << k;
    }
    // The password is in no log.
    for (const std::string& path : {"/sdcard/libsip." + shell_output("date +%Y-%m-%d | tr -d '\\n'") + ".log"}) {
        const std::string log = read_file(path);
        EXPECT_NE(log.find("logon proxy_ip:192.168.1.1"), std::string::npos) << path;
        EXPECT_EQ(log.find(password), std::string::npos);
    }
    EXPECT_EQ(GB28181_new(), 2);  // handles are never reused
    EXPECT_EQ(GB28181_delete(2), 0);
}

TEST_F(platform_fixture, answers_the_platforms_requests)
{
    start_agent(30, 30);
    wait_registered();
    ASSERT_FALSE(device_port.empty());
    stop_registrar();
    std::vector<sip_message> replies;
    auto query = [&](const std::string& body) {
        auto exchange = platform_request("MESSAGE", body);
        for (auto& m : exchange)
            if (m.received && starts(m.text, "MESSAGE "))
                replies.push_back(m);
        return answer_status(exchange);
    };

    EXPECT_EQ(query("<?xml version=\"1.0\"?><Query><CmdType>Catalog</CmdType><SN>17</SN><DeviceID>" +
                    std::string(device_id) + "</DeviceID></Query>"),
              200);
    EXPECT_EQ(query("<Query><CmdType>DeviceInfo</CmdType><SN>18</SN></Query>"), 200);
    bool catalog = false, device_info = false;
    for (auto& m : replies) {
        catalog |= m.text.find("<CmdType>Catalog</CmdType><SN>17</SN><DeviceID>34020000001320000001</DeviceID>"
                               "<SumNum>1</SumNum>") != std::string::npos;
        device_info |= m.text.find("<CmdType>DeviceInfo</CmdType><SN>18</SN>") != std::string::npos;
    }
    EXPECT_TRUE(catalog);
    EXPECT_TRUE(device_info);

    auto options = platform_request("OPTIONS", "");
    EXPECT_EQ(answer_status(options), 200);
    // The answer (the device's own Keepalives may reach this sipp too).
    for (auto& m : options) {
        if (m.received && starts(m.text, "SIP/2.0 ")) {
            EXPECT_EQ(header(m.text, "Allow"),
                      "INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO");
        }
    }
    EXPECT_EQ(answer_status(platform_request("MESSAGE", "<Query><CmdType>Keepalive</CmdType><SN>3</SN></Query>")), 0);
    EXPECT_EQ(answer_status(platform_request("MESSAGE", "<Query><CmdType>Catalog</CmdType><SN>x</SN></Query>")), 400);

    // Another port of the platform's address, or another address of the LAN, is
    // not the platform.
    EXPECT_EQ(answer_status(platform_request("OPTIONS", "", server_ip, "5070")), 403);
    ASSERT_EQ(run_in_lan({"ip", "addr", "add", "192.168.1.2/24", "dev", "lan0"}).status, 0);
    EXPECT_EQ(answer_status(platform_request("OPTIONS", "", "192.168.1.2")), 403);
}

// A media receiver in the unit's own network namespace, where the platform's
// offer sends the stream.
struct media_receiver {
    explicit media_receiver(bool tcp)
    {
        fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, unit_ip, &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t size = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
        port = ntohs(a.sin_port);
        if (tcp)
            listen(fd, 1);
        this->tcp = tcp;
    }
    ~media_receiver()
    {
        if (conn >= 0)
            close(conn);
        close(fd);
    }
    // Takes whatever arrived, without waiting.
    void drain()
    {
        pollfd p{tcp ? conn : fd, POLLIN, 0};
        if (tcp && conn < 0) {
            pollfd l{fd, POLLIN, 0};
            if (poll(&l, 1, 0) == 1)
                conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            return;
        }
        uint8_t buffer[65536];
        while (poll(&p, 1, 0) == 1) {
            ssize_t n = recv(p.fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            if (!tcp) {
                rtp.add(buffer, size_t(n));
                continue;
            }
            framed.insert(framed.end(), buffer, buffer + n);
            while (framed.size() >= 2 && framed.size() >= 2u + (framed[0] << 8 | framed[1])) {
                const size_t length = size_t(framed[0] << 8 | framed[1]);
                rtp.add(framed.data() + 2, length);
                framed.erase(framed.begin(), framed.begin() + long(2 + length));
            }
        }
    }
    int fd = -1, conn = -1, port = 0;
    bool tcp = false;
    std::vector<uint8_t> framed;
    rtp_stream rtp;
};

void check_stream(const rtp_stream& rtp)
{
    ASSERT_GT(rtp.sequence.size(), 20u);
    EXPECT_EQ(rtp.bad_headers, 0);
    EXPECT_EQ(rtp.sequence.front(), 0);
    for (size_t i = 1; i < rtp.sequence.size(); ++i)
        ASSERT_EQ(uint16_t(rtp.sequence[i - 1] + 1), rtp.sequence[i]) << i;
    for (uint32_t s : rtp.ssrc)
        EXPECT_EQ(s, rtp.ssrc.front());

    const std::string path = write_temp_file(rtp.payload, ".ps");
    command_result probe = run_command({"ffprobe", "-v", "error", "-f", "mpeg", "-show_entries",
                                        "stream=codec_name,width,height", "-of", "compact", path});
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=h264|width=160|height=96"), std::string::npos) << probe.output;

    ps_contents ps = read_program_stream(rtp.payload);
    EXPECT_EQ(ps.errors, 0);
    int audio = 0;
    int64_t last_video_pts = -1;
    for (auto& pes : ps.pes) {
        if (pes.stream_id == 0xE0)
            last_video_pts = pes.pts;
        if (pes.stream_id != 0xC0)
            continue;
        ++audio;
        EXPECT_EQ(pes.payload.size(), 160u);
        EXPECT_EQ(pes.payload.front(), 0xD5);
        // Audio stamps share the 90 kHz clock of the video: within a second of it.
        if (last_video_pts >= 0) {
            EXPECT_LT(std::llabs(pes.pts - last_video_pts), 90000) << pes.pts << " " << last_video_pts;
        }
    }
    EXPECT_GT(audio, 10);
    EXPECT_GT(ps.system_headers, 0);
}

// One call of the platform: the channel it calls, how its media goes, and the y=
// line of its offer (empty: none).
struct offered_call {
    std::string channel = device_id;
    bool tcp = false;
    std::string y_line = "y=0100000001";
};

// What became of one call: the device's 200 and BYE, and the media received.
struct placed_call {
    std::string answer, bye;
    std::unique_ptr<media_receiver> receiver;
};

class call_fixture : public platform_fixture {
protected:
    // An agent registered with the platform, which then makes way for the
    // platform's calls.
    void ready_agent()
    {
        start_agent(30, 30);
        wait_registered();
        video = encode_video("libx264", 50, 10, 160, 96);
        ASSERT_FALSE(video.frames.empty());
        stop_registrar();
    }
    // The platform's calls, all in one sipp that places them at once, each held
    // for hold_ms and ended by the platform with BYE, or, with device_hangs_up,
    // the one call ended by the device stopping in the middle of it (as a group
    // restart or a disabled agent does). Frames are pushed the whole time.
    std::vector<placed_call> place_calls(const std::vector<offered_call>& offers, int hold_ms,
                                         bool device_hangs_up = false)
    {
        std::vector<placed_call> calls(offers.size());
        std::string injection = "SEQUENTIAL\n";
        for (size_t i = 0; i < offers.size(); ++i) {
            calls[i].receiver = std::make_unique<media_receiver>(offers[i].tcp);
            injection += offers[i].channel + ";" + std::to_string(calls[i].receiver->port) + ";" +
                         (offers[i].tcp ? "TCP/RTP/AVP;a=setup:passive;" : "RTP/AVP;a=sendrecv;") +
                         offers[i].y_line + "\n";
        }
        const std::string calls_path = "/tmp/calls_" + std::to_string(++placed) + ".csv";
        EXPECT_TRUE(write_file(calls_path, injection));
        const std::string path = "/tmp/call_" + std::to_string(placed) + ".log";
        background_process platform_call;
        const media_receiver& first = *calls.front().receiver;
        EXPECT_TRUE(platform_call.start(lan_argv(
            {"sipp", std::string(unit_ip) + ":" + device_port, "-sf",
             scenario(device_hangs_up ? "invite_device_bye.xml" : "invite.xml"), "-i", server_ip, "-p", "5060", "-m",
             std::to_string(offers.size()), "-l", std::to_string(offers.size()), "-d", std::to_string(hold_ms),
             "-nostdin", "-timeout", "30s", "-inf", calls_path, "-key", "device", device_id, "-key", "platform",
             server_id, "-key", "recv_ip", unit_ip, "-key", "recv_port", std::to_string(first.port), "-key", "proto",
             first.tcp ? "TCP/RTP/AVP" : "RTP/AVP", "-key", "setup", first.tcp ? "a=setup:passive" : "a=sendrecv",
             "-trace_msg", "-message_file", path})));
        const std::vector<uint8_t> block(160, 0xD5);
        size_t next = 0;
        int status = -1;
        const auto end = clock_type::now() + std::chrono::seconds(60);
        bool stopped = false;
        while ((status = platform_call.wait_exit(0)) == -1 && clock_type::now() < end) {
            if (device_hangs_up && !stopped && first.rtp.sequence.size() > 100) {
                // The stream flows: the device goes away in the middle of the call.
                EXPECT_EQ(GB28181_stop(handle), 0);
                stopped = true;
                continue;
            }
            const encoded_frame& frame = video.frames[next++ % video.frames.size()];
            GB28181_pushvideo(handle, reinterpret_cast<const char*>(frame.data.data()), int(frame.data.size()), 0, 0);
            GB28181_pushaudio(handle, reinterpret_cast<const char*>(block.data()), 160, 0, 0);
            GB28181_pushaudio(handle, reinterpret_cast<const char*>(block.data()), 160, 0, 0);
            for (auto& c : calls)
                c.receiver->drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        for (auto& c : calls)
            c.receiver->drain();
        EXPECT_EQ(status, 0) << platform_call.output() << read_file(path);

        // Each call's 200 and BYE, told apart by the channel they name.
        for (auto& m : read_trace(path)) {
            if (!m.received)
                continue;
            for (size_t i = 0; i < offers.size(); ++i) {
                const std::string channel = offers.size() == 1 ? "" : "sip:" + offers[i].channel + "@";
                if (starts(m.text, "SIP/2.0 200") && header(m.text, "CSeq") == "1 INVITE" &&
                    header(m.text, "To").find(channel) != std::string::npos)
                    calls[i].answer = m.text;
                if (starts(m.text, "BYE ") && header(m.text, "From").find(channel) != std::string::npos)
                    calls[i].bye = m.text;
            }
        }
        return calls;
    }
    // One call, its answer and its stream checked.
    void call(bool tcp, bool device_hangs_up = false)
    {
        ready_agent();
        offered_call offer;
        offer.tcp = tcp;
        std::vector<placed_call> calls = place_calls({offer}, 3000, device_hangs_up);
        ASSERT_EQ(calls.size(), 1u);
        const std::string& answer = calls[0].answer;
        const std::string& bye = calls[0].bye;
        media_receiver& receiver = *calls[0].receiver;

        // The 200's answer: payload type 96 from our port, over UDP, or over TCP
        // from our end of the connection, which we open (RFC 4571, RFC 4145); the
        // origin names the device.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(answer, m,
                                      std::regex(tcp ? "m=video ([0-9]+) TCP/RTP/AVP 96\r?\n"
                                                     : "m=video ([0-9]+) RTP/AVP 96\r?\n")))
            << answer;
        EXPECT_NE(m[1].str(), "0");
        if (tcp) {
            EXPECT_NE(answer.find("a=setup:active\r\na=connection:new\r\n"), std::string::npos) << answer;
            sockaddr_in peer{};
            socklen_t size = sizeof peer;
            ASSERT_EQ(getpeername(receiver.conn, reinterpret_cast<sockaddr*>(&peer), &size), 0);
            EXPECT_EQ(m[1].str(), std::to_string(ntohs(peer.sin_port)));
        }
        EXPECT_NE(answer.find("\no=" + std::string(device_id) + " "), std::string::npos) << answer;
        EXPECT_NE(answer.find("a=rtpmap:96 PS/90000"), std::string::npos);
        check_stream(receiver.rtp);
        if (device_hangs_up) {
            // The BYE came from the port the device registered from, inside the call.
            ASSERT_FALSE(bye.empty());
            EXPECT_NE(header(bye, "Via").find(std::string(unit_ip) + ":" + device_port + ";"), std::string::npos)
                << bye;
            EXPECT_EQ(header(bye, "Call-ID"), header(answer, "Call-ID"));
            const std::regex tag(";tag=([^;>]+)");
            std::smatch ours, theirs;
            const std::string from = header(bye, "From"), to = header(answer, "To");
            ASSERT_TRUE(std::regex_search(from, ours, tag)) << bye;
            ASSERT_TRUE(std::regex_search(to, theirs, tag)) << answer;
            EXPECT_EQ(ours[1].str(), theirs[1].str());
            return;
        }

        // After the BYE nothing more is sent.
        const size_t before = receiver.rtp.sequence.size();
        for (int i = 0; i < 10; ++i) {
            const encoded_frame& frame = video.frames[size_t(i)];
            EXPECT_EQ(GB28181_pushvideo(handle, reinterpret_cast<const char*>(frame.data.data()),
                                        int(frame.data.size()), 0, 0),
                      0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        receiver.drain();
        EXPECT_EQ(receiver.rtp.sequence.size(), before);
    }

    encoded_stream video;
    int placed = 0;
};

TEST_F(call_fixture, udp_call_streams_program_stream_until_bye)
{
    call(false);
}

TEST_F(call_fixture, tcp_call_connects_to_the_platform)
{
    call(true);
}

TEST_F(call_fixture, a_device_that_stops_mid_call_says_bye_first)
{
    call(false, true);
}

// The SSRCs of a call's RTP packets, all one; 0 when there are none or they differ.
uint32_t ssrc_of(const rtp_stream& rtp)
{
    if (rtp.ssrc.empty())
        return 0;
    for (uint32_t s : rtp.ssrc)
        if (s != rtp.ssrc.front())
            return 0;
    return rtp.ssrc.front();
}

// The answer's y= line, empty when it has none.
std::string y_line_of(const std::string& answer)
{
    std::smatch m;
    return std::regex_search(answer, m, std::regex("\ny=([^\r\n]*)")) ? m[1].str() : std::string();
}

struct ssrc_row {
    const char* name;
    bool tcp;
    const char* y_line;  // of the offer
    const char* named;   // what the answer's y= repeats and the RTP carries; null: none, the clock's SSRC
};

// The platform tells streams apart by the SSRC it offered: a call whose offer has
// a y= line streams in that SSRC and answers with the same line; an offer
// without one, or with one that is no SSRC, gets the SSRC made from the clock and
// an answer without y=, and its call streams all the same. Over UDP and TCP.
TEST_F(call_fixture, a_call_streams_in_the_ssrc_its_offer_names)
{
    ready_agent();
    const ssrc_row rows[] = {
        {"UDP, y= offered", false, "y=0100000001", "0100000001"},
        {"TCP, y= offered", true, "y=1100000002", "1100000002"},
        {"UDP, the largest SSRC", false, "y=4294967295", "4294967295"},
        {"UDP, no y=", false, "", nullptr},
        {"TCP, no y=", true, "", nullptr},
        {"UDP, above 32 bits", false, "y=4294967296", nullptr},
        {"TCP, not a number", true, "y=12ab", nullptr},
        {"UDP, hostile", false, "y=%s%n%99999999d", nullptr},
    };
    for (const ssrc_row& row : rows) {
        SCOPED_TRACE(row.name);
        offered_call offer;
        offer.tcp = row.tcp;
        offer.y_line = row.y_line;
        const uint32_t before = uint32_t(std::time(nullptr));
        std::vector<placed_call> calls = place_calls({offer}, 1500);
        const uint32_t after = uint32_t(std::time(nullptr));
        ASSERT_EQ(calls.size(), 1u);
        const placed_call& c = calls[0];
        ASSERT_FALSE(c.answer.empty());
        EXPECT_NE(c.answer.find(row.tcp ? " TCP/RTP/AVP 96\r\n" : " RTP/AVP 96\r\n"), std::string::npos) << c.answer;
        EXPECT_NE(c.answer.find("a=setup:active\r\n"), std::string::npos) << c.answer;
        EXPECT_EQ(y_line_of(c.answer), row.named ? row.named : "") << c.answer;
        ASSERT_GT(c.receiver->rtp.sequence.size(), 20u);
        const uint32_t ssrc = ssrc_of(c.receiver->rtp);
        if (row.named) {
            EXPECT_EQ(ssrc, uint32_t(std::stoull(row.named)));
        } else {
            EXPECT_GE(ssrc, before);
            EXPECT_LE(ssrc, after);
        }
        EXPECT_EQ(read_program_stream(c.receiver->rtp.payload).errors, 0);
    }
}

// Two calls of the platform, one over UDP and then one over TCP, each in the
// SSRC its own offer named; each BYE ends its own call, and after both nothing
// more is sent. (The device has one channel, its own id: a call for another id
// is refused, and calls for the channel take its one session in turn.)
TEST_F(call_fixture, two_calls_each_stream_in_their_own_ssrc)
{
    ready_agent();
    offered_call udp, tcp;
    udp.y_line = "y=0100000011";
    tcp.tcp = true;
    tcp.y_line = "y=0100000012";
    std::vector<placed_call> calls = place_calls({udp}, 3000);
    std::vector<placed_call> second = place_calls({tcp}, 3000);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    calls.push_back(std::move(second[0]));
    EXPECT_EQ(y_line_of(calls[0].answer), "0100000011") << calls[0].answer;
    EXPECT_EQ(y_line_of(calls[1].answer), "0100000012") << calls[1].answer;
    for (auto& c : calls)
        ASSERT_GT(c.receiver->rtp.sequence.size(), 20u);
    EXPECT_EQ(ssrc_of(calls[0].receiver->rtp), 100000011u);
    EXPECT_EQ(ssrc_of(calls[1].receiver->rtp), 100000012u);

    const size_t before[] = {calls[0].receiver->rtp.sequence.size(), calls[1].receiver->rtp.sequence.size()};
    for (int i = 0; i < 10; ++i) {
        const encoded_frame& frame = video.frames[size_t(i)];
        GB28181_pushvideo(handle, reinterpret_cast<const char*>(frame.data.data()), int(frame.data.size()), 0, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (size_t i = 0; i < calls.size(); ++i) {
        calls[i].receiver->drain();
        EXPECT_EQ(calls[i].receiver->rtp.sequence.size(), before[i]) << i;
    }
}

} // namespace
