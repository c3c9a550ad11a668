// The RTSP server in process, inside the sandbox: raw requests over loopback and
// the replies they get, then RTP packets handed to rtsp_send_packet and what each
// kind of client receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/settings.h"
#include "outputs/muxer_manager.h"
#include "outputs/rtsp_multicast_groups.h"
#include "outputs/rtsp_play_registry.h"
#include "outputs/rtsp_server.h"
#include "outputs/sdp_store.h"
#include "outputs/stream_state.h"
#include "tests/rtsp/rtsp_test_support.h"

namespace {

using rtsp_test::header;
using rtsp_test::rtp_packet;
using rtsp_test::rtsp_client;
using rtsp_test::status_line;

constexpr int port = 554;

const char* h264_section = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n";
const char* aac_section = "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n";

// The streams whose encoders the pipeline reports failed: bit 4 x group + stream.
std::atomic<unsigned> failed_encoders{0};
bool encoder_failed(int group, int stream) { return (failed_encoders >> (group * 4 + stream)) & 1; }

class rtsp_server_test : public rtsp_test::settings_test {
protected:
    void SetUp() override
    {
        settings_test::SetUp();
        g_group_config[0].stream[1].rtsp_enable = 1;
        g_group_config[0].stream[2].rtsp_enable = 0;
        g_group_config[0].stream[3].rtsp_enable = 4;
        g_group_config[1].stream[0].rtsp_enable = 2;
        g_group_config[1].stream[0].rtsp_multicast_ip = "239.9.9.9";
        rtsp_set_credentials_check([](const std::string& authorization) {
            return authorization == "Basic YWRtaW46dHVsaXA=";  // admin:tulip
        });
        // The streams that the cases play are described (video and AAC audio).
        for (int stream : {0, 4}) {
            sdp_store::store(stream, true, false, h264_section);
            sdp_store::store(stream, false, false, aac_section);
        }
        rtsp_set_state_source(rtsp_state_of_stream);
        testing::internal::CaptureStdout();
        rtsp_server_start_on(port, 0);
        output_ = testing::internal::GetCapturedStdout();
    }
    void TearDown() override
    {
        rtsp_server_stop();
        set_encoder_state_probes({});
        failed_encoders = 0;
        rtsp_set_state_source(nullptr);
        sdp_store::clear();
        settings_test::TearDown();
    }

    static std::string request(const std::string& method, const std::string& url, const std::string& headers = "")
    {
        return method + " " + url + " RTSP/1.0\r\n" + headers + "\r\n";
    }
    // DESCRIBE, SETUP of track1 (and track2) with the transport, PLAY in the session
    // that the SETUP gave.
    static void play(rtsp_client& c, const std::string& url, const std::string& video_transport,
                     const std::string& audio_transport = "")
    {
        ASSERT_EQ(status_line(c.exchange(request("DESCRIBE", url, "CSeq: 1\r\n"))), "RTSP/1.0 200 OK");
        const std::string setup =
            c.exchange(request("SETUP", url + "/track1", "CSeq: 2\r\nTransport: " + video_transport + "\r\n"));
        ASSERT_EQ(status_line(setup), "RTSP/1.0 200 OK");
        const std::string session = header(setup, "Session").substr(0, header(setup, "Session").find(';'));
        if (!audio_transport.empty()) {
            ASSERT_EQ(status_line(c.exchange(request("SETUP", url + "/track2", "CSeq: 3\r\nTransport: " +
                                                                                   audio_transport + "\r\n"))),
                      "RTSP/1.0 200 OK");
        }
        const int stream = atoi(url.c_str() + url.rfind('/') + 1);
        const size_t before = playing(stream);
        ASSERT_EQ(status_line(c.exchange(request("PLAY", url, "CSeq: 4\r\nSession: " + session + "\r\n"))),
                  "RTSP/1.0 200 OK");
        // The reply leaves before the server files a unicast client as playing: what is
        // sent before that is not the client's.
        if (video_transport.find("multicast") == std::string::npos) {
            ASSERT_TRUE(rtsp_test::wait_until([&] { return playing(stream) > before; }));
        }
    }
    static size_t playing(int stream) { return play_registry::instance().snapshot(stream).size(); }
    static void send(int stream, bool video, const std::vector<uint8_t>& p)
    {
        rtsp_send_packet(stream, video ? 1 : 0, p.data(), int(p.size()));
    }

