// The SIP signalling of one agent against a platform played by the test on
// loopback: requests in, answers and reply MESSAGEs out, calls opened and closed,
// requests from other addresses refused, and bad input survived.
#include "gbagent/manager.h"
#include "gbagent/manscdp.h"
#include "gbagent/registration_timing.h"
#include "gbagent/sdp_offer.h"
#include "gbagent/sip_digest.h"
#include "agent_fixture.h"

#include <gtest/gtest.h>

#include <osipparser2/osip_parser.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <thread>

namespace {

using namespace agent_test;

TEST_F(agent_fixture, out_of_dialog_requests)
{
    struct {
        const char* name;
        std::string method, body;
        int status;
    } cases[] = {
        {"keepalive query gets no answer", "MESSAGE", "<Query><CmdType>Keepalive</CmdType><SN>1</SN></Query>", 0},
        {"a MESSAGE without body", "MESSAGE", "", 0},
        {"SN must be a number", "MESSAGE", "<Query><CmdType>Catalog</CmdType><SN>1 or 1</SN></Query>", 400},
        {"SN must be there", "MESSAGE", "<Query><CmdType>DeviceInfo</CmdType></Query>", 400},
        {"NOTIFY", "NOTIFY", "", 200},
        {"INFO", "INFO", "", 200},
        {"REGISTER is not ours to answer", "REGISTER", "", 0},
        {"an unknown method", "PUBLISH", "", 0},
    };
    for (auto& c : cases) {
        std::vector<std::string> others;
        EXPECT_EQ(exchange(request(c.method, c.body), &others), c.status) << c.name;
        EXPECT_TRUE(others.empty()) << c.name << ": " << others.front();
    }
}

TEST_F(agent_fixture, options_carry_the_allow_list)
{
    platform_socket.send_to(request("OPTIONS"), device_port);
    std::string got;
    ASSERT_TRUE(next_message(got));
    EXPECT_EQ(status_of(got), 200);
    EXPECT_EQ(header(got, "Allow"), "INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO");
    EXPECT_EQ(header(got, "User-Agent"), "Dodedove");
}

TEST_F(agent_fixture, queries_get_200_then_the_reply_message)
{
    const std::string query =
        "<?xml version=\"1.0\"?><Query><CmdType>Catalog</CmdType><SN>17</SN><DeviceID>D</DeviceID></Query>";
    std::vector<std::string> replies;
    EXPECT_EQ(exchange(request("MESSAGE", query, "", "CHAN7", "PLAT9"), &replies), 200);
    ASSERT_EQ(replies.size(), 1u);
    const std::string port = std::to_string(platform_socket.port());
    EXPECT_EQ(replies[0].substr(0, replies[0].find("\r\n")), "MESSAGE sip:PLAT9@127.0.0.1:" + port + " SIP/2.0");
    EXPECT_EQ(body_of(replies[0]), format_text(GB28181_Catalog, "17", "CHAN7", "CHAN7", "CHAN7", "CHAN7"));
    EXPECT_EQ(header(replies[0], "Content-Type"), "Application/MANSCDP+xml");
    EXPECT_NE(header(replies[0], "From").find(std::string("sip:") + device + "@127.0.0.1:" + port), std::string::npos);

    replies.clear();
    const std::string both = "<CmdType>DeviceInfo</CmdType><CmdType>Catalog</CmdType><SN>4294967295</SN>";
    EXPECT_EQ(exchange(request("MESSAGE", both), &replies), 200);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(body_of(replies[0]), format_text(GB28181_Catalog, "4294967295", device, device, device, device));
    EXPECT_EQ(body_of(replies[1]), format_text(GB28181_DeviceInfo, "4294967295", device));

    // A long device id needs no fixed buffer.
    replies.clear();
    const std::string long_id(3000, '7');
    EXPECT_EQ(exchange(request("MESSAGE", "<CmdType>Catalog</CmdType><SN>2</SN>", "", long_id), &replies), 200);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(body_of(replies[0]), format_text(GB28181_Catalog, "2", long_id.c_str(), long_id.c_str(),
                                               long_id.c_str(), long_id.c_str()));
}

// Only the platform's own address and port are the platform: another address,
// and another port of the platform's address, get 403 and open no call.
TEST_F(agent_fixture, requests_from_other_addresses_are_refused)
{
    for (const char* address : {"127.0.0.2", "127.0.0.1"}) {
        udp_peer stranger(address);
        for (std::string method : {"OPTIONS", "MESSAGE", "INVITE", "INFO", "BYE"}) {
            std::string text = request(method, method == "MESSAGE" ? "<CmdType>Catalog</CmdType><SN>1</SN>" : "");
            text = std::regex_replace(text,
                                      std::regex("127\\.0\\.0\\.1:" + std::to_string(platform_socket.port())),
                                      std::string(address) + ":" + std::to_string(stranger.port()));
            stranger.send_to(text, device_port);
            std::string got;
            ASSERT_TRUE(stranger.receive(got, 5000)) << address << " " << method;
            EXPECT_EQ(status_of(got), 403) << address << " " << method;
        }
    }
    EXPECT_EQ(agent.media().size(), 0u);
    // Nothing reached the platform on their behalf.
    EXPECT_EQ(exchange(request("INFO")), 200);
}


struct ssrc_case {
    const char* y_lines;
    const char* named;  // the SSRC's digits; null: none named
    uint32_t ssrc;
};

// The y= line names the call's SSRC when it is a decimal number of one to ten
// digits, at most 4294967295; anything else names none, and the rest of the
// offer is read all the same.
TEST(sdp_offer, the_y_line_names_the_ssrc)
{
    const ssrc_case cases[] = {
        {"y=0100000001\r\n", "0100000001", 100000001u},
        {"y=1100000002\r\n", "1100000002", 1100000002u},
        {"y=4294967295\r\n", "4294967295", 4294967295u},
        {"y=0\r\n", "0", 0},
        {"y=0100000001\r\ny=0100000002\r\n", "0100000001", 100000001u},
        {"y=0100000003\n", "0100000003", 100000003u},
        {"", nullptr, 0},
        {"y=4294967296\r\n", nullptr, 0},
        {"y=01000000011\r\n", nullptr, 0},
        {"y=99999999999999999999999999\r\n", nullptr, 0},
        {"y=\r\n", nullptr, 0},
        {"y=-1\r\n", nullptr, 0},
        {"y=+1\r\n", nullptr, 0},
        {"y= 1\r\n", nullptr, 0},
        {"y=1 \r\n", nullptr, 0},
        {"y=0x10\r\n", nullptr, 0},
        {"y=%s%n%s\r\n", nullptr, 0},
        {"y=12ab\r\ny=0100000001\r\n", nullptr, 0},
    };
    for (const ssrc_case& c : cases) {
        SCOPED_TRACE(c.y_lines);
        sip_session record;
        ASSERT_TRUE(read_sdp_offer(offer(4000, "", c.y_lines), record));
        EXPECT_EQ(record.remote_video_port, 4000);
        EXPECT_EQ(record.remote_ip, 0x7F000001u);
        EXPECT_EQ(record.ssrc_text, c.named ? c.named : "");
        if (c.named) {
            EXPECT_EQ(record.ssrc, c.ssrc);
        }
    }
}

// The session's RTP carries the offered SSRC, or one made from the clock; the
// answer repeats the offer's y= line, and has none when the offer named none.
TEST_F(agent_fixture, the_answer_and_the_stream_carry_the_offered_ssrc)
{
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "offered" : "none offered");
        udp_peer media;
        sip_session record;
        ASSERT_TRUE(read_sdp_offer(offer(media.port(), "", named ? "y=0100000001\r\n" : ""), record));
        record.channel_id = "CHAN" + std::to_string(named);
        const uint32_t before = uint32_t(std::time(nullptr));
        session call;
        call.open(record);
        const uint32_t after = uint32_t(std::time(nullptr));
        if (named) {
            EXPECT_EQ(call.packetizer().ssrc(), 100000001u);
        } else {
            EXPECT_GE(call.packetizer().ssrc(), before);
            EXPECT_LE(call.packetizer().ssrc(), after);
        }
        std::vector<uint8_t> frame(100, 0x22);
        frame[3] = 1;
        frame[4] = 0x65;
        call.send_video(frame.data(), int(frame.size()), 0);
        std::string packet;
        ASSERT_TRUE(media.receive(packet, 5000));
        ASSERT_GE(packet.size(), 12u);
        EXPECT_EQ(uint32_t(uint8_t(packet[8])) << 24 | uint32_t(uint8_t(packet[9])) << 16 |
                      uint32_t(uint8_t(packet[10])) << 8 | uint8_t(packet[11]),
                  call.packetizer().ssrc());

