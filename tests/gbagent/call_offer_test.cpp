// Calls as the platform sees them: a new call for a channel ends the call it
// replaces with BYE before its own media starts (RTP over UDP and over TCP); a
// re-INVITE renews its own call; an offer that cannot be served gets 488 and no
// media; a burst of INVITEs for one channel leaves one session, every dropped
// call ended and no descriptor behind.
#include "agent_fixture.h"
#include "call_media.h"
#include "gbagent/sdp_offer.h"
#include "tests/support/test_length.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>

namespace {

using namespace agent_test;

class calls : public agent_fixture {
protected:
    // Sends an INVITE and returns its final answer; the device's requests that
    // came before it go to others.
    std::string invite(const std::string& body, std::vector<std::string>* others = nullptr)
    {
        platform_socket.send_to(sdp_request(request("INVITE", body)), device_port);
        return final_answer(std::to_string(cseq) + " INVITE", others);
    }
    std::string final_answer(const std::string& cseq_text, std::vector<std::string>* others = nullptr)
    {
        std::string got;
        while (next_message(got)) {
            const int status = status_of(got);
            if (status >= 200 && header(got, "CSeq") == cseq_text)
                return got;
            if (status == 0 && others)
                others->push_back(got);
        }
        return std::string();
    }
    // A request in the dialog that the 200 ok made, with the next CSeq.
    std::string in_dialog(const std::string& method, const std::string& ok, const std::string& body = "",
                          const std::string& uri_user = device)
    {
        const int number = method == "ACK" ? std::atoi(header(ok, "CSeq").c_str()) : ++cseq;
        std::string text = method + " sip:" + uri_user + "@127.0.0.1:" + std::to_string(device_port) +
                           " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(platform_socket.port()) +
                           ";branch=z9hG4bKd" + method + std::to_string(number) + "\r\nFrom: " + header(ok, "From") +
                           "\r\nTo: " + header(ok, "To") + "\r\nCall-ID: " + header(ok, "Call-ID") +
                           "\r\nCSeq: " + std::to_string(number) + " " + method + "\r\n";
        if (!body.empty())
            text += "Content-Type: application/sdp\r\n";
        last_cseq_ = std::to_string(number) + " " + method;
        return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    void ack(const std::string& ok) { platform_socket.send_to(in_dialog("ACK", ok), device_port); }
    // The ACK of a refused INVITE, in its transaction (RFC 3261 17.1.1.3): its
    // answer is not repeated any more.
    void ack_refusal(const std::string& refusal)
    {
        platform_socket.send_to("ACK sip:" + std::string(device) + "@127.0.0.1 SIP/2.0\r\nVia: " +
                                    header(refusal, "Via") + "\r\nFrom: " + header(refusal, "From") +
                                    "\r\nTo: " + header(refusal, "To") + "\r\nCall-ID: " +
                                    header(refusal, "Call-ID") + "\r\nCSeq: " +
                                    std::to_string(std::atoi(header(refusal, "CSeq").c_str())) +
                                    " ACK\r\nContent-Length: 0\r\n\r\n",
                                device_port);
    }
    void push_key_frame()
    {
        std::vector<uint8_t> frame(500, 0x22);
        frame[3] = 1;
        frame[4] = 0x65;
        agent.pushvideo(frame.data(), int(frame.size()), 0, 0);
    }
    std::string last_cseq_;
};

bool holds_bye_of(const std::vector<std::string>& requests, const std::string& call_id)
{
    for (const std::string& r : requests)
        if (r.compare(0, 4, "BYE ") == 0 && header(r, "Call-ID") == call_id)
            return true;
    return false;
}

// A second call for the channel (another Call-ID) takes the channel's one media
// session; the call it replaces is ended with BYE in its own dialog before the
// new call's 200, and its media stops (its TCP connection is closed). The
// platform's later BYE of the ended call finds no dialog.
TEST_F(calls, a_new_call_for_a_channel_ends_the_call_it_replaces)
{
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "RTP over TCP" : "RTP over UDP");
        media_end first(tcp), second(tcp);
        const std::string ok1 = invite(offer(first.port(), first.offer_extra()));
        ASSERT_EQ(status_of(ok1), 200) << ok1;
        ack(ok1);
        push_key_frame();
        ASSERT_TRUE(first.receives());