    std::string output_;
};

const std::vector<uint8_t> idr_start = {0x7C, 0x85, 0xAB};
const std::vector<uint8_t> p_slice = {0x5C, 0x81, 0xCD};

TEST_F(rtsp_server_test, starts_and_binds_its_udp_ports)
{
    EXPECT_NE(output_.find("rtsp_udp_bind_port:20080\n"), std::string::npos) << output_;
    EXPECT_NE(output_.find("rtsp:554\n"), std::string::npos) << output_;
    EXPECT_EQ(rtsp_server_start(), 0);  // a second start changes nothing
    EXPECT_EQ(rtsp_server()->udp_base_port(), 20080);
}

TEST_F(rtsp_server_test, answers_each_method)
{
    rtsp_client c(port);
    ASSERT_TRUE(c.connected());
    const std::string url = "rtsp://127.0.0.1:554/0";
    // {S} stands for the session that the first SETUP gave.
    struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {request("OPTIONS", "*", "CSeq: 2\r\n"),
         "RTSP/1.0 200 OK\r\nCSeq: 2\r\nServer: Server Version 9.0.6\r\nPublic: OPTIONS, DESCRIBE, PLAY, SETUP, "
         "SET_PARAMETER, GET_PARAMETER, TEARDOWN\r\n\r\n"},
        // A session that the connection never set up is not found; the server
        // names sessions, so not even a SETUP brings one of its own.
        {request("GET_PARAMETER", url, "CSeq: 3\r\nSession: 77;timeout=60\r\n"),
         "RTSP/1.0 454 Session Not Found\r\nCSeq: 3\r\n\r\n"},
        {request("SETUP", url + "/track1", "CSeq: 4\r\nSession: 9\r\nTransport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n"),
         "RTSP/1.0 454 Session Not Found\r\nCSeq: 4\r\n\r\n"},
        // Nothing set up: nothing to play or to end.
        {request("PLAY", url, "CSeq: 5\r\n"), "RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: 5\r\n\r\n"},
        {request("TEARDOWN", url, ""), "RTSP/1.0 454 Session Not Found\r\nCSeq: 0\r\n\r\n"},
        {request("GET_PARAMETER", url, "CSeq: 6\r\n"), "RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n"},
        {request("DESCRIBE", "rtsp://127.0.0.1/2", "CSeq: 7\r\n"),
         "RTSP/1.0 404 Stream Not Found\r\nCSeq: 7\r\nContent-Base: rtsp://127.0.0.1/2\r\n\r\n"},
        // A SETUP without a DESCRIBE serves the stream its URL names.
        {request("SETUP", url + "/track1", "CSeq: 8\r\nTransport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n"),
         "RTSP/1.0 200 OK\r\nCSeq: 8\r\nSession: {S};timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n\r\n"},
        // The tracks of a session share its transport.
        {request("SETUP", url + "/track2", "CSeq: 9\r\nSession: {S}\r\nTransport: RTP/AVP;unicast;client_port=5002-5003\r\n"),
         "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 9\r\nSession: {S}\r\n\r\n"},
        {request("SETUP", url + "/track2", "CSeq: 9\r\nSession: {S}\r\nTransport: RTP/AVP/TCP;interleaved=4-5\r\n"),
         "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 9\r\nSession: {S}\r\n\r\n"},
        {request("SETUP", url + "/track2", "CSeq: 10\r\nSession: {S}\r\nTransport: RTP/AVP/TCP;interleaved=6-7\r\n"),
         "RTSP/1.0 200 OK\r\nCSeq: 10\r\nSession: {S};timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=6-7\r\n\r\n"},
        {request("SETUP", url + "/track1", "CSeq: 11\r\nSession: {S}\r\nTransport: RTP/AVP;unicast;client_port=0-1\r\n"),
         "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 11\r\nSession: {S}\r\n\r\n"},
        {request("SETUP", url + "/track1", "CSeq: 12\r\nSession: {S}\r\nTransport: RTP/AVP\r\n"),
         "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 12\r\nSession: {S}\r\n\r\n"},
        // A unicast stream has no multicast group; the presentation is set up by
        // its tracks; the tracks of a session are one stream's.
        {request("SETUP", url + "/track1", "CSeq: 13\r\nSession: {S}\r\nTransport: RTP/AVP;multicast\r\n"),
         "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 13\r\nSession: {S}\r\n\r\n"},
        {request("SETUP", url, "CSeq: 14\r\nSession: {S}\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n"),
         "RTSP/1.0 459 Aggregate Operation Not Allowed\r\nCSeq: 14\r\nSession: {S}\r\n\r\n"},
        {request("SETUP", "rtsp://127.0.0.1/1/track1", "CSeq: 15\r\nSession: {S}\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n"),
         "RTSP/1.0 459 Aggregate Operation Not Allowed\r\nCSeq: 15\r\nSession: {S}\r\n\r\n"},
        // One track of two is not played alone.
        {request("PLAY", url + "/track1", "CSeq: 16\r\nSession: {S}\r\n"),
         "RTSP/1.0 460 Only Aggregate Operation Allowed\r\nCSeq: 16\r\nSession: {S}\r\n\r\n"},
        {request("PLAY", url, "CSeq: 17\r\nSession: {S}\r\n"), "RTSP/1.0 200 OK\r\nCSeq: 17\r\nSession: {S}\r\n\r\n"},
        // Playing, the transport stays as it is.
        {request("SETUP", url + "/track1", "CSeq: 18\r\nSession: {S}\r\nTransport: RTP/AVP/TCP;interleaved=8-9\r\n"),
         "RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: 18\r\nSession: {S}\r\n\r\n"},
        {request("SETUP", url + "/track1", "CSeq: 19\r\nSession: {S}\r\nTransport: RTP/AVP/TCP;interleaved=4-5\r\n"),
         "RTSP/1.0 200 OK\r\nCSeq: 19\r\nSession: {S};timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n\r\n"},
        {request("RECORD", url, "CSeq: 20\r\n"), "RTSP/1.0 501 Not Implemented\r\nCSeq: 20\r\nSession: {S}\r\n\r\n"},
        {request("DESCRIBE", "", "CSeq: 21\r\n"), "RTSP/1.0 400 Bad Request\r\nCSeq: 21\r\nSession: {S}\r\n\r\n"},
        {request("TEARDOWN", url, "CSeq: 22\r\nSession: {S}\r\n"), "RTSP/1.0 200 OK\r\nCSeq: 22\r\n\r\n"},
        {request("TEARDOWN", url, "CSeq: 23\r\nSession: {S}\r\n"), "RTSP/1.0 454 Session Not Found\r\nCSeq: 23\r\n\r\n"},
    };
    std::string session;
    auto with_session = [&](std::string text) {
        for (size_t at; (at = text.find("{S}")) != std::string::npos;)
            text.replace(at, 3, session);
        return text;
    };
    for (const auto& k : cases) {
        const std::string r = c.exchange(with_session(k.request));
        if (session.empty() && k.reply.find("{S}") != std::string::npos)
            session = header(r, "Session").substr(0, header(r, "Session").find(';'));
        EXPECT_EQ(r, with_session(k.reply)) << k.request;
    }
    EXPECT_FALSE(session.empty());
    // The connection survives every answer; bytes on a channel that are no RTCP
    // end it.
    std::string r = c.exchange("OPTIONS * RTSP/1.0\r\n\r\n");
    EXPECT_EQ(header(r, "CSeq"), "0");
    EXPECT_TRUE(c.send(std::string("$\x01\x00\x03xyz", 7)));
    EXPECT_TRUE(c.closed_by_server());
}

TEST_F(rtsp_server_test, describe_finds_the_stream_by_its_path)
{
    sdp_store::store(1, true, false,
                     "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n");
    g_group_config[0].stream[1].rtsp_uri = "/live/one";
    g_system_config.rtsp_default_stream = 1;
    rtsp_client c(port);
    struct {
        const char* url;
        const char* status;
        bool has_track;
    } cases[] = {
        {"rtsp://h/live/one", "RTSP/1.0 200 OK", true},
        {"rtsp://h/live/one?x=1", "RTSP/1.0 200 OK", true},  // no match: the default stream, 1
        {"rtsp://h", "RTSP/1.0 200 OK", true},
    };
    for (const auto& k : cases) {
        std::string r = c.exchange(request("DESCRIBE", k.url, "CSeq: 1\r\n"));
        EXPECT_EQ(status_line(r), k.status) << k.url;
        EXPECT_EQ(header(r, "Content-Base"), k.url);
        EXPECT_EQ(header(r, "Content-Type"), "application/sdp");
        std::string body = r.substr(r.find("\r\n\r\n") + 4);
        EXPECT_EQ(std::to_string(body.size()), header(r, "Content-Length"));
        EXPECT_EQ(body.find("a=control:track1\r\n") != std::string::npos, k.has_track) << body;
    }
    g_system_config.rtsp_default_stream = -1;
    EXPECT_EQ(status_line(c.exchange(request("DESCRIBE", "rtsp://h/nothing", "CSeq: 1\r\n"))),
              "RTSP/1.0 404 Stream Not Found");
}