        for (int tcp : {0, 1}) {
            record.tcp = tcp;
            const std::string answer = agent.sip().get_sdp(record);
            EXPECT_NE(answer.find("a=sendonly\r\n" + std::string(named ? "y=0100000001\r\n" : "") + "\r\n"),
                      std::string::npos)
                << answer;
            EXPECT_EQ(answer.find("y=") != std::string::npos, named) << answer;
        }
    }
}


TEST_F(agent_fixture, a_call_opens_a_session_and_bye_closes_it)
{
    udp_peer media;
    std::vector<std::string> others;
    const std::string invite = sdp_request(request("INVITE", offer(media.port(), "")));
    platform_socket.send_to(invite, device_port);
    std::string ringing, ok;
    ASSERT_TRUE(next_message(ringing));
    EXPECT_EQ(status_of(ringing), 180);
    ASSERT_TRUE(next_message(ok));
    ASSERT_EQ(status_of(ok), 200);
    EXPECT_EQ(header(ok, "Content-Type"), "application/sdp");
    std::smatch m;
    const std::string answer = body_of(ok);
    // The offer gives PS the number 98 (and 96 to H.264): the answer names 98 alone.
    ASSERT_TRUE(std::regex_search(answer, m, std::regex("m=video ([0-9]+) RTP/AVP 98\r\n")));
    EXPECT_NE(m[1].str(), "0");
    EXPECT_NE(answer.find("a=rtpmap:98 PS/90000\r\na=setup:active\r\na=sendonly\r\n"), std::string::npos);
    const std::string origin = "v=0\r\no=" + std::string(device) + " 1017 ";
    EXPECT_EQ(answer.compare(0, origin.size(), origin), 0) << answer;
    EXPECT_EQ(header(ok, "To"), header(ringing, "To"));
    EXPECT_EQ(agent.media().size(), 1u);

    // Unacknowledged, the 200 comes again; the ACK stops it.
    std::string again;
    ASSERT_TRUE(next_message(again));
    EXPECT_EQ(again, ok);
    const std::string to = header(ok, "To");
    std::string ack = "ACK sip:" + std::string(device) + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                      std::to_string(platform_socket.port()) + ";branch=z9hG4bKack\r\nFrom: " + header(ok, "From") +
                      "\r\nTo: " + to + "\r\nCall-ID: " + header(ok, "Call-ID") + "\r\nCSeq: " +
                      std::to_string(cseq) + " ACK\r\nContent-Length: 0\r\n\r\n";
    platform_socket.send_to(ack, device_port);

    std::vector<uint8_t> frame(500, 0x22);
    frame[3] = 1;
    frame[4] = 0x65;
    agent.pushvideo(frame.data(), int(frame.size()), 0, 0);
    std::string packet;
    ASSERT_TRUE(media.receive(packet, 5000));
    EXPECT_EQ(packet.size(), 12u + 70 + 500);
    EXPECT_EQ(uint8_t(packet[1]) & 0x7F, 98);

    // BYE of the dialog: answered, and the session is gone.
    const std::string call_cseq = std::to_string(cseq + 1);
    std::string bye = "BYE sip:" + std::string(device) + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                      std::to_string(platform_socket.port()) + ";branch=z9hG4bKbye\r\nFrom: " + header(ok, "From") +
                      "\r\nTo: " + to + "\r\nCall-ID: " + header(ok, "Call-ID") + "\r\nCSeq: " + call_cseq +
                      " BYE\r\nContent-Length: 0\r\n\r\n";
    ++cseq;
    EXPECT_EQ(exchange(bye, &others), 200);
    EXPECT_EQ(agent.media().size(), 0u);
    for (auto& o : others)
        EXPECT_EQ(o.find("SIP/2.0 200"), std::string::npos) << "the 200 was repeated after its ACK";
    // A BYE outside any dialog.
    EXPECT_EQ(exchange(request("BYE")), 481);
}