        std::vector<std::string> before;
        const std::string ok2 = invite(offer(second.port(), second.offer_extra(), "y=0100000002\r\n"), &before);
        ASSERT_EQ(status_of(ok2), 200) << ok2;
        EXPECT_TRUE(holds_bye_of(before, header(ok1, "Call-ID"))) << "no BYE for the replaced call before the 200";
        ack(ok2);
        push_key_frame();
        EXPECT_TRUE(second.receives());
        EXPECT_TRUE(first.ended());
        EXPECT_EQ(agent.media().size(), 1u);

        EXPECT_EQ(exchange(in_dialog("BYE", ok1)), 481);
        EXPECT_EQ(agent.media().size(), 1u);
        EXPECT_EQ(exchange(in_dialog("BYE", ok2)), 200);
        EXPECT_EQ(agent.media().size(), 0u);
    }
}

// A re-INVITE in a call's dialog renews that call (its media goes where the new
// offer says) without ending it; one it cannot serve gets 488 and the call goes
// on as it was. One BYE then ends the call, and no stale dialog answers another.
TEST_F(calls, a_reinvite_renews_its_own_call)
{
    media_end first(false), second(false);
    const std::string ok = invite(offer(first.port(), ""));
    ASSERT_EQ(status_of(ok), 200) << ok;
    ack(ok);

    std::vector<std::string> others;
    platform_socket.send_to(in_dialog("INVITE", ok, offer(second.port(), "")), device_port);
    const std::string renewed = final_answer(last_cseq_, &others);
    ASSERT_EQ(status_of(renewed), 200) << renewed;
    EXPECT_EQ(header(renewed, "To"), header(ok, "To"));
    EXPECT_FALSE(holds_bye_of(others, header(ok, "Call-ID")));
    ack(renewed);
    push_key_frame();
    EXPECT_TRUE(second.receives());
    EXPECT_FALSE(first.receives(0));

    EXPECT_EQ(exchange(in_dialog("INVITE", ok, offer(0, ""))), 488);
    push_key_frame();
    EXPECT_TRUE(second.receives());
    EXPECT_EQ(agent.media().size(), 1u);

    EXPECT_EQ(exchange(in_dialog("BYE", ok)), 200);
    EXPECT_EQ(agent.media().size(), 0u);
    EXPECT_EQ(exchange(in_dialog("BYE", ok)), 481);
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Offers the unit cannot send to are refused with 488 before any media session
// opens; the same channel's valid offer is then served.
TEST_F(calls, offers_that_cannot_be_served_get_488)
{
    const std::string good = offer(5004, "");
    const std::string no_media = "v=0\r\no=p 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"video port -1", offer(-1, "")},
        {"video port 0", offer(0, "")},
        {"video port 70000", offer(70000, "")},
        {"video port with letters", replaced(good, "m=video 5004 ", "m=video 5004x ")},
        {"no m= line", no_media},
        {"connection address 999.1.1.1", replaced(good, "c=IN IP4 127.0.0.1", "c=IN IP4 999.1.1.1")},
        {"connection address a name", replaced(good, "c=IN IP4 127.0.0.1", "c=IN IP4 platform.example")},
        {"origin 999.1.1.1 and no connection line",
         replaced(replaced(good, "c=IN IP4 127.0.0.1\r\n", ""), "IN IP4 127.0.0.1", "IN IP4 999.1.1.1")},
        {"empty body", ""},
        {"only PCMA audio", no_media + "m=audio 5006 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n"},
        {"no SDP at all", "garbage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(sdp_request(request("INVITE", c.body))), 488);
        EXPECT_EQ(agent.media().size(), 0u);
    }
    media_end media(false);
    const std::string ok = invite(offer(media.port(), ""));
    ASSERT_EQ(status_of(ok), 200) << ok;
    push_key_frame();
    EXPECT_TRUE(media.receives());
}

// Media goes to the video stream's connection address (its own c= line, else
// the session's), to the origin's address only when the offer has no c= line.
TEST(sdp_offer, media_goes_to_the_connection_address_and_port_of_the_offer)
{
    const struct {
        const char* name;
        std::string sdp;
        uint32_t ip;
        int port;
    } cases[] = {
        {"session c= over o=", "v=0\r\no=p 0 0 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\nm=video 5000 RTP/AVP 96\r\n",
         0x0A000002u, 5000},
        {"media c= over session c=",
         "v=0\r\no=p 0 0 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\nm=video 5000 RTP/AVP 96\r\n"
         "c=IN IP4 10.0.0.3\r\n",
         0x0A000003u, 5000},
        {"o= without any c=", "v=0\r\no=p 0 0 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 5000 RTP/AVP 96\r\n", 0x0A000001u,
         5000},
        {"port with a count", "v=0\r\no=p 0 0 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 5000/2 RTP/AVP 96\r\n",
         0x0A000001u, 5000},
        {"bad c= is no address", "v=0\r\no=p 0 0 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.256\r\nt=0 0\r\nm=video 5000 RTP/AVP 96\r\n",
         0, 5000},
        {"signed port", "v=0\r\no=p 0 0 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\nm=video +5000 RTP/AVP 96\r\n", 0x0A000001u, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sip_session record;
        ASSERT_TRUE(read_sdp_offer(c.sdp, record));
        EXPECT_EQ(record.remote_ip, c.ip);
        EXPECT_EQ(record.remote_video_port, c.port);
        EXPECT_EQ(offer_refusal(record) == nullptr, c.ip != 0 && c.port != 0);
    }
}

// Ten INVITEs for one channel within a second, fired without waiting, or each
// ended by the platform's BYE as the next comes, from a platform that never
// answers the REGISTERs or answers each with 500: every call answered 200 and
// then dropped is ended with BYE, the channel keeps one session (the last
// call's SSRC carries its media), and once the last call ends no descriptor is
// left behind.
TEST_F(calls, a_burst_of_invites_keeps_one_session_and_ends_every_dropped_call)
{
    const size_t idle = open_descriptors();
    udp_peer media;
    for (int round = 0; round < 4; ++round) {
        const bool platform_byes = round % 2 == 1;
        register_status = round < 2 ? 500 : 0;
        SCOPED_TRACE(std::string(platform_byes ? "BYE between" : "no BYE between") +
                     (register_status ? ", REGISTERs refused with 500" : ", REGISTERs unanswered"));
        std::vector<std::string> oks, device_requests;
        std::vector<std::string> cseqs;
        auto body = [&](int k) { return offer(media.port(), "", "y=01000000" + std::to_string(10 + k) + "\r\n"); };
        for (int k = 0; k < 10; ++k) {
            platform_socket.send_to(sdp_request(request("INVITE", body(k))), device_port);
            cseqs.push_back(std::to_string(cseq) + " INVITE");
            if (platform_byes) {
                oks.push_back(final_answer(cseqs.back(), &device_requests));
                ASSERT_EQ(status_of(oks.back()), 200);
                ack(oks.back());
                if (k < 9)
                    platform_socket.send_to(in_dialog("BYE", oks.back()), device_port);
            }
        }
        if (!platform_byes)
            for (const std::string& c : cseqs) {
                oks.push_back(final_answer(c, &device_requests));
                ASSERT_EQ(status_of(oks.back()), 200) << c;
            }
        // What the device still says (its BYEs) comes before the answer to a probe.
        std::vector<std::string> rest;
        ASSERT_EQ(exchange(request("OPTIONS"), &rest), 200);
        device_requests.insert(device_requests.end(), rest.begin(), rest.end());
        // Each dropped call is ended once: by the device, or by the platform's own BYE.
        for (int k = 0; k < 9; ++k)
            EXPECT_EQ(holds_bye_of(device_requests, header(oks[k], "Call-ID")), !platform_byes) << k;
        EXPECT_FALSE(holds_bye_of(device_requests, header(oks[9], "Call-ID")));
        EXPECT_EQ(agent.media().size(), 1u);

        std::string packet;
        while (media.receive(packet, 0)) {
        }
        push_key_frame();
        ASSERT_TRUE(media.receive(packet, 5000));
        EXPECT_EQ(ssrc_of(packet), 100000019u);
        EXPECT_FALSE(media.receive(packet, 0)) << "a dropped call's session still sends";
        EXPECT_EQ(exchange(in_dialog("BYE", oks[9])), 200);
        EXPECT_EQ(agent.media().size(), 0u);
    }
    EXPECT_TRUE(wait_until([&] { return open_descriptors() <= idle + 1; })) << open_descriptors() << " " << idle;
}


// The format space of the offers: each format with the rtpmap that names it and
// one that contradicts its number.
struct space_format {
    int number;
    const char* rtpmap;
    const char* contrary;
};
const space_format format_space[] = {
    {96, "PS/90000", "H264/90000"}, {97, "MPEG4/90000", "PS/90000"},  {98, "H264/90000", "MPEG4/90000"},
    {8, "PCMA/8000", "PS/90000"},   {0, "PCMU/8000", "PCMA/8000"},    {100, "X-UNKNOWN/90000", "PS/90000"},
};
constexpr int space_size = sizeof format_space / sizeof format_space[0];

enum class rtpmaps { none, matching, contrary };
enum class placement { video, audio, both };
const char* const rtpmap_names[] = {"no rtpmap", "rtpmaps", "contradicting rtpmaps"};
const char* const placement_names[] = {"on the video line", "on the audio line", "on both lines"};

// One offer of the space: a subset of the formats in some order, their rtpmaps,
// and the lines that carry them.
struct generated_offer {
    std::vector<int> order;  // indexes into format_space, in the m= line's order
    rtpmaps maps = rtpmaps::none;
    placement where = placement::video;

    std::string name() const
    {
        std::string text;
        for (int i : order)
            text += std::to_string(format_space[i].number) + " ";
        return "{" + text + "} " + rtpmap_names[int(maps)] + " " + placement_names[int(where)];
    }
    std::string line(const char* media, int port, const char* proto, const std::string& extra) const
    {
        std::string text = std::string("m=") + media + " " + std::to_string(port) + " " + proto;
        for (int i : order)
            text += " " + std::to_string(format_space[i].number);
        text += "\r\na=recvonly\r\n";
        for (int i : order)
            if (maps != rtpmaps::none)
                text += "a=rtpmap:" + std::to_string(format_space[i].number) + " " +
                        (maps == rtpmaps::matching ? format_space[i].rtpmap : format_space[i].contrary) + "\r\n";
        return text + extra;
    }
    // The offer with its video stream to 127.0.0.1:port.
    std::string body(int port, bool tcp) const
    {
        std::string text = "v=0\r\no=" + std::string(platform) +
                           " 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
        if (!order.empty() && where != placement::audio)
            text += line("video", port, tcp ? "TCP/RTP/AVP" : "RTP/AVP", tcp ? "a=setup:passive\r\n" : "");
        if (!order.empty() && where != placement::video)
            text += line("audio", 9, "RTP/AVP", "");
        return text + "y=0100000077\r\n";
    }
    // What RFC 3264 lets the device answer: the payload type of the first format
    // of the video line that is PS (a dynamic number its rtpmap names PS, or 96
    // without rtpmaps, as GB28181 numbers it); 0 when there is none: 488.
    int served_payload() const
    {
        if (where == placement::audio)
            return 0;
        for (int i : order) {
            const space_format& f = format_space[i];
            const char* named = maps == rtpmaps::matching ? f.rtpmap : maps == rtpmaps::contrary ? f.contrary : "";
            if (f.number >= 96 && (maps == rtpmaps::none ? f.number == 96 : std::string(named) == "PS/90000"))
                return f.number;
        }
        return 0;
    }
};

// Every subset of the space, with each kind of rtpmap, on each placement; the
// formats of each in an order of the seed's.
std::vector<generated_offer> offer_space(std::mt19937& random)
{
    std::vector<generated_offer> out;
    for (int subset = 0; subset < 1 << space_size; ++subset)
        for (rtpmaps maps : {rtpmaps::none, rtpmaps::matching, rtpmaps::contrary})
            for (placement where : {placement::video, placement::audio, placement::both}) {
                generated_offer o;
                for (int i = 0; i < space_size; ++i)
                    if (subset & 1 << i)
                        o.order.push_back(i);
                std::shuffle(o.order.begin(), o.order.end(), random);
                o.maps = maps;
                o.where = where;
                out.push_back(o);
            }
    return out;
}

struct media_line {
    std::string media, port, proto;
    std::vector<std::string> formats;
};

std::vector<media_line> media_lines(const std::string& sdp)
{
    std::vector<media_line> out;
    std::istringstream lines(sdp);
    std::string text;
    while (std::getline(lines, text)) {
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        if (text.compare(0, 2, "m=") != 0)
            continue;
        std::istringstream words(text.substr(2));
        media_line m;
        words >> m.media >> m.port >> m.proto;
        std::string format;
        while (words >> format)
            m.formats.push_back(format);
        out.push_back(m);
    }
    return out;
}

// A 200's answer holds the offer's streams in their order, each with formats
// of its own offered line only; the video stream carries the one PS payload
// type on the device's port, every other stream is refused with port 0.
void check_answer(const std::string& answer, const std::string& offer_body, int payload)
{
    const std::vector<media_line> offered = media_lines(offer_body), answered = media_lines(answer);
    ASSERT_EQ(answered.size(), offered.size()) << answer;
    for (size_t i = 0; i < offered.size(); ++i) {
        EXPECT_EQ(answered[i].media, offered[i].media) << answer;
        EXPECT_FALSE(answered[i].formats.empty()) << answer;
        for (const std::string& f : answered[i].formats)
            EXPECT_NE(std::find(offered[i].formats.begin(), offered[i].formats.end(), f), offered[i].formats.end())
                << "format " << f << " was not offered on line " << i << ":\n" << answer;
        if (answered[i].media == "video" && i == 0) {
            EXPECT_NE(answered[i].port, "0") << answer;
            EXPECT_EQ(answered[i].formats, std::vector<std::string>{std::to_string(payload)}) << answer;
        } else {
            EXPECT_EQ(answered[i].port, "0") << answer;
        }
    }
    EXPECT_NE(answer.find("a=rtpmap:" + std::to_string(payload) + " PS/90000\r\n"), std::string::npos) << answer;
}

bool program_stream_packet(const std::string& packet, int payload)
{
    return packet.size() > 16 && (uint8_t(packet[1]) & 0x7F) == payload && packet.compare(12, 4, "\0\0\1\xBA", 4) == 0;
}

unsigned seed_of(const char* variable)
{
    const char* given = std::getenv(variable);
    const unsigned seed = given && *given ? unsigned(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    std::printf("%s=%u\n", variable, seed);
    return seed;
}

class offer_answer : public calls {
protected:
    // The channels that the device's Catalog lists.
    std::vector<std::string> catalog_channels()
    {
        std::vector<std::string> replies, channels;
        const std::string query = "<?xml version=\"1.0\"?><Query><CmdType>Catalog</CmdType><SN>3</SN><DeviceID>" +
                                  std::string(device) + "</DeviceID></Query>";
        EXPECT_EQ(exchange(request("MESSAGE", query), &replies), 200);
        const std::regex item("<Item><DeviceID>([^<]*)</DeviceID>");
        for (const std::string& r : replies)
            for (std::sregex_iterator m(r.begin(), r.end(), item), end; m != end; ++m)
                channels.push_back((*m)[1].str());
        return channels;
    }

    // One offer to one Request-URI user, as a new INVITE or as a re-INVITE of a
    // call in place, with RTP over UDP or TCP. A 200 names only offered formats
    // and is followed by PS in the answered payload type to the offer's port
    // (a new call ends the call in place first); anything else is 404 (an id the
    // device does not have) or 488 (no PS offered), opens nothing and leaves the
    // call in place streaming.
    void offer_case(const generated_offer& o, const std::string& uri_user, bool known, bool reinvite, bool tcp)
    {
        media_end base(tcp), next(tcp);
        const std::string base_ok = invite(offer(base.port(), base.offer_extra()));
        ASSERT_EQ(status_of(base_ok), 200) << base_ok;
        ack(base_ok);
        push_key_frame();
        ASSERT_TRUE(base.receives());

        const int payload = o.served_payload();
        const int expected = !known ? 404 : payload ? 200 : 488;
        const std::string body = o.body(next.port(), tcp);
        std::vector<std::string> others;
        std::string answer;
        if (reinvite) {
            platform_socket.send_to(in_dialog("INVITE", base_ok, body, uri_user), device_port);
            answer = final_answer(last_cseq_, &others);
        } else {
            platform_socket.send_to(sdp_request(request("INVITE", body, "", uri_user)), device_port);
            answer = final_answer(std::to_string(cseq) + " INVITE", &others);
        }
        ASSERT_EQ(status_of(answer), expected) << answer;
        std::string live = base_ok;
        if (expected == 200) {
            check_answer(body_of(answer), body, payload);
            EXPECT_EQ(holds_bye_of(others, header(base_ok, "Call-ID")), !reinvite);
            ack(answer);
            push_key_frame();
            std::string packet;
            ASSERT_TRUE(next.packet(packet));
            EXPECT_TRUE(program_stream_packet(packet, payload)) << packet.size();
            EXPECT_EQ(ssrc_of(packet), 100000077u);
            EXPECT_TRUE(base.ended());
            live = answer;
        } else {
            ack_refusal(answer);
            EXPECT_TRUE(body_of(answer).empty()) << answer;
            EXPECT_FALSE(holds_bye_of(others, header(base_ok, "Call-ID")));
            push_key_frame();
            EXPECT_TRUE(base.receives()) << "the call in place stopped";
            EXPECT_TRUE(next.untouched()) << "a refused offer's port got media";
        }
        EXPECT_EQ(agent.media().size(), 1u);
        EXPECT_EQ(exchange(in_dialog("BYE", live)), 200);
        EXPECT_EQ(agent.media().size(), 0u);
    }
};

// Offers from the format space ({96 PS, 97 MPEG-4, 98 H.264, 8 PCMA, 0 PCMU, 100
// unknown}: every subset, without rtpmaps, with them, with rtpmaps that
// contradict the numbers; on the video line, the audio line or both), to the
// device's id, each channel of its Catalog and an unknown id, as a new INVITE
// and as a re-INVITE, over UDP and TCP. The CI length takes every subset once,
// each in one kind of rtpmaps and placement and one of those twelve ways in
// turn; ENCODERD_TEST_LENGTH=full takes every offer in every way (GB_OFFER_CASES
// sets the count). GB_OFFER_SEED repeats the formats' order and the turns.
TEST_F(offer_answer, the_answer_holds_only_offered_formats_for_ids_the_device_has)
{
    const unsigned seed = seed_of("GB_OFFER_SEED");
    SCOPED_TRACE("GB_OFFER_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    const std::vector<std::string> channels = catalog_channels();
    ASSERT_FALSE(channels.empty());
    struct uri_kind {
        std::string name, user;
        bool known;
    };
    std::vector<uri_kind> kinds = {{"device id", device, true}};
    for (const std::string& c : channels)
        kinds.push_back({"catalog channel " + c, c, true});
    kinds.push_back({"unknown id", "34020000001310009999", false});
    const size_t ways = kinds.size() * 4;
    const std::vector<generated_offer> offers = offer_space(random);
    const size_t subsets = size_t(1) << space_size, variants = offers.size() / subsets;
    // Case k: subset k % 64 in variant (rtpmaps, placement) (k / 64 + subset) % 9,
    // so that the first 64 cases hold every subset once and the first 576 every
    // offer; the ways turn by one per offer and once more per round of offers.
    const long count = test_length::count(long(subsets), long(offers.size() * ways), "GB_OFFER_CASES");
    const size_t start = random() % ways;
    const size_t idle_fds = open_descriptors();
    for (long k = 0; k < count; ++k) {
        const size_t i = size_t(k) % offers.size(), round = size_t(k) / offers.size();
        const size_t subset = i % subsets, variant = (i / subsets + subset) % variants;
        const generated_offer& o = offers[subset * variants + variant];
        const size_t way = (i + round + start) % ways;
        const uri_kind& kind = kinds[way / 4];
        const bool reinvite = way & 1, tcp = way & 2;
        SCOPED_TRACE(o.name() + " to the " + kind.name + (reinvite ? " as a re-INVITE" : " as an INVITE") +
                     (tcp ? " over TCP" : " over UDP"));
        offer_case(o, kind.user, kind.known, reinvite, tcp);
        if (HasFailure())
            return;
    }
    EXPECT_TRUE(wait_until([&] { return open_descriptors() <= idle_fds; })) << open_descriptors() << " " << idle_fds;
}

// Bad input: 100 INVITEs for unknown ids within a second, offers of 200 formats,
// rtpmaps that contradict their numbers or name numbers the line does not list,
// ACKs for dialogs that never were: 4xx or nothing, the device goes on answering,
// and its descriptors and threads are back to idle.
TEST_F(offer_answer, bad_offers_and_unknown_ids_open_nothing)
{
    const size_t idle_fds = open_descriptors(), idle_threads = running_threads();
    media_end media(false);
    std::vector<std::string> cseqs;
    for (int k = 0; k < 100; ++k) {
        const std::string user = "3402000000131" + std::to_string(1000000 + k);
        platform_socket.send_to(sdp_request(request("INVITE", offer(media.port(), ""), "", user)), device_port);
        cseqs.push_back(std::to_string(cseq) + " INVITE");
        // 100 within a second, no faster: this platform does not repeat a
        // request that a full receive buffer dropped.
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
    // Their answers, in whatever order they come.
    std::set<std::string> waiting(cseqs.begin(), cseqs.end());
    std::string got;
    while (!waiting.empty() && next_message(got)) {
        const std::string c = header(got, "CSeq");
        if (status_of(got) >= 200 && waiting.erase(c)) {
            EXPECT_EQ(status_of(got), 404) << c;
            ack_refusal(got);
        }
    }
    EXPECT_TRUE(waiting.empty()) << waiting.size() << " INVITEs got no final answer";
    EXPECT_EQ(agent.media().size(), 0u);

    // 200 formats: 97-127, 0-96, then numbers that are no payload type; every
    // number named H.264 (maps), or all but 120 (maps_but_120).
    std::string many = "m=video " + std::to_string(media.port()) + " RTP/AVP";
    std::string maps, maps_but_120;
    for (int k = 0; k < 200; ++k) {
        const int number = k < 128 ? (k + 97) % 128 : k;
        many += " " + std::to_string(number);
        const std::string map = k < 128 ? "a=rtpmap:" + std::to_string(number) + " H264/90000\r\n" : "";
        maps += map;
        maps_but_120 += number == 120 ? "" : map;
    }
    const std::string head = "v=0\r\no=p 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    const std::string port = std::to_string(media.port());
    const struct {
        const char* name;
        std::string body;
        int status;
        int payload;
    } cases[] = {
        {"200 formats, none PS", head + many + "\r\n" + maps, 488, 0},
        {"200 formats, 120 named PS and H.264", head + many + "\r\n" + maps + "a=rtpmap:120 PS/90000\r\n", 488, 0},
        {"200 formats, 120 named PS", head + many + "\r\n" + maps_but_120 + "a=rtpmap:120 PS/90000\r\n", 200, 120},
        {"200 formats, 96 unmapped", head + many + "\r\n", 200, 96},
        {"PS named on a static number", head + "m=video " + port + " RTP/AVP 8\r\na=rtpmap:8 PS/90000\r\n", 488, 0},
        {"PCMA alone on the video line", head + "m=video " + port + " RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n", 488, 0},
        {"PS named for a number not listed",
         head + "m=video " + port + " RTP/AVP 98\r\na=rtpmap:96 PS/90000\r\na=rtpmap:98 H264/90000\r\n", 488, 0},
        {"96 named twice, once otherwise",
         head + "m=video " + port + " RTP/AVP 96\r\na=rtpmap:96 PS/90000\r\na=rtpmap:96 H264/90000\r\n", 488, 0},
        {"PS at another clock", head + "m=video " + port + " RTP/AVP 96\r\na=rtpmap:96 PS/8000\r\n", 488, 0},
        {"PS in lower case on 112", head + "m=video " + port + " RTP/AVP 112\r\na=rtpmap:112 ps/90000\r\n", 200, 112},
        {"a format written 096", head + "m=video " + port + " RTP/AVP 096\r\na=rtpmap:096 PS/90000\r\n", 488, 0},
        {"a format above 127", head + "m=video " + port + " RTP/AVP 224\r\na=rtpmap:224 PS/90000\r\n", 488, 0},
        {"a second line that cannot be repeated", head + "m=video " + port + " RTP/AVP 96\r\nm=audio 9 RTP/AVP 8\"\r\n",
         488, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = invite(c.body);
        EXPECT_EQ(status_of(answer), c.status) << answer;
        if (c.status != 200) {
            ack_refusal(answer);
            push_key_frame();
            EXPECT_EQ(agent.media().size(), 0u);
            EXPECT_TRUE(media.untouched());
            continue;
        }
        check_answer(body_of(answer), c.body, c.payload);
        ack(answer);
        push_key_frame();
        std::string packet;
        ASSERT_TRUE(media.packet(packet));
        EXPECT_TRUE(program_stream_packet(packet, c.payload));
        EXPECT_EQ(exchange(in_dialog("BYE", answer)), 200);
    }

    // ACKs of dialogs that never were, and a BYE of one: nothing, and 481.
    for (int k = 0; k < 20; ++k)
        platform_socket.send_to("ACK sip:" + std::string(device) + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                    std::to_string(platform_socket.port()) + ";branch=z9hG4bKnoack" +
                                    std::to_string(k) + "\r\nFrom: <sip:p@127.0.0.1>;tag=x" + std::to_string(k) +
                                    "\r\nTo: <sip:" + device + "@127.0.0.1>;tag=never\r\nCall-ID: never" +
                                    std::to_string(k) + "\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n",
                                device_port);
    EXPECT_EQ(exchange(request("BYE")), 481);
    EXPECT_EQ(agent.media().size(), 0u);
    EXPECT_TRUE(wait_until([&] { return open_descriptors() <= idle_fds + 2 && running_threads() <= idle_threads; }))
        << open_descriptors() << " (idle " << idle_fds << ") " << running_threads() << " (idle " << idle_threads
        << ")";
}

} // namespace