// DESCRIBE gives only a description that offers every track the stream's outputs
// carry; otherwise the player learns why: an output switched off, an encoder that
// failed to start, or a stream whose muxers are opening again (ask again shortly).
// A SETUP of a track the description no longer offers is refused; the connection
// and the other sessions go on.
TEST_F(rtsp_server_test, describe_answers_only_with_a_whole_description)
{
    g_group_config[1].stream[1].rtsp_enable = 1;  // 5: video now, audio expected
    g_group_config[1].stream[2].rtsp_enable = 1;  // 6: its encoder failed
    g_group_config[1].stream[3].rtsp_enable = 1;  // 7: nothing described yet
    sdp_store::expect(5, true, true);
    sdp_store::store(5, true, false, h264_section);
    sdp_store::store(6, true, false, h264_section);
    failed_encoders = 1 << 6 | 1 << 2;  // 2 too: its switched-off output answers first
    set_encoder_state_probes({nullptr, encoder_failed});
    const std::string restarting = "RTSP/1.0 503 Stream Restarting\r\nCSeq: 1\r\nRetry-After: 1\r\n\r\n";
    const struct {
        const char* url;
        std::string reply;  // exact, or only the status line when it ends in "*"
    } cases[] = {
        {"rtsp://h/2", "RTSP/1.0 404 Stream Not Found*"},
        {"rtsp://h/6", "RTSP/1.0 503 Encoder Failed To Start\r\nCSeq: 1\r\n\r\n"},
        {"rtsp://h/5", restarting},
        {"rtsp://h/7", restarting},
        {"rtsp://h/0", "RTSP/1.0 200 OK*"},
    };
    rtsp_client c(port);
    for (const auto& k : cases) {
        const std::string r = c.exchange(request("DESCRIBE", k.url, "CSeq: 1\r\n"));
        if (k.reply.back() == '*')
            EXPECT_EQ(status_line(r) + "*", k.reply) << k.url;
        else
            EXPECT_EQ(r, k.reply) << k.url;
    }
    // The audio muxer opened: the description is whole.
    sdp_store::store(5, false, false, aac_section);
    std::string r = c.exchange(request("DESCRIBE", "rtsp://h/5", "CSeq: 2\r\n"));
    EXPECT_EQ(status_line(r), "RTSP/1.0 200 OK");
    EXPECT_NE(r.find("a=control:track2\r\n"), std::string::npos) << r;

    // Described with audio; the audio is gone before its SETUP (and the video of
    // a stream whose muxers restart meanwhile).
    rtsp_client d(port);
    ASSERT_EQ(status_line(d.exchange(request("DESCRIBE", "rtsp://h/6", "CSeq: 1\r\n"))),
              "RTSP/1.0 503 Encoder Failed To Start");
    ASSERT_EQ(status_line(d.exchange(request("DESCRIBE", "rtsp://h/5", "CSeq: 1\r\n"))), "RTSP/1.0 200 OK");
    sdp_store::expect(5, true, false);
    sdp_store::clear();
    sdp_store::store(5, true, false, h264_section);
    const std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    EXPECT_EQ(d.exchange(request("SETUP", "rtsp://h/5/track2", "CSeq: 2\r\n" + transport)),
              "RTSP/1.0 404 Track Not Found\r\nCSeq: 2\r\n\r\n");
    const std::string set_up = d.exchange(request("SETUP", "rtsp://h/5/track1", "CSeq: 3\r\n" + transport));
    EXPECT_EQ(status_line(set_up), "RTSP/1.0 200 OK");
    const std::string session = header(set_up, "Session").substr(0, header(set_up, "Session").find(';'));
    // While the stream restarts a SETUP answers as DESCRIBE does, and changes nothing.
    sdp_store::clear();
    EXPECT_EQ(d.exchange(request("SETUP", "rtsp://h/5/track1", "CSeq: 4\r\n" + transport)),
              "RTSP/1.0 503 Stream Restarting\r\nCSeq: 4\r\nSession: " + session + "\r\nRetry-After: 1\r\n\r\n");
    rtsp_client e(port);
    EXPECT_EQ(e.exchange(request("SETUP", "rtsp://h/5/track1", "CSeq: 1\r\n" + transport)),
              "RTSP/1.0 503 Stream Restarting\r\nCSeq: 1\r\nRetry-After: 1\r\n\r\n");
    EXPECT_EQ(status_line(e.exchange(request("PLAY", "rtsp://h/5", "CSeq: 2\r\n"))),
              "RTSP/1.0 455 Method Not Valid in This State");
    // Nor does a stream whose encoder failed, or whose RTSP output is off.
    EXPECT_EQ(status_line(e.exchange(request("SETUP", "rtsp://h/6/track1", "CSeq: 3\r\n" + transport))),
              "RTSP/1.0 503 Encoder Failed To Start");
    EXPECT_EQ(status_line(e.exchange(request("SETUP", "rtsp://h/2/track1", "CSeq: 4\r\n" + transport))),
              "RTSP/1.0 404 Stream Not Found");
    EXPECT_EQ(status_line(e.exchange(request("PLAY", "rtsp://h/5", "CSeq: 5\r\n"))),
              "RTSP/1.0 455 Method Not Valid in This State");
    EXPECT_EQ(status_line(c.exchange(request("OPTIONS", "*", "CSeq: 3\r\n"))), "RTSP/1.0 200 OK");
    EXPECT_EQ(status_line(d.exchange(request("OPTIONS", "*", "CSeq: 5\r\n"))), "RTSP/1.0 200 OK");
}

TEST_F(rtsp_server_test, credentials_guard_describe_setup_and_play)
{
    g_system_config.httpts_password_enable = 1;
    rtsp_client c(port);
    const std::string url = "rtsp://h/0";
    const std::string setup = "CSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n";
    std::string r = c.exchange(request("DESCRIBE", url, "CSeq: 1\r\n"));
    EXPECT_EQ(r, "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Basic realm=\"qarn\"\r\n\r\n");
    EXPECT_EQ(status_line(c.exchange(request("DESCRIBE", url, "CSeq: 1\r\nAuthorization: Basic eDp5\r\n"))),
              "RTSP/1.0 401 Unauthorized");
    // Without accepted credentials the connection may not set up the stream, so
    // it has nothing to play.
    EXPECT_EQ(status_line(c.exchange(request("SETUP", url + "/track1", setup))), "RTSP/1.0 401 Unauthorized");
    EXPECT_EQ(status_line(c.exchange(request("SETUP", url + "/track1", setup + "Authorization: Basic eDp5\r\n"))),
              "RTSP/1.0 401 Unauthorized");
    EXPECT_EQ(status_line(c.exchange(request("PLAY", url, "CSeq: 3\r\n"))),
              "RTSP/1.0 455 Method Not Valid in This State");
    EXPECT_EQ(playing(0), 0u);
    // A SETUP without a DESCRIBE brings its own credentials.
    rtsp_client d(port);
    EXPECT_EQ(status_line(d.exchange(request("SETUP", url + "/track1", setup))), "RTSP/1.0 401 Unauthorized");
    EXPECT_EQ(status_line(d.exchange(
                  request("SETUP", url + "/track1", setup + "Authorization: Basic YWRtaW46dHVsaXA=\r\n"))),
              "RTSP/1.0 200 OK");

    EXPECT_EQ(status_line(c.exchange(request("DESCRIBE", url, "CSeq: 4\r\nAuthorization: Basic YWRtaW46dHVsaXA=\r\n"))),
              "RTSP/1.0 200 OK");
    EXPECT_EQ(status_line(c.exchange(request("SETUP", url + "/track1", setup))), "RTSP/1.0 200 OK");
    EXPECT_EQ(status_line(c.exchange(request("PLAY", url, "CSeq: 5\r\n"))), "RTSP/1.0 200 OK");
    EXPECT_TRUE(rtsp_test::wait_until([] { return playing(0) == 1; }));
    // A refused DESCRIBE changes nothing of the session.
    EXPECT_EQ(status_line(c.exchange(request("DESCRIBE", url, "CSeq: 6\r\n"))), "RTSP/1.0 401 Unauthorized");
    EXPECT_EQ(status_line(c.exchange(request("PLAY", url, "CSeq: 7\r\n"))), "RTSP/1.0 200 OK");
    EXPECT_EQ(playing(0), 1u);

    // Without a registered check every protected DESCRIBE is refused.
    rtsp_set_credentials_check(nullptr);
    EXPECT_EQ(status_line(c.exchange(request("DESCRIBE", url, "CSeq: 6\r\nAuthorization: Basic YWRtaW46dHVsaXA=\r\n"))),
              "RTSP/1.0 401 Unauthorized");
}

TEST_F(rtsp_server_test, play_records_live_until_teardown_or_close)
{
    rtsp_client c(port);
    EXPECT_EQ(status_line(c.exchange(request("PLAY", "rtsp://h/0", "CSeq: 1\r\n"))),
              "RTSP/1.0 455 Method Not Valid in This State");  // nothing set up: no media, no 200
    EXPECT_EQ(playing(0), 0u);
    play(c, "rtsp://h/0", "RTP/AVP;unicast;client_port=6000-6001");
    EXPECT_EQ(status_line(c.exchange(request("PLAY", "rtsp://h/0", "CSeq: 5\r\n"))), "RTSP/1.0 200 OK");
    // The PLAY reply leaves before the server files the client as playing.
    EXPECT_TRUE(rtsp_test::wait_until([] { return playing(0) == 1; }));  // PLAY twice: one record
    EXPECT_EQ(playing(0), 1u);
    EXPECT_EQ(status_line(c.exchange(request("TEARDOWN", "rtsp://h/0", "CSeq: 6\r\n"))), "RTSP/1.0 200 OK");
    EXPECT_EQ(playing(0), 0u);  // gone before the reply
    // A refused DESCRIBE between PLAY and TEARDOWN changes nothing: the media
    // plays on, and TEARDOWN stops it.
    play(c, "rtsp://h/0", "RTP/AVP;unicast;client_port=6000-6001");
    EXPECT_EQ(status_line(c.exchange(request("DESCRIBE", "rtsp://h/2", "CSeq: 8\r\n"))), "RTSP/1.0 404 Stream Not Found");
    EXPECT_EQ(playing(0), 1u);
    EXPECT_EQ(status_line(c.exchange(request("TEARDOWN", "rtsp://h/0", "CSeq: 9\r\n"))), "RTSP/1.0 200 OK");
    EXPECT_EQ(playing(0), 0u);
    // The connection stays usable; closing it without TEARDOWN removes its record.
    play(c, "rtsp://h/0", "RTP/AVP;unicast;client_port=6000-6001");
    EXPECT_EQ(rtsp_connection_count(), 1);
    c.close();
    EXPECT_TRUE(rtsp_test::wait_until([] { return playing(0) == 0 && rtsp_connection_count() == 0; }));
}