TEST_F(agent_fixture, a_passive_offer_gets_a_tcp_connection_before_the_200)
{
    tcp_listener receiver;
    const std::string invite = sdp_request(request("INVITE", offer(receiver.port(), "a=setup:passive\r\n")));
    platform_socket.send_to(invite, device_port);
    int fd = receiver.accept_one(10000);
    ASSERT_GE(fd, 0);
    std::string got;
    ASSERT_TRUE(next_message(got));
    EXPECT_EQ(status_of(got), 180);
    ASSERT_TRUE(next_message(got));
    EXPECT_EQ(status_of(got), 200);
    // RTP over a TCP connection that the device opened (RFC 4571, RFC 4145): the
    // port is the device's end of that connection.
    sockaddr_in device_end{};
    socklen_t size = sizeof device_end;
    ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&device_end), &size), 0);
    const std::string m_line = "m=video " + std::to_string(ntohs(device_end.sin_port)) + " TCP/RTP/AVP 98\r\n";
    const std::string answer = body_of(got);
    EXPECT_NE(answer.find(m_line + "a=rtpmap:98 PS/90000\r\na=setup:active\r\na=connection:new\r\n"),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find("\r\no=" + std::string(device) + " "), std::string::npos) << answer;
    close(fd);
}

// Logging out during a call ends it with BYE in the call's dialog first, to where
// the INVITE came from, and then closes its media session.
TEST_F(agent_fixture, logout_ends_open_calls_with_bye)
{
    udp_peer media;
    platform_socket.send_to(sdp_request(request("INVITE", offer(media.port(), ""))), device_port);
    std::string got, ok;
    ASSERT_TRUE(next_message(got));
    ASSERT_TRUE(next_message(ok));
    ASSERT_EQ(status_of(ok), 200);
    const std::string invite_cseq = std::to_string(cseq);
    platform_socket.send_to("ACK sip:" + std::string(device) + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                std::to_string(platform_socket.port()) + ";branch=z9hG4bKack\r\nFrom: " +
                                header(ok, "From") + "\r\nTo: " + header(ok, "To") + "\r\nCall-ID: " +
                                header(ok, "Call-ID") + "\r\nCSeq: " + invite_cseq + " ACK\r\nContent-Length: 0\r\n\r\n",
                            device_port);
    ASSERT_EQ(agent.media().size(), 1u);

    // next_message answers the BYE with 200, which logout waits for.
    std::thread leaving([this] { agent.logout(); });
    std::string bye;
    while (next_message(bye) && bye.compare(0, 4, "BYE ") != 0) {
    }
    leaving.join();
    ASSERT_EQ(bye.compare(0, 4, "BYE "), 0) << bye;
    EXPECT_EQ(bye.substr(0, bye.find(' ', 4)), "BYE sip:" + std::string(platform) + "@127.0.0.1");
    EXPECT_EQ(header(bye, "Call-ID"), header(ok, "Call-ID"));
    EXPECT_EQ(header(bye, "From"), header(ok, "To"));
    EXPECT_EQ(header(bye, "To"), header(ok, "From"));
    EXPECT_NE(header(bye, "Via").find(":" + std::to_string(device_port) + ";"), std::string::npos);
    EXPECT_EQ(agent.media().size(), 0u);
    EXPECT_EQ(agent.getstate(), 0);
}

