// Calls as the platform sees them: a new call for a channel ends the call it
// replaces with BYE before its own media starts (RTP over UDP and over TCP); a
// re-INVITE renews its own call; an offer that cannot be served gets 488 and no
// media; a burst of INVITEs for one channel leaves one session, every dropped
// call ended and no descriptor behind.
#include "agent_fixture.h"
#include "gbagent/sdp_offer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace agent_test;

size_t open_descriptors()
{
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

template <typename F>
bool wait_until(F condition, int timeout_ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

uint32_t ssrc_of(const std::string& packet)
{
    if (packet.size() < 12)
        return 0;
    return uint32_t(uint8_t(packet[8])) << 24 | uint32_t(uint8_t(packet[9])) << 16 |
           uint32_t(uint8_t(packet[10])) << 8 | uint8_t(packet[11]);
}

// Where one call's RTP arrives: a UDP socket, or a TCP listener whose first
// connection the device opens (a passive offer).
class media_end {
public:
    explicit media_end(bool tcp) : tcp_(tcp)
    {
        if (tcp)
            listener_ = std::make_unique<tcp_listener>();
        else
            udp_ = std::make_unique<udp_peer>();
    }
    ~media_end()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int port() const { return tcp_ ? listener_->port() : udp_->port(); }
    std::string offer_extra() const { return tcp_ ? "a=setup:passive\r\n" : ""; }
    // The device's connection, for a TCP call (it connects before its 200).
    bool connected()
    {
        if (tcp_ && fd_ < 0)
            fd_ = listener_->accept_one(10000);
        return !tcp_ || fd_ >= 0;
    }
    // Waits for some RTP bytes; everything that waits is read.
    bool receives(int timeout_ms = 5000)
    {
        if (!connected())
            return false;
        if (!tcp_) {
            std::string packet;
            if (!udp_->receive(packet, timeout_ms))
                return false;
            while (udp_->receive(packet, 0)) {
            }
            return true;
        }
        pollfd p{fd_, POLLIN, 0};
        char buffer[65536];
        return poll(&p, 1, timeout_ms) == 1 && read(fd_, buffer, sizeof buffer) > 0;
    }
    // Nothing more comes: over UDP nothing waits (the device sends within
    // pushvideo, before it returns); over TCP the device closed the connection.
    bool ended()
    {
        if (!tcp_)
            return !receives(0);
        char buffer[65536];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                return false;
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                return true;
        }
    }

private:
    bool tcp_;
    std::unique_ptr<udp_peer> udp_;
    std::unique_ptr<tcp_listener> listener_;
    int fd_ = -1;
};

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
    std::string in_dialog(const std::string& method, const std::string& ok, const std::string& body = "")
    {
        const int number = method == "ACK" ? std::atoi(header(ok, "CSeq").c_str()) : ++cseq;
        std::string text = method + " sip:" + std::string(device) + "@127.0.0.1:" + std::to_string(device_port) +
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

} // namespace