// A request that names a session the connection does not hold (never set up, torn
// down, or one of an earlier connection, as after a restart of the unit) gets 454,
// a SETUP of a track the description does not name 404; the client sets up again
// and plays.
TEST_F(rtsp_server_test, unknown_sessions_and_tracks_are_refused_and_the_client_sets_up_again)
{
    const std::string url = "rtsp://127.0.0.1/0";
    auto not_found = [](int cseq) {
        return "RTSP/1.0 454 Session Not Found\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
    };
    rtsp_client c(port);
    ASSERT_EQ(status_line(c.exchange(request("DESCRIBE", url, "CSeq: 1\r\n"))), "RTSP/1.0 200 OK");
    int cseq = 2;
    // Nothing set up yet: every method that names a session is told it is unknown.
    for (const char* method : {"PLAY", "GET_PARAMETER", "SET_PARAMETER", "TEARDOWN", "SETUP"}) {
        EXPECT_EQ(c.exchange(request(method, url, "CSeq: " + std::to_string(cseq) + "\r\nSession: 31337\r\n")),
                  not_found(cseq))
            << method;
        ++cseq;
    }
    EXPECT_EQ(playing(0), 0u);
    for (const char* track : {"/trackID=99", "/track3", "/track1x"}) {
        EXPECT_EQ(c.exchange(request("SETUP", url + track, "CSeq: 20\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")),
                  "RTSP/1.0 404 Track Not Found\r\nCSeq: 20\r\n\r\n")
            << track;
    }
    auto set_up = [&](int at) {
        const std::string r = c.exchange(
            request("SETUP", url + "/track1", "CSeq: " + std::to_string(at) + "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
        EXPECT_EQ(status_line(r), "RTSP/1.0 200 OK") << r;
        return header(r, "Session").substr(0, header(r, "Session").find(';'));
    };
    const std::string first = set_up(21);
    ASSERT_FALSE(first.empty());
    // Another session than the one held is unknown, for SETUP too.
    EXPECT_EQ(c.exchange(request("PLAY", url, "CSeq: 22\r\nSession: " + first + "0\r\n")), not_found(22));
    EXPECT_EQ(c.exchange(request("SETUP", url + "/track2", "CSeq: 23\r\nSession: x" + first +
                                                              "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n")),
              not_found(23));
    EXPECT_EQ(playing(0), 0u);
    // Its own session plays, and keeps its id with a timeout parameter or blanks.
    EXPECT_EQ(c.exchange(request("PLAY", url, "CSeq: 24\r\nSession: " + first + "\r\n")),
              "RTSP/1.0 200 OK\r\nCSeq: 24\r\nSession: " + first + "\r\n\r\n");
    EXPECT_TRUE(rtsp_test::wait_until([] { return playing(0) == 1; }));
    EXPECT_EQ(status_line(c.exchange(request("GET_PARAMETER", url, "CSeq: 25\r\nSession:  " + first + ";timeout=60\r\n"))),
              "RTSP/1.0 200 OK");
    EXPECT_EQ(header(c.exchange(request("GET_PARAMETER", url, "CSeq: 26\r\n")), "Session"), first);
    // PAUSE is not offered, in any session.
    EXPECT_EQ(status_line(c.exchange(request("PAUSE", url, "CSeq: 27\r\nSession: " + first + "\r\n"))),
              "RTSP/1.0 501 Not Implemented");
    EXPECT_EQ(status_line(c.exchange(request("PAUSE", url, "CSeq: 27\r\nSession: x" + first + "\r\n"))),
              "RTSP/1.0 501 Not Implemented");
    // Torn down, the session is gone: naming it again is refused.
    EXPECT_EQ(status_line(c.exchange(request("TEARDOWN", url, "CSeq: 28\r\nSession: " + first + "\r\n"))),
              "RTSP/1.0 200 OK");
    EXPECT_TRUE(rtsp_test::wait_until([] { return playing(0) == 0; }));
    EXPECT_EQ(c.exchange(request("PLAY", url, "CSeq: 29\r\nSession: " + first + "\r\n")), not_found(29));
    EXPECT_EQ(c.exchange(request("TEARDOWN", url, "CSeq: 30\r\nSession: " + first + "\r\n")), not_found(30));
    EXPECT_EQ(playing(0), 0u);
    // The client sets up again and plays; media reaches it.
    const std::string second = set_up(31);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(status_line(c.exchange(request("PLAY", url, "CSeq: 32\r\nSession: " + second + "\r\n"))),
              "RTSP/1.0 200 OK");
    ASSERT_TRUE(rtsp_test::wait_until([] { return playing(0) == 1; }));
    send(0, true, rtp_packet(idr_start));
    int channel = -1;
    std::vector<uint8_t> payload;
    do {
        ASSERT_TRUE(c.frame(channel, payload));
    } while (channel != 0);
    EXPECT_EQ(payload, rtp_packet(idr_start));

    // A new connection (a client back after a restart of the unit) that names the
    // session of the earlier one is told to set up again, and does.
    rtsp_client again(port);
    EXPECT_EQ(again.exchange(request("PLAY", url, "CSeq: 1\r\nSession: " + second + "\r\n")), not_found(1));
    play(again, url, "RTP/AVP/TCP;unicast;interleaved=0-1");
    EXPECT_TRUE(rtsp_test::wait_until([] { return playing(0) == 2; }));
}

// The session states of RFC 2326 Appendix A and the answer each method gets in
// each, as the RFC's server table gives them for a live server without PAUSE or
// RECORD: OPTIONS and DESCRIBE never look at the session; a session the server
// did not name (another connection's, an unknown one) is not found; PLAY needs a
// session set up, TEARDOWN one to end; a SETUP that would move the tracks of a
// playing session is not valid then.
enum class session_state { init, ready, playing };
enum class named { own, none, foreign, unknown };

struct table_answer {
    int status;
    session_state after;
};

table_answer rfc_answer(const std::string& method, session_state state, named naming)
{
    const bool known = naming == named::own || naming == named::none;
    if (method == "OPTIONS" || method == "DESCRIBE")
        return {200, state};
    if (method == "PAUSE" || method == "ANNOUNCE" || method == "RECORD" || method == "FLY")
        return {501, state};
    if (!known)
        return {454, state};
    if (method == "GET_PARAMETER" || method == "SET_PARAMETER")
        return {200, state};
    if (method == "SETUP")
        return {200, state == session_state::init ? session_state::ready : state};
    if (method == "SETUP moved")  // the same track, its transport changed
        return state == session_state::playing ? table_answer{455, state}
                                                : table_answer{200, state == session_state::init ? session_state::ready : state};
    if (method == "PLAY")
        return state == session_state::init ? table_answer{455, state} : table_answer{200, session_state::playing};
    if (method == "TEARDOWN")
        return {state == session_state::init ? 454 : 200, session_state::init};
    return {0, state};
}

// Every method in every state, naming the connection's own session, none, another
// connection's and an unknown one, over interleaved TCP and unicast UDP: the
// status from the table, and the media after it: RTP only while the session
// plays, only on the track it set up (video), none once it ended.
TEST_F(rtsp_server_test, every_method_in_every_state_answers_as_the_state_table_says)
{
    const std::string url = "rtsp://127.0.0.1/0";
    const char* methods[] = {"OPTIONS", "DESCRIBE", "SETUP",    "SETUP moved", "PLAY",  "PAUSE",
                             "TEARDOWN", "GET_PARAMETER", "SET_PARAMETER", "ANNOUNCE", "RECORD", "FLY"};
    // Another connection's session, in Ready: no request of another touches it.
    rtsp_client neighbour(port);
    const std::string neighbours_setup = neighbour.exchange(
        request("SETUP", url + "/track1", "CSeq: 1\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n"));
    const std::string foreign = header(neighbours_setup, "Session").substr(0, header(neighbours_setup, "Session").find(';'));
    ASSERT_FALSE(foreign.empty()) << neighbours_setup;
    int cases = 0;
    for (bool tcp : {true, false}) {
        for (session_state state : {session_state::init, session_state::ready, session_state::playing}) {
            for (const char* method : methods) {
                for (named naming : {named::own, named::none, named::foreign, named::unknown}) {
                    if (naming == named::own && state == session_state::init)
                        continue;  // no session of its own yet
                    const std::string label = std::string(tcp ? "TCP " : "UDP ") + method + " in state " +
                                              std::to_string(int(state)) + " naming " + std::to_string(int(naming));
                    SCOPED_TRACE(label);
                    ++cases;
                    rtsp_test::udp_listener rtp[2], rtcp[2];
                    auto transport = [&](int which) {
                        return tcp ? "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * which) + "-" +
                                         std::to_string(2 * which + 1)
                                   : "RTP/AVP;unicast;client_port=" + std::to_string(rtp[which].port) + "-" +
                                         std::to_string(rtcp[which].port);
                    };
                    rtsp_client c(port);
                    int cseq = 1;
                    auto ask = [&](const std::string& m, const std::string& u, const std::string& more) {
                        return c.exchange(request(m, u, "CSeq: " + std::to_string(cseq++) + "\r\n" + more));
                    };
                    std::string own;
                    if (state != session_state::init) {
                        const std::string r = ask("SETUP", url + "/track1", "Transport: " + transport(0) + "\r\n");
                        ASSERT_EQ(status_line(r), "RTSP/1.0 200 OK") << r;
                        own = header(r, "Session").substr(0, header(r, "Session").find(';'));
                    }
                    if (state == session_state::playing) {
                        ASSERT_EQ(status_line(ask("PLAY", url, "Session: " + own + "\r\n")), "RTSP/1.0 200 OK");
                        ASSERT_TRUE(rtsp_test::wait_until([] { return playing(0) == 1; }));
                    }
                    const std::string session = naming == named::own       ? own
                                                : naming == named::foreign ? foreign
                                                : naming == named::unknown ? "4711"
                                                                           : "";
                    const std::string session_line = session.empty() ? "" : "Session: " + session + "\r\n";
                    const std::string m = method;
                    std::string r;
                    if (m == "SETUP")
                        r = ask("SETUP", url + "/track1", session_line + "Transport: " + transport(0) + "\r\n");
                    else if (m == "SETUP moved")
                        r = ask("SETUP", url + "/track1", session_line + "Transport: " + transport(1) + "\r\n");
                    else
                        r = ask(m, m == "OPTIONS" ? "*" : url, session_line);
                    const table_answer expected = rfc_answer(m, state, naming);
                    EXPECT_EQ(atoi(r.c_str() + 9), expected.status) << r;
                    EXPECT_EQ(header(r, "CSeq"), std::to_string(cseq - 1));
                    // A reply names no session but the one the connection holds.
                    const std::string replied = header(r, "Session");
                    const std::string held = expected.after == session_state::init ? "" : own;
                    if (!replied.empty() && !(held.empty() && expected.status == 200 && m.compare(0, 5, "SETUP") == 0))
                        EXPECT_EQ(replied.substr(0, replied.find(';')), held) << r;
                    if (held.empty() && expected.after != session_state::init)
                        own = replied.substr(0, replied.find(';'));
                    if (expected.after == session_state::playing)
                        ASSERT_TRUE(rtsp_test::wait_until([] { return playing(0) == 1; }));
                    else
                        EXPECT_EQ(playing(0), 0u);

                    // The media that follows: a key picture and audio. Interleaved
                    // frames queued before a reply arrive before it; datagrams on
                    // loopback are there once sent.
                    const int video_port = m == "SETUP moved" && expected.status == 200 ? 1 : 0;
                    send(0, true, rtp_packet(idr_start));
                    send(0, false, rtp_packet({0x44}));
                    ask("OPTIONS", "*", "");
                    int video = 0, stray = 0;
                    int channel = -1;
                    std::vector<uint8_t> payload;
                    while (c.frame(channel, payload, 0))
                        ++(channel == 2 * video_port && payload == rtp_packet(idr_start) ? video : stray);
                    for (int i = 0; i < 2; ++i) {
                        for (std::vector<uint8_t> p; !(p = rtp[i].receive(0)).empty();)
                            ++(i == video_port ? video : stray);
                        while (!rtcp[i].receive(0).empty())
                            ;  // the sender reports in front of a first packet
                    }
                    EXPECT_EQ(video, expected.after == session_state::playing ? 1 : 0);
                    EXPECT_EQ(stray, 0);
                    // The state after: PLAY is valid in it, or not.
                    const std::string again = ask("PLAY", url, "");
                    EXPECT_EQ(status_line(again), expected.after == session_state::init
                                                      ? "RTSP/1.0 455 Method Not Valid in This State"
                                                      : "RTSP/1.0 200 OK");
                    c.close();
                    ASSERT_TRUE(rtsp_test::wait_until([] { return playing(0) == 0; }));
                    // The neighbour's session is untouched.
                    EXPECT_EQ(status_line(neighbour.exchange(request("GET_PARAMETER", url, "CSeq: 2\r\nSession: " +
                                                                                               foreign + "\r\n"))),
                              "RTSP/1.0 200 OK");
                }
            }
        }
    }
    EXPECT_EQ(cases, 2 * 12 * (4 + 4 + 3));
}

TEST_F(rtsp_server_test, an_oversized_request_closes_the_connection)
{
    rtsp_client c(port);
    c.send("OPTIONS * RTSP/1.0\r\nX-Filler: " + std::string(20000, 'x'));
    EXPECT_TRUE(c.closed_by_server());
    rtsp_client d(port);
    EXPECT_EQ(status_line(d.exchange("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")), "RTSP/1.0 200 OK");
}

TEST_F(rtsp_server_test, udp_clients_get_rtp_and_rtcp_from_the_server_ports)
{
    rtsp_test::udp_listener rtp1, rtcp1, rtp2, rtcp2, audio_rtp, audio_rtcp;
    rtsp_client a(port), b(port);
    const std::string url = "rtsp://127.0.0.1/0";
    auto ports = [](const rtsp_test::udp_listener& x, const rtsp_test::udp_listener& y) {
        return "RTP/AVP;unicast;client_port=" + std::to_string(x.port) + "-" + std::to_string(y.port);
    };
    play(a, url, ports(rtp1, rtcp1), ports(audio_rtp, audio_rtcp));
    play(b, url, ports(rtp2, rtcp2));

    // Mid-GOP: audio flows at once, video waits for the start of a key picture.
    send(0, true, rtp_packet(p_slice));
    send(0, false, rtp_packet({0x11}));
    send(0, true, rtp_packet(idr_start));
    send(0, true, rtsp_test::rtcp_report());
    int from = 0;
    EXPECT_EQ(audio_rtp.receive(10000, &from), rtp_packet({0x11}));
    EXPECT_EQ(from, 20082);
    for (auto* rx : {&rtp1, &rtp2}) {
        EXPECT_EQ(rx->receive(10000, &from), rtp_packet(idr_start));
        EXPECT_EQ(from, 20080);
    }
    // The report goes out under the track's sender, with the counts of what it sent.
    for (auto* rx : {&rtcp1, &rtcp2}) {
        const std::vector<uint8_t> report = rx->receive(10000, &from);
        const std::vector<uint8_t> sent = rtsp_test::rtcp_report();
        ASSERT_EQ(report.size(), sent.size());
        EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + 20, report.begin()));
        EXPECT_EQ(from, 20081);
    }
    // Once started, every packet goes through; b set up no audio and gets none.
    send(0, true, rtp_packet(p_slice));
    EXPECT_EQ(rtp1.receive(10000), rtp_packet(p_slice));
    EXPECT_EQ(rtp2.receive(10000), rtp_packet(p_slice));
    EXPECT_TRUE(rtp2.receive(0).empty());
}