TEST_F(agent_fixture, calls_need_user_parts)
{
    std::string invite = sdp_request(request("INVITE", offer(9, "")));
    invite = std::regex_replace(invite, std::regex("INVITE sip:[0-9]+@"), "INVITE sip:");
    EXPECT_EQ(exchange(invite), 400);
    EXPECT_EQ(agent.media().size(), 0u);
}

TEST_F(agent_fixture, bad_input_is_survived)
{
    // Each broken request is made from a fresh one, so that none of them shares a
    // transaction with another.
    auto fresh = [this] { return request("MESSAGE", "<CmdType>Catalog</CmdType><SN>5</SN>"); };
    std::string half = fresh();
    std::vector<std::string> junk = {
        "",
        "\r\n\r\n",
        "garbage",
        "SIP/2.0 200 OK\r\n\r\n",
        half.substr(0, half.size() / 2),
        std::regex_replace(fresh(), std::regex("Call-ID: [^\r]*\r\n"), ""),
        std::regex_replace(fresh(), std::regex("CSeq: [0-9]+ MESSAGE"), "CSeq: x INVITE"),
        std::regex_replace(fresh(), std::regex("Via: [^\r]*\r\n"), ""),
        std::regex_replace(fresh(), std::regex("Content-Length: [0-9]+"), "Content-Length: 99999"),
        std::regex_replace(fresh(), std::regex("Content-Length: [0-9]+"), "Content-Length: -5"),
        std::regex_replace(fresh(), std::regex("From: [^\r]*\r\n"), "From: <>\r\n"),
        "INVITE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:1;branch=z9hG4bKx\r\nFrom: <sip:p@h>;tag=1\r\n"
        "To: <sip:a@b>\r\nCall-ID: j\r\nCSeq: 1 INVITE\r\nContent-Type: application/sdp\r\nContent-Length: 9\r\n\r\n"
        "v=0\r\nm=\r\n",
        std::string(60000, 'A'),
    };
    const std::string good = fresh();
    for (auto& j : junk)
        platform_socket.send_to(j, device_port);
    std::vector<std::string> replies;
    EXPECT_EQ(exchange(good, &replies), 200);
    EXPECT_EQ(std::count_if(replies.begin(), replies.end(),
                            [](const std::string& m) { return m.compare(0, 8, "MESSAGE ") == 0; }),
              1);
}

// An agent logged on to a platform played by the test on loopback, which leaves
// the logon's REGISTER to the test.
struct logged_on {
    udp_peer platform_socket;
    manager agent;
    int device_port = 0;

    bool logon()
    {
        const std::string port = std::to_string(platform_socket.port());
        if (agent.logon("127.0.0.1", port.c_str(), platform, device, "secret") != 0)
            return false;
        device_port = agent.sip().ua().local_port();
        return true;
    }
};

struct goodbye_case {
    const char* name;
    int status;                       // the platform's answer to every un-REGISTER: 200, 401 or 407
    std::vector<std::string> nonces;  // of its challenges, in turn (the last one again after them)
    size_t unregisters;               // the un-REGISTERs it then sees
};

// A logout's un-REGISTER that the platform challenges with a nonce it did not
// answer is sent once more, with the answer to that challenge (Authorization,
// or Proxy-Authorization for a 407); a further challenge, with a new nonce or the
// one just answered, gets nothing more, and the logout ends within its wait.
TEST(sip_agent, a_challenged_goodbye_is_sent_again_once_with_the_answer)
{
    const goodbye_case cases[] = {
        {"taken at once", 200, {}, 1},
        {"401", 401, {"nonce-a"}, 2},
        {"407", 407, {"nonce-a"}, 2},
        {"a new nonce every time", 401, {"nonce-a", "nonce-b", "nonce-c"}, 2},
        {"the answered nonce again", 401, {"nonce-a", "nonce-a"}, 2},
    };
    for (const goodbye_case& c : cases) {
        SCOPED_TRACE(c.name);
        logged_on peer;
        ASSERT_TRUE(peer.logon());

        std::atomic<bool> done{false};
        const auto started = std::chrono::steady_clock::now();
        std::thread leaving([&] {
            peer.agent.logout();
            done = true;
        });
        std::vector<std::string> unregisters;  // one per CSeq
        std::string got;
        // Until the logout returned, and a moment after it for anything late.
        for (;;) {
            const bool ended = done;
            if (!peer.platform_socket.receive(got, ended ? 300 : 100)) {
                if (ended)
                    break;
                continue;
            }
            if (got.compare(0, 9, "REGISTER ") != 0 || header(got, "Expires") != "0")
                continue;  // the logon's REGISTER, left unanswered
            const bool repeat = !unregisters.empty() && header(unregisters.back(), "CSeq") == header(got, "CSeq");
            if (!repeat)
                unregisters.push_back(got);
            std::string answer = "SIP/2.0 " + std::to_string(c.status) + (c.status == 200 ? " OK" : " Challenge") +
                                 "\r\n";
            for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq"})
                answer += std::string(name) + ": " + header(got, name) + "\r\n";
            if (c.status != 200) {
                const std::string& nonce = c.nonces[std::min(unregisters.size(), c.nonces.size()) - 1];
                answer += std::string(c.status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate") +
                          ": Digest realm=\"3402000000\", nonce=\"" + nonce + "\", qop=\"auth\", algorithm=MD5\r\n";
            }
            peer.platform_socket.send_to(answer + "Content-Length: 0\r\n\r\n", peer.device_port);
        }
        leaving.join();
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 4.0);
        ASSERT_EQ(unregisters.size(), c.unregisters);
        if (c.unregisters < 2)
            continue;
        const std::string answered = header(unregisters[1], c.status == 407 ? "Proxy-Authorization" : "Authorization");
        EXPECT_NE(answered.find("nonce=\"" + c.nonces[0] + "\""), std::string::npos) << unregisters[1];
        EXPECT_NE(answered.find(std::string("username=\"") + device + "\""), std::string::npos) << unregisters[1];
        EXPECT_EQ(header(unregisters[1], "Call-ID"), header(unregisters[0], "Call-ID"));
    }
}