// A session set up after a TEARDOWN on the same connection plays the tracks it set
// up, none of the ports of the session before.
TEST_F(rtsp_server_test, a_session_after_teardown_plays_only_its_own_tracks)
{
    rtsp_test::udp_listener video_rtp, video_rtcp, first_audio, first_audio_rtcp, audio_rtp, audio_rtcp;
    auto ports = [](const rtsp_test::udp_listener& x, const rtsp_test::udp_listener& y) {
        return "RTP/AVP;unicast;client_port=" + std::to_string(x.port) + "-" + std::to_string(y.port);
    };
    rtsp_client c(port);
    const std::string url = "rtsp://127.0.0.1/0";
    play(c, url, ports(video_rtp, video_rtcp), ports(first_audio, first_audio_rtcp));
    ASSERT_EQ(status_line(c.exchange(request("TEARDOWN", url, "CSeq: 5\r\n"))), "RTSP/1.0 200 OK");
    ASSERT_TRUE(rtsp_test::wait_until([] { return playing(0) == 0; }));
    const std::string setup =
        c.exchange(request("SETUP", url + "/track2", "CSeq: 6\r\nTransport: " + ports(audio_rtp, audio_rtcp) + "\r\n"));
    ASSERT_EQ(status_line(setup), "RTSP/1.0 200 OK");
    const std::string session = header(setup, "Session").substr(0, header(setup, "Session").find(';'));
    ASSERT_EQ(status_line(c.exchange(request("PLAY", url, "CSeq: 7\r\nSession: " + session + "\r\n"))),
              "RTSP/1.0 200 OK");
    ASSERT_TRUE(rtsp_test::wait_until([] { return playing(0) == 1; }));
    send(0, true, rtp_packet(idr_start));
    send(0, false, rtp_packet({0x33}));
    EXPECT_EQ(audio_rtp.receive(10000), rtp_packet({0x33}));
    for (auto* old : {&video_rtp, &video_rtcp, &first_audio, &first_audio_rtcp})
        EXPECT_TRUE(old->receive(200).empty()) << "a port of the session torn down: " << old->port;
}