// A logout while the logon's REGISTER has no answer yet: the un-REGISTER waits a
// moment for that answer, and once it is sent the earlier REGISTER is not repeated
// any more. A repeat that reached the platform after the goodbye would register the
// device again, for as long as that REGISTER asked.
TEST(sip_agent, no_earlier_register_follows_the_goodbye)
{
    struct open_case {
        const char* name;
        int answer_after_ms;  // when the platform answers the logon's REGISTER; -1: never
    };
    for (const open_case& c : {open_case{"answered at once", 0}, open_case{"answered after 200 ms", 200},
                               open_case{"never answered", -1}}) {
        SCOPED_TRACE(c.name);
        logged_on peer;
        ASSERT_TRUE(peer.logon());
        std::string logon_register;
        ASSERT_TRUE(peer.platform_socket.receive(logon_register, 5000));
        ASSERT_EQ(logon_register.compare(0, 9, "REGISTER "), 0) << logon_register;
        const auto first_seen = std::chrono::steady_clock::now();
        const std::string logon_cseq = header(logon_register, "CSeq");

        std::atomic<bool> done{false};
        std::thread leaving([&] {
            peer.agent.logout();
            done = true;
        });
        auto answer = [&](const std::string& request) {
            std::string text = "SIP/2.0 200 OK\r\n";
            for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq", "Contact"})
                text += std::string(name) + ": " + header(request, name) + "\r\n";
            peer.platform_socket.send_to(
                text + "Expires: " + header(request, "Expires") + "\r\nContent-Length: 0\r\n\r\n", peer.device_port);
        };
        bool answered = false, goodbye_seen = false;
        std::vector<std::string> after_goodbye;  // REGISTERs of other CSeqs after the first un-REGISTER
        std::string got;
        // Until the logout returned, and two seconds after it: the logon REGISTER's
        // repeats come 0.5, 1.5 and 3.5 s after it was first sent.
        std::chrono::steady_clock::time_point ended_at{};
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (!answered && c.answer_after_ms >= 0 && now - first_seen >= std::chrono::milliseconds(c.answer_after_ms)) {
                answer(logon_register);
                answered = true;
            }
            if (done && ended_at == std::chrono::steady_clock::time_point{})
                ended_at = now;
            if (done && now - ended_at > std::chrono::seconds(2))
                break;
            if (!peer.platform_socket.receive(got, 20) || got.compare(0, 9, "REGISTER ") != 0)
                continue;
            if (header(got, "Expires") == "0") {
                // A goodbye that left before the platform's answer it waited for.
                EXPECT_TRUE(answered || c.answer_after_ms < 0) << got;
                if (!goodbye_seen)
                    answer(got);
                goodbye_seen = true;
            } else if (goodbye_seen) {
                after_goodbye.push_back(got);
            }
        }
        leaving.join();
        EXPECT_TRUE(goodbye_seen);
        for (const std::string& late : after_goodbye)
            ADD_FAILURE() << "a REGISTER after the goodbye (logon CSeq " << logon_cseq << "):\n" << late;
    }
}

TEST(sip_digest, authorization_matches_rfc_2617)
{
    // The example of RFC 2617 section 3.5.
    digest_challenge c;
    c.realm = "testrealm@host.com";
    c.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    c.opaque = "5ccc069c403ebaf9f0171e9517f40e41";
    c.qop_auth = true;
    std::string value = digest_authorization(c, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", 1, "0a4f113b");
    EXPECT_NE(value.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << value;
    EXPECT_NE(value.find("nc=00000001"), std::string::npos);
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(manscdp, sn_is_read_only_as_a_decimal_number)
{
    struct {
        const char* body;
        bool ok;
        const char* sn;
    } cases[] = {{"<SN>17</SN>", true, "17"},  {"<SN></SN>", false, ""},      {"<SN>-1</SN>", false, ""},
                 {"<SN>1a</SN>", false, ""},   {"</SN><SN>3", false, ""},     {"<SN>12345678901</SN>", false, ""},
                 {"<SN>%s%n</SN>", false, ""}, {"x<SN>0</SN><SN>9</SN>", true, "0"}};
    for (auto& c : cases) {
        std::string sn;
        EXPECT_EQ(read_sn(c.body, sn), c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(sn, c.sn);
        }
    }
}

} // namespace

namespace {

osip_message_t* parse_response(const std::string& headers)
{
    const std::string text = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKr\r\n"
                             "From: <sip:d@h>;tag=1\r\nTo: <sip:d@h>;tag=2\r\nCall-ID: c\r\nCSeq: 2 REGISTER\r\n" +
                             headers + "Content-Length: 0\r\n\r\n";
    static const int ready = parser_init();  // the parser's tables, as oSIP2's start sets them up
    (void)ready;
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    if (osip_message_parse(m, text.data(), text.size()) != 0) {
        osip_message_free(m);
        return nullptr;
    }
    return m;
}

struct grant_case {
    const char* headers;
    long requested;
    long granted;
};

} // namespace

// What a platform's 200 to REGISTER granted: our Contact's expires first, then
// the Expires header, else what was asked; never more than asked.
TEST(registration_timing, the_grant_is_read_from_the_answer)
{
    const std::string ours = "sip:dev@10.0.0.2:5071";
    for (const grant_case& c : {
             grant_case{"", 120, 120},
             grant_case{"Expires: 60\r\n", 120, 60},
             grant_case{"Expires: 600\r\n", 120, 120},
             grant_case{"Expires: 0\r\n", 120, 0},
             grant_case{"Expires: 99999999999999999999999\r\n", 120, 120},
             grant_case{"Expires: -5\r\n", 120, 120},
             grant_case{"Expires: soon\r\n", 120, 120},
             grant_case{"Contact: <sip:dev@10.0.0.2:5071>;expires=30\r\nExpires: 90\r\n", 120, 30},
             grant_case{"Contact: <sip:other@10.0.0.9:5060>;expires=10\r\n"
                        "Contact: <sip:dev@10.0.0.2:5071>;expires=40\r\n",
                        120, 40},
             grant_case{"Contact: <sip:other@10.0.0.9:5060>;expires=10\r\n"
                        "Contact: <sip:more@10.0.0.9:5060>;expires=20\r\nExpires: 50\r\n",
                        120, 50},
             grant_case{"Contact: <sip:dev@10.0.0.2:5071>;expires=x\r\nExpires: 70\r\n", 120, 70},
         }) {
        osip_message_t* m = parse_response(c.headers);
        ASSERT_NE(m, nullptr) << c.headers;
        EXPECT_EQ(granted_expires(m, ours, c.requested), c.granted) << c.headers;
        osip_message_free(m);
    }
    EXPECT_EQ(granted_expires(nullptr, ours, 300), 300);
}

TEST(registration_timing, refreshes_and_retries_are_bounded)
{
    struct {
        long interval, granted, refresh;
    } refreshes[] = {{60, 3600, 60}, {86400, 300, 150}, {86400, 3, 1}, {10, 1, 1}, {0, 100, 1}};
    for (auto& c : refreshes)
        EXPECT_EQ(refresh_delay(c.interval, c.granted), c.refresh) << c.interval << " " << c.granted;
    EXPECT_EQ(requested_expires(60), 120);
    EXPECT_EQ(requested_expires(0), 1);
    EXPECT_EQ(requested_expires(2147483647L), register_expires_limit);

    // The first retry comes within 30 s; the waits double up to 5 minutes.
    EXPECT_EQ(first_retry_delay(86400), 30);
    EXPECT_EQ(first_retry_delay(2), 2);
    EXPECT_EQ(first_retry_delay(0), 1);
    std::vector<long> waits{first_retry_delay(86400)};
    while (waits.size() < 8)
        waits.push_back(next_retry_delay(waits.back()));
    EXPECT_EQ(waits, (std::vector<long>{30, 60, 120, 240, 300, 300, 300, 300}));
}