TEST_F(rtsp_server_test, interleaved_clients_get_rtp_frames_on_their_channels)
{
    rtsp_client c(port);
    play(c, "rtsp://h/0", "RTP/AVP/TCP;unicast;interleaved=4-5", "RTP/AVP/TCP;unicast;interleaved=6-7");
    // The PLAY reply leaves before the server files the client as playing.
    ASSERT_TRUE(rtsp_test::wait_until([] { return playing(0) == 1; }));
    send(0, true, rtp_packet(p_slice));
    send(0, true, rtsp_test::rtcp_report());
    send(0, true, rtp_packet(idr_start));
    send(0, false, rtp_packet({0x22}));
    // The sender report on the video's RTCP channel; ahead of the first picture a
    // report of each track that has one (the video's, carried on to now); then
    // the media on their channels.
    const int channels[] = {5, 5, 4, 6};
    const std::vector<uint8_t> report = rtsp_test::rtcp_report();
    for (int expected : channels) {
        int channel = -1;
        std::vector<uint8_t> payload;
        ASSERT_TRUE(c.frame(channel, payload)) << expected;
        EXPECT_EQ(channel, expected);
        if (channel == 5) {
            ASSERT_EQ(payload.size(), report.size());
            EXPECT_TRUE(std::equal(report.begin(), report.begin() + 8, payload.begin())) << "the track's SSRC";
        } else {
            EXPECT_EQ(payload, channel == 4 ? rtp_packet(idr_start) : rtp_packet({0x22}));
        }
    }
    // A reply still comes whole between the frames.
    EXPECT_EQ(status_line(c.exchange(request("GET_PARAMETER", "rtsp://h/0", "CSeq: 9\r\n"))), "RTSP/1.0 200 OK");

    // A description asked for while the media flows comes whole too: no frame
    // between its head and its body.
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        while (sending)
            send(0, true, rtp_packet(p_slice));
    });
    std::string broken;
    for (int i = 0; i < 300 && broken.empty(); ++i) {
        const std::string r = c.exchange(request("DESCRIBE", "rtsp://h/0", "CSeq: 10\r\n"));
        if (r.empty() || r.substr(r.find("\r\n\r\n") + 4).rfind("v=0", 0) != 0)
            broken = "DESCRIBE " + std::to_string(i) + ": " + r;
    }
    sending = false;
    sender.join();
    EXPECT_EQ(broken, "");
}

// A muxer that restarts with what the clients were described (a new picture size
// changes only format parameters) plays on to them; one whose track changed
// (AAC became G.711) ends them before its first packet: an RTCP BYE of each track
// they set up, on their RTCP channels or ports, then the connection.
TEST_F(rtsp_server_test, a_changed_track_ends_its_sessions_with_a_goodbye)
{
    rtsp_test::udp_listener video_rtp, video_rtcp, audio_rtp, audio_rtcp;
    rtsp_client tcp(port), udp(port);
    auto ports = [](const rtsp_test::udp_listener& x, const rtsp_test::udp_listener& y) {
        return "RTP/AVP;unicast;client_port=" + std::to_string(x.port) + "-" + std::to_string(y.port);
    };
    play(tcp, "rtsp://h/0", "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3");
    play(udp, "rtsp://127.0.0.1/0", ports(video_rtp, video_rtcp), ports(audio_rtp, audio_rtcp));
    auto from = [](uint32_t ssrc, std::vector<uint8_t> p) {
        for (int i = 0; i < 4; ++i)
            p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
        return p;
    };
    const std::vector<uint8_t> kept_ssrc = {0x11, 0x22, 0x33, 0x44};
    int channel = -1;
    std::vector<uint8_t> payload;
    const struct {
        const char* what;
        bool video;
        std::vector<uint8_t> packet;
    } before[] = {
        {"the first video muxer", true, rtp_packet(idr_start)},
        {"the first audio muxer", false, rtp_packet({0x33})},
        {"a video muxer of a new picture size", true, from(0xABCDEF01, rtp_packet(idr_start))},
    };
    for (const auto& b : before) {
        if (b.video && b.packet[8] == 0xAB)
            sdp_store::store(0, true, false, "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 x=2\r\n");
        send(0, b.video, b.packet);
        ASSERT_TRUE(tcp.frame(channel, payload)) << b.what;
        EXPECT_EQ(channel, b.video ? 0 : 2) << b.what;
        EXPECT_TRUE(std::equal(kept_ssrc.begin(), kept_ssrc.end(), payload.begin() + 8)) << b.what;
        const std::vector<uint8_t> datagram = (b.video ? video_rtp : audio_rtp).receive(10000);
        ASSERT_GE(datagram.size(), 12u) << b.what;
        EXPECT_TRUE(std::equal(kept_ssrc.begin(), kept_ssrc.end(), datagram.begin() + 8)) << b.what;
    }

    testing::internal::CaptureStdout();
    sdp_store::store(0, false, false, "v=0\r\nm=audio 0 RTP/AVP 8\r\n");
    send(0, false, from(0x55667788, rtp_packet({0x44})));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("the description of stream 0 changed, closing"), std::string::npos) << log;
    const std::vector<uint8_t> bye = {0x81, 203, 0, 1, 0x11, 0x22, 0x33, 0x44};
    std::set<int> goodbyes;
    while (tcp.frame(channel, payload, 2000)) {
        EXPECT_EQ(payload, bye) << "channel " << channel << ": no packet of the new format";
        goodbyes.insert(channel);
    }
    EXPECT_EQ(goodbyes, (std::set<int>{1, 3}));
    EXPECT_TRUE(tcp.closed_by_server());
    EXPECT_EQ(video_rtcp.receive(10000), bye);
    EXPECT_EQ(audio_rtcp.receive(10000), bye);
    EXPECT_TRUE(audio_rtp.receive(500).empty()) << "no packet of the new format";
    EXPECT_TRUE(udp.closed_by_server());
    EXPECT_EQ(playing(0), 0u);
}

// A stream that stops serving RTSP (switched off, or its encoder failed to start)
// ends its sessions at the next check, each with an RTCP BYE.
TEST_F(rtsp_server_test, a_stream_that_stops_serving_ends_its_sessions_with_a_goodbye)
{
    set_encoder_state_probes({nullptr, encoder_failed});
    const struct {
        const char* what;
        std::function<void(bool)> stop;  // true: stop serving, false: serve again
    } cases[] = {
        {"switched off", [](bool stop) { g_group_config[0].stream[0].rtsp_enable = stop ? 0 : 1; }},
        {"encoder failed", [](bool stop) { failed_encoders = stop ? 1 : 0; }},
    };
    for (const auto& c : cases) {
        rtsp_client client(port);
        play(client, "rtsp://h/0", "RTP/AVP/TCP;unicast;interleaved=0-1");
        send(0, true, rtp_packet(idr_start));
        int channel = -1;
        std::vector<uint8_t> payload;
        ASSERT_TRUE(client.frame(channel, payload)) << c.what;
        EXPECT_EQ(rtsp_server()->end_outdated_sessions(), 0) << c.what;
        c.stop(true);
        testing::internal::CaptureStdout();
        EXPECT_EQ(rtsp_server()->end_outdated_sessions(), 1) << c.what;
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(client.frame(channel, payload)) << c.what;
        EXPECT_EQ(channel, 1) << c.what;
        EXPECT_EQ(payload, (std::vector<uint8_t>{0x81, 203, 0, 1, 0x11, 0x22, 0x33, 0x44})) << c.what;
        EXPECT_TRUE(client.closed_by_server()) << c.what;
        EXPECT_TRUE(rtsp_test::wait_until([] { return playing(0) == 0; })) << c.what;
        c.stop(false);
    }
}

TEST_F(rtsp_server_test, ts_over_rtsp_clients_join_at_the_tables_in_front_of_a_key_picture)
{
    using rtsp_test::rtp_ts_packet;
    using rtsp_test::ts_layout;
    g_system_config.ts_over_rtsp = 1;
    sdp_store::store(0, true, true, "");
    rtsp_test::udp_listener rtp, rtcp;
    rtsp_client tcp(port), udp(port);
    play(tcp, "rtsp://h/0", "RTP/AVP/TCP;unicast;interleaved=0-1");
    play(udp, "rtsp://127.0.0.1/0",
         "RTP/AVP;unicast;client_port=" + std::to_string(rtp.port) + "-" + std::to_string(rtcp.port));
    // Mid-picture, then tables at the end of a packet whose key picture begins the
    // next one: both clients start with the tables, the TS packets ahead of them
    // nulled, and from then on get every packet as it is.
    send(0, true, rtp_ts_packet("vvvvvvv", 1));
    send(0, true, rtp_ts_packet("aaVvvPM", 2));
    send(0, true, rtp_ts_packet("Kvvvvvv", 3));
    send(0, true, rtp_ts_packet("vvVvvPM", 4));
    const std::vector<std::string> expected = {"_____PM", "Kvvvvvv", "vvVvvPM"};
    for (size_t i = 0; i < expected.size(); ++i) {
        int channel = -1;
        std::vector<uint8_t> payload;
        ASSERT_TRUE(tcp.frame(channel, payload)) << i;
        EXPECT_EQ(channel, 0);
        EXPECT_EQ(ts_layout(payload), expected[i]) << i;
        EXPECT_EQ(payload[3], uint8_t(i + 2)) << i;
        const std::vector<uint8_t> datagram = rtp.receive(10000);
        EXPECT_EQ(ts_layout(datagram), expected[i]) << i;
        EXPECT_EQ(datagram.size() > 3 ? datagram[3] : 0, uint8_t(i + 2)) << i;
    }
    for (const auto& e : play_registry::instance().snapshot(0))
        EXPECT_EQ(e.second.wait_key_frame, 0u);
}

TEST_F(rtsp_server_test, a_client_that_stops_reading_stalls_no_one)
{
    g_system_config.net_packet_drop_threshold = 200;
    rtsp_client slow(port), fast(port);
    play(slow, "rtsp://h/0", "RTP/AVP/TCP;unicast;interleaved=0-1");
    play(fast, "rtsp://h/0", "RTP/AVP/TCP;unicast;interleaved=0-1");
    std::vector<uint8_t> body(8000, 0x55);
    body[0] = 0x7C;
    body[1] = 0x85;
    const std::vector<uint8_t> key = rtp_packet(body);
    body[1] = 0x81;
    const std::vector<uint8_t> other = rtp_packet(body);
    // Far more than the slow client's socket buffers and queue hold: every call
    // returns, the fast client receives every packet, and the slow one is made to
    // wait for the next key picture once its queue is full.
    // Sent in batches that the fast client drains in between (its queue stays far
    // below the limit).
    bool slow_rearmed = false;
    for (int i = 0; i < 3000; i += 100) {
        for (int j = i; j < i + 100; ++j)
            send(0, true, j % 100 == 0 ? key : other);
        for (int j = i; j < i + 100; ++j) {
            int channel = -1;
            std::vector<uint8_t> payload;
            ASSERT_TRUE(fast.frame(channel, payload, 30000)) << j;
            ASSERT_EQ(payload, j % 100 == 0 ? key : other) << j;
        }
        for (const auto& e : play_registry::instance().snapshot(0))
            slow_rearmed = slow_rearmed || e.second.wait_key_frame;
    }
    EXPECT_TRUE(slow_rearmed);

    // The reader keeps its session as players do (a request within the session
    // timeout): the checks below look up to four stall limits ahead, and on a
    // loaded machine the sending above may take a good part of the timeout.
    ASSERT_EQ(status_line(fast.exchange(request("GET_PARAMETER", "rtsp://h/0", "CSeq: 9\r\n"))),
              "RTSP/1.0 200 OK");

    // The checks below run on a clock of their own, seconds ahead of the
    // kernel's: the reader's last acknowledgements (a receiver may delay one) must
    // have come first, or its socket would look as if it held bytes untaken.
    rtsp_manager& server = *rtsp_server();
    ASSERT_TRUE(rtsp_test::wait_until([&] {
        for (const auto& e : play_registry::instance().snapshot(0)) {
            tcp_delivery d;
            if (server.service().delivery(e.first, d) && d.held == 0 && server.service().queued_bytes(e.first) == 0)
                return true;
        }
        return false;
    }));

    // The session check ends the client that takes nothing of what its socket
    // holds once that lasted the stall limit; the one that reads stays. (On a
    // loaded machine the connection's send time-out may have ended the
    // non-reader already while the batches went out: it alone, either way.)
    const int64_t now = rtsp_steady_ms();
    const int64_t limit_ms = rtsp_manager::rtsp_stall_limit_s * 1000;
    EXPECT_EQ(server.end_silent_sessions(now), 0);
    EXPECT_EQ(server.end_silent_sessions(now + limit_ms - 1000), 0);
    // Later checks, each past the limit from the one before, all within the
    // session timeout (the kernel may still have moved a few bytes in between).
    int ended = 0;
    for (int64_t t = now + limit_ms + 500; ended == 0 && t < now + 4 * limit_ms; t += limit_ms + 500)
        ended = server.end_silent_sessions(t);
    EXPECT_LE(ended, 1);
    EXPECT_TRUE(slow.closed_by_server());
    EXPECT_TRUE(rtsp_test::wait_until([] { return playing(0) == 1; }));
    send(0, true, key);
    int channel = -1;
    std::vector<uint8_t> payload;
    EXPECT_TRUE(fast.frame(channel, payload, 30000));
}

// A session lives while its player sends requests or RTCP reports within the
// announced timeout; one that sends neither, or sends bytes that are no RTCP to
// the server's ports, is ended when the timeout has passed.
TEST_F(rtsp_server_test, silent_sessions_end_after_the_announced_timeout)
{
    rtsp_test::udp_listener rtp[3], rtcp[3];
    rtsp_client quiet(port), reporting(port), junk(port);
    rtsp_client* clients[3] = {&quiet, &reporting, &junk};
    const std::string url = "rtsp://127.0.0.1/0";
    const std::string setup = quiet.exchange(
        request("SETUP", url + "/track1", "CSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=" +
                                              std::to_string(rtp[0].port) + "-" + std::to_string(rtcp[0].port) + "\r\n"));
    const std::string session = header(setup, "Session");
    EXPECT_EQ(session.substr(session.find(';')), ";timeout=" + std::to_string(rtsp_session_timeout_s));
    for (int i = 0; i < 3; ++i)
        play(*clients[i], url,
             "RTP/AVP;unicast;client_port=" + std::to_string(rtp[i].port) + "-" + std::to_string(rtcp[i].port));
    rtsp_manager& server = *rtsp_server();
    const int64_t now = rtsp_steady_ms();
    const int64_t timeout_ms = int64_t(rtsp_session_timeout_s) * 1000;
    EXPECT_EQ(server.end_silent_sessions(now + timeout_ms - 2000), 0);

    // A report from the client's RTCP port to the server's video RTCP port, and
    // bytes that are no RTCP from another client's.
    auto send_from = [](const rtsp_test::udp_listener& from, const std::vector<uint8_t>& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(20081);
        ASSERT_EQ(sendto(from.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(bytes.size()));
    };
    send_from(rtcp[1], rtsp_test::rtcp_report());
    send_from(rtcp[2], {0x47, 'j', 'u', 'n', 'k', '!', '!', '!'});
    EXPECT_EQ(server.end_silent_sessions(now + timeout_ms + 2000), 2);
    EXPECT_TRUE(quiet.closed_by_server());
    EXPECT_TRUE(junk.closed_by_server());
    EXPECT_TRUE(rtsp_test::wait_until([] { return playing(0) == 1; }));
    EXPECT_EQ(status_line(reporting.exchange(request("GET_PARAMETER", url, "CSeq: 9\r\n"))),
              "RTSP/1.0 200 OK");
}

TEST_F(rtsp_server_test, multicast_clients_share_one_group)
{
    rtsp_multicast_groups& groups = rtsp_multicast_groups::instance();
    const std::string url = "rtsp://h/4";
    rtsp_client a(port), b(port), c(port);
    // A multicast stream sends to its group only: a unicast transport is refused.
    for (const char* unicast : {"RTP/AVP/TCP;interleaved=0-1", "RTP/AVP;unicast;client_port=5000-5001"})
        EXPECT_EQ(status_line(a.exchange(request("SETUP", url + "/track1",
                                                 std::string("CSeq: 1\r\nTransport: ") + unicast + "\r\n"))),
                  "RTSP/1.0 461 Unsupported Transport");
    // Set up without a DESCRIBE: the URL names the stream.
    std::string r = a.exchange(request("SETUP", url + "/track1", "CSeq: 2\r\nTransport: RTP/AVP;multicast\r\n"));
    EXPECT_EQ(header(r, "Transport"), "RTP/AVP;multicast;destination=239.9.9.9;ttl=64;port=1250-1251");
    r = a.exchange(request("SETUP", url + "/track2", "CSeq: 3\r\nTransport: RTP/AVP;multicast\r\n"));
    EXPECT_EQ(header(r, "Transport"), "RTP/AVP;multicast;destination=239.9.9.9;ttl=64;port=1252-1253");
    a.exchange(request("PLAY", url, "CSeq: 4\r\n"));
    EXPECT_EQ(groups.references(1, 0), 1);
    a.exchange(request("PLAY", url, "CSeq: 5\r\n"));
    EXPECT_EQ(groups.references(1, 0), 1);  // one reference per connection
    play(b, url, "RTP/AVP;multicast");       // video only
    EXPECT_EQ(groups.references(1, 0), 2);
    EXPECT_EQ(ntohs(uint16_t(groups.socket_of(1, 0, 2).port)), 1252);  // a's audio pair stays open
    EXPECT_EQ(playing(4), 0u);

    // A connection that never played cannot release another's reference.
    c.exchange(request("DESCRIBE", url, "CSeq: 1\r\n"));
    c.exchange(request("TEARDOWN", url, "CSeq: 2\r\n"));
    EXPECT_EQ(groups.references(1, 0), 2);
    b.exchange(request("TEARDOWN", url, "CSeq: 6\r\n"));
    // The session ends after its reply is written: on a busy machine the reply can
    // reach the client before the reference is released.
    EXPECT_TRUE(rtsp_test::wait_until([&] { return groups.references(1, 0) == 1; }));
    EXPECT_EQ(groups.send(1, 0, true, false, idr_start.data(), 3), 0);
    a.close();  // vanishes without TEARDOWN
    EXPECT_TRUE(rtsp_test::wait_until([&] { return groups.references(1, 0) == 0; }));
    EXPECT_EQ(groups.send(1, 0, true, false, idr_start.data(), 3), -1);
    EXPECT_EQ(groups.socket_of(1, 0, 0).socket, -1);
}

TEST_F(rtsp_server_test, multicast_groups_refuse_and_reopen)
{
    rtsp_multicast_groups& groups = rtsp_multicast_groups::instance();
    EXPECT_EQ(groups.join(4, 0, 1, 2, 3, 4), -2);
    EXPECT_EQ(groups.join(1, 0, -1, -1, 5, -1), -3);
    EXPECT_EQ(groups.join(0, 0, 1000, 1001, -1, -1), -1);  // not in multicast mode
    EXPECT_EQ(groups.join(1, 0, 1000, 1001, -1, -1), 0);
    EXPECT_GE(groups.socket_of(1, 0, 0).socket, 1);
    EXPECT_EQ(groups.socket_of(1, 0, 2).socket, -1);  // only the video pair
    // The address changes under a playing client: the sockets move, the count stays.
    g_group_config[1].stream[0].rtsp_multicast_ip = "239.9.9.10";
    EXPECT_EQ(groups.join(1, 0, 1000, 1001, -1, -1), 1);
    EXPECT_EQ(groups.references(1, 0), 2);
    in_addr moved{groups.socket_of(1, 0, 0).address};
    EXPECT_STREQ(inet_ntoa(moved), "239.9.9.10");
    EXPECT_EQ(groups.leave(1, 0), 0);
    EXPECT_EQ(groups.leave(1, 0), 0);
    EXPECT_EQ(groups.leave(1, 0), 0);  // at 0: nothing changes
    EXPECT_EQ(groups.references(1, 0), 0);
    EXPECT_EQ(groups.leave(0, 4), -2);
    EXPECT_EQ(groups.send(1, 0, true, false, nullptr, 0), -1);
}

TEST(udp_target, joins_multicast_groups_and_allows_broadcast_elsewhere)
{
    struct {
        const char* ip;
        bool joined;
    } cases[] = {{"239.1.1.1", true}, {"224.0.0.5", false}, {"192.168.1.20", false}};
    for (const auto& c : cases) {
        udp_target t;
        ASSERT_TRUE(t.open(nullptr, 0, false));
        t.set_destination(c.ip, 5000, 7);
        int broadcast = 0;
        unsigned char ttl = 0;
        socklen_t len = sizeof broadcast;
        getsockopt(t.socket, SOL_SOCKET, SO_BROADCAST, &broadcast, &len);
        len = sizeof ttl;
        getsockopt(t.socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len);
        EXPECT_EQ(broadcast != 0, !c.joined) << c.ip;
        EXPECT_EQ(ttl, 7) << c.ip;
        EXPECT_EQ(ntohs(uint16_t(t.port)), 5000);
        t.close();
    }
    udp_target t;
    EXPECT_FALSE(t.open("no-such-host.invalid", 0, false));
    EXPECT_EQ(t.socket, -1);
    ASSERT_TRUE(t.open(nullptr, 0, true));
    int reuse = 0;
    socklen_t len = sizeof reuse;
    getsockopt(t.socket, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
    EXPECT_NE(reuse, 0);
    t.close();
}

} // namespace
