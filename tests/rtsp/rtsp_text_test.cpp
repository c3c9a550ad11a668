// The RTSP server's pure parts: request framing and grammar, the key-picture test
// on RTP payloads, where a client joins MPEG-TS over RTP, one RTP sender per track
// across muxers, the SDP store, the SAP packet and announcer and the play registry.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "core/settings.h"
#include "outputs/rtp_continuity.h"
#include "outputs/rtp_key_picture.h"
#include "outputs/rtp_ts_join.h"
#include "outputs/rtsp_play_registry.h"
#include "outputs/rtsp_request.h"
#include "outputs/sap_announcer.h"
#include "outputs/sdp_store.h"
#include "tests/rtsp/rtsp_test_support.h"

namespace {

using rtsp_test::rtp_packet;

std::vector<std::string> units_of(std::string buffer, std::string* rest = nullptr, rtsp_unit* last = nullptr)
{
    std::vector<std::string> out;
    for (;;) {
        std::string request;
        rtsp_unit u = rtsp_next_unit(buffer, request);
        if (u == rtsp_unit::request)
            out.push_back(request);
        else if (u == rtsp_unit::interleaved)
            out.push_back("<frame>");
        else {
            if (last)
                *last = u;
            break;
        }
    }
    if (rest)
        *rest = buffer;
    return out;
}

// A SET_PARAMETER with the given header line(s) and body.
std::string set_parameter(const std::string& fields, const std::string& body)
{
    return "SET_PARAMETER rtsp://h/0 RTSP/1.0\r\nCSeq: 3\r\n" + fields + "\r\n\r\n" + body;
}

TEST(rtsp_framing, requests_frames_and_partial_bytes)
{
    const std::string a = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    const std::string b = "PLAY rtsp://h/0 RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    const std::string frame = std::string("$\x01\x00\x04", 4) + "\r\n\r\n";
    struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> units;
        std::string rest;
    } cases[] = {
        {"two requests in one chunk, in order", a + b, {a, b}, ""},
        {"a request without its blank line waits", a.substr(0, a.size() - 2), {}, a.substr(0, a.size() - 2)},
        {"a client frame in front is dropped, even holding a blank line", frame + b, {"<frame>", b}, ""},
        {"a frame whose length is not complete waits", std::string("$\x00\x00\x10xx", 6), {},
         std::string("$\x00\x00\x10xx", 6)},
        {"three bytes of a frame wait", std::string("$\x00\x00", 3), {}, std::string("$\x00\x00", 3)},
        {"line breaks before a request are skipped", "\r\n\r\n" + a, {a}, ""},
        {"without Content-Length what follows the head is the next request's",
         "SET_PARAMETER * RTSP/1.0\r\n\r\nx: y", {"SET_PARAMETER * RTSP/1.0\r\n\r\n"}, "x: y"},
        // A body goes with its head, whatever it holds: never a request of its own.
        {"a body of Content-Length is taken with its head", set_parameter("Content-Length: " + std::to_string(a.size()), a) + b,
         {set_parameter("Content-Length: " + std::to_string(a.size()), ""), b}, ""},
        {"the field's name in any case, blanks around its value",
         set_parameter("content-LENGTH:\t" + std::to_string(a.size()) + " ", a),
         {set_parameter("content-LENGTH:\t" + std::to_string(a.size()) + " ", "")}, ""},
        {"the same length twice", set_parameter("Content-Length: 2\r\nContent-Length: 2", "xy"),
         {set_parameter("Content-Length: 2\r\nContent-Length: 2", "")}, ""},
        {"a body not yet whole waits", set_parameter("Content-Length: " + std::to_string(a.size() + 1), a), {},
         set_parameter("Content-Length: " + std::to_string(a.size() + 1), a)},
        {"a field that only begins with the name is another", set_parameter("Content-Lengths: 5", "") + b,
         {set_parameter("Content-Lengths: 5", ""), b}, ""},
    };
    for (const auto& c : cases) {
        std::string rest;
        EXPECT_EQ(units_of(c.bytes, &rest), c.units) << c.name;
        EXPECT_EQ(rest, c.rest) << c.name;
    }
    // One byte at a time: answered once, after the byte that completes the blank line.
    std::string buffer, request;
    int answered = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        buffer += a[i];
        if (rtsp_next_unit(buffer, request) == rtsp_unit::request) {
            ++answered;
            EXPECT_EQ(i, a.size() - 1);
        }
    }
    EXPECT_EQ(answered, 1);
}

// A Content-Length that cannot be read leaves the request's end unknown: the
// unit is bad, and nothing after it is taken as a request.
TEST(rtsp_framing, a_request_whose_end_is_unknown_is_bad)
{
    for (const char* fields : {"Content-Length: x", "Content-Length: -1", "Content-Length: 1 2", "Content-Length:",
                               "Content-Length : 2", "Content-Length: 2\r\nContent-Length: 3", "Content-Length"}) {
        rtsp_unit last = rtsp_unit::none;
        EXPECT_TRUE(units_of(set_parameter(fields, "OPTIONS * RTSP/1.0\r\n\r\n"), nullptr, &last).empty()) << fields;
        EXPECT_EQ(last, rtsp_unit::bad) << fields;
    }
    // A body past the limit of a request is the limit's.
    rtsp_unit last = rtsp_unit::none;
    units_of(set_parameter("Content-Length: " + std::to_string(rtsp_max_request), ""), nullptr, &last);
    EXPECT_EQ(last, rtsp_unit::too_large);
    units_of(set_parameter("Content-Length: 99999999999999999999", ""), nullptr, &last);
    EXPECT_EQ(last, rtsp_unit::too_large);
}

TEST(rtsp_framing, a_head_over_the_limit_ends_the_connection)
{
    rtsp_unit last = rtsp_unit::none;
    units_of(std::string(rtsp_max_request, 'A'), nullptr, &last);
    EXPECT_EQ(last, rtsp_unit::none);
    units_of(std::string(rtsp_max_request + 1, 'A'), nullptr, &last);
    EXPECT_EQ(last, rtsp_unit::too_large);
    units_of("OPTIONS * RTSP/1.0\r\nX: " + std::string(rtsp_max_request, 'x') + "\r\n\r\n", nullptr, &last);
    EXPECT_EQ(last, rtsp_unit::too_large);
}

TEST(rtsp_grammar, header_lookup_is_exact_and_falls_back)
{
    const auto lines = rtsp_split_lines("SETUP rtsp://h/0/track2 RTSP/1.0\r\nCSeq: 7\r\nsession: 9\r\n"
                                        "Session:8\r\nTransport: \r\n\r\nCSeq: 99\r\n");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(rtsp_method(lines), "SETUP");
    EXPECT_EQ(rtsp_header_value(lines, "CSeq: ", "0"), "7");
    EXPECT_EQ(rtsp_header_value(lines, "Session: ", "fresh"), "fresh");  // lower case, no blank: not found
    EXPECT_EQ(rtsp_header_value(lines, "Transport: ", "none"), "none");  // empty value
    EXPECT_EQ(rtsp_header_value(lines, "SETUP rtsp://"), "h/0/track2 RTSP/1.0");
    EXPECT_TRUE(rtsp_split_lines("\r\nOPTIONS * RTSP/1.0\r\n\r\n").empty());
}

TEST(rtsp_grammar, urls_paths_tracks_and_transports)
{
    struct {
        const char* line;
        bool ok;
        const char* path;
    } urls[] = {
        {"DESCRIBE rtsp://10.0.0.1:554/0 RTSP/1.0", true, "/0"},
        {"DESCRIBE rtsp://10.0.0.1/0?x=1 RTSP/1.0", true, "/0?x=1"},
        {"DESCRIBE rtsp://10.0.0.1:554 RTSP/1.0", true, "rtsp://10.0.0.1:554"},
        {"DESCRIBE /live/a", true, "/live/a"},
        {"DESCRIBE", false, ""},
        {"DESCRIBE  RTSP/1.0", false, ""},
    };
    for (const auto& u : urls) {
        std::string url;
        EXPECT_EQ(rtsp_request_url(u.line, url), u.ok) << u.line;
        if (u.ok) {
            EXPECT_EQ(rtsp_url_path(url), u.path) << u.line;
        }
    }
    // The track is the SETUP URL's last piece; any other name is no track.
    struct {
        const char* url;
        int track;
    } tracks[] = {
        {"rtsp://h/0/track1", 1},        {"rtsp://h/0/track2", 2},     {"rtsp://h/0?k=v/track1", 1},
        {"rtsp://h/0/track2?x=1", 2},    {"rtsp://h/track1/track2", 2}, {"rtsp://h/track2/track1", 1},
        {"rtsp://h/0", 0},               {"rtsp://h/0/trackID=99", 0}, {"rtsp://h/0/track3", 0},
        {"rtsp://h/0/track1x", 0},       {"rtsp://h/0/", 0},           {"", 0},
    };
    for (const auto& t : tracks)
        EXPECT_EQ(rtsp_setup_track(t.url), t.track) << t.url;
    struct {
        const char* value;
        const char* id;
    } sessions[] = {{"77", "77"}, {"77;timeout=60", "77"}, {" 77 ;timeout=60", "77"}, {";timeout=5", ""}, {"", ""}};
    for (const auto& s : sessions)
        EXPECT_EQ(rtsp_session_id_of(s.value), s.id) << s.value;

    struct {
        const char* value;
        bool interleaved, client_port, multicast;
        int first, second;
    } transports[] = {
        {"RTP/AVP/TCP;unicast;interleaved=0-1", true, false, false, 0, 1},
        {"RTP/AVP/TCP;unicast;interleaved=4-5", true, false, false, 4, 5},
        {"RTP/AVP;unicast;client_port=5002-5003", false, true, false, 5002, 5003},
        {"RTP/AVP;unicast;client_port=5002", false, true, false, 5002, -1},
        {"RTP/AVP;multicast", false, false, true, -1, -1},
        {"RTP/AVP;unicast;client_port=x-y", false, true, false, -1, -1},
        {"RTP/AVP;client_port=99999999999-1", false, true, false, -1, -1},
        {"", false, false, false, -1, -1},
    };
    for (const auto& t : transports) {
        rtsp_transport_request r = rtsp_parse_transport(t.value);
        EXPECT_EQ(r.interleaved, t.interleaved) << t.value;
        EXPECT_EQ(r.client_port, t.client_port) << t.value;
        EXPECT_EQ(r.multicast, t.multicast) << t.value;
        EXPECT_EQ(r.first, t.first) << t.value;
        EXPECT_EQ(r.second, t.second) << t.value;
    }
}

TEST(rtp_key_picture, reads_the_payload_type_and_start_bit)
{
    std::vector<uint8_t> long_extension = rtp_packet({0x7C, 0x85}, 0, 0);
    long_extension[15] = 40;  // claims 40 words that are not there
    struct {
        const char* name;
        payload_type codec;
        std::vector<uint8_t> packet;
        bool key;
    } cases[] = {
        {"H.264 FU-A start of an IDR", payload_h264, rtp_packet({0x7C, 0x85, 1, 2}), true},
        {"H.264 FU-A middle of an IDR", payload_h264, rtp_packet({0x7C, 0x05, 1, 2}), false},
        {"H.264 FU-A start of a P slice", payload_h264, rtp_packet({0x5C, 0x81, 1, 2}), false},
        {"H.264 single IDR unit", payload_h264, rtp_packet({0x65, 0x88, 1}), true},
        {"H.264 single P slice whose second byte looks like IDR", payload_h264, rtp_packet({0x41, 0x85, 0x85}), false},
        {"H.264 STAP-A with SPS and PPS", payload_h264, rtp_packet({0x78, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xCE}), true},
        {"H.264 STAP-A with SEI only", payload_h264, rtp_packet({0x78, 0, 2, 0x06, 0x05}), false},
        {"H.264 STAP-A whose size runs past the end", payload_h264, rtp_packet({0x78, 0, 9, 0x67}), false},
        {"H.264 FU-A after two CSRCs", payload_h264, rtp_packet({0x7C, 0x85, 1}, 2), true},
        {"H.264 FU-A after a header extension", payload_h264, rtp_packet({0x7C, 0x85, 1}, 0, 2), true},
        {"H.264 extension longer than the packet", payload_h264, long_extension, false},
        {"H.265 FU start of an IDR_W_RADL", payload_h265, rtp_packet({0x62, 0x01, 0x93, 1}), true},
        {"H.265 FU start of a TRAIL_R", payload_h265, rtp_packet({0x62, 0x01, 0x81, 1}), false},
        {"H.265 FU middle of an IDR", payload_h265, rtp_packet({0x62, 0x01, 0x13, 1}), false},
        {"H.265 AP with VPS", payload_h265, rtp_packet({0x60, 0x01, 0, 3, 0x40, 0x01, 0x0C}), true},
        {"H.265 single CRA", payload_h265, rtp_packet({0x2A, 0x01, 5}), true},
        {"header only", payload_h264, rtp_packet({}), false},
        {"not RTP version 2", payload_h264, {0x00, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x7C, 0x85}, false},
        {"MJPEG always passes", payload_mjpeg, rtp_packet({0, 0}), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rtp_starts_key_picture(c.codec, c.packet.data(), int(c.packet.size())), c.key) << c.name;
    EXPECT_FALSE(rtp_starts_key_picture(payload_h264, nullptr, 0));
}

TEST(rtp_key_picture, rtcp_is_told_by_its_packet_type)
{
    for (int type = 0; type < 256; ++type) {
        const uint8_t p[2] = {0x80, uint8_t(type)};
        bool expected = (type >= 192 && type <= 195) || (type >= 200 && type <= 210);
        EXPECT_EQ(rtp_is_rtcp(p, 2), expected) << type;
    }
    EXPECT_FALSE(rtp_is_rtcp(nullptr, 1));
}

TEST(rtp_ts_join, starts_at_the_tables_in_front_of_a_key_picture)
{
    using rtsp_test::rtp_ts_packet;
    struct {
        const char* name;
        bool video_less;
        std::vector<std::string> stream;  // the RTP packets fed, as TS layouts
        std::vector<size_t> joins;        // the packets that are join points
        std::vector<std::string> start;   // what a client joining at the last one is sent
    } cases[] = {
        {"tables and key in one packet, a picture ahead of them nulled", false, {"aVvPMKv"}, {0}, {"___PMKv"}},
        {"tables at the end of one packet, the key in the next", false, {"aaVvvPM", "Kvvvvvv"}, {1},
         {"_____PM", "Kvvvvvv"}},
        {"padding between tables and key", false, {"aaaaaPM", "_______", "__Kvvvv"}, {2},
         {"_____PM", "_______", "__Kvvvv"}},
        {"a picture between tables and key waits for the next tables", false,
         {"PMVvvvv", "vvvvKvv", "aaPMKvv"}, {2}, {"__PMKvv"}},
        {"a picture and new tables in one packet", false, {"PMVvPMa", "Kvvvvvv"}, {1}, {"____PMa", "Kvvvvvv"}},
        {"a key without tables in front", false, {"Kvvvvvv", "vvvvvvv"}, {}, {}},
        {"after a join the next one needs tables again", false, {"PMKvvvv", "vvvvvvv", "Kvvvvvv"}, {0},
         {"PMKvvvv"}},
        {"without video the tables are the join point", true, {"aaaaaaa", "aaPMAaa"}, {1}, {"__PMAaa"}},
    };
    for (const auto& c : cases) {
        rtp_ts_join join;
        std::vector<size_t> joins;
        std::vector<std::string> start;
        for (size_t i = 0; i < c.stream.size(); ++i) {
            const std::vector<uint8_t> packet = rtp_ts_packet(c.stream[i], uint16_t(i));
            if (!join.feed(packet.data(), int(packet.size()), c.video_less))
                continue;
            joins.push_back(i);
            start.clear();
            for (size_t k = 0; k < join.start().size(); ++k) {
                const std::vector<uint8_t>& sent = join.start()[k];
                start.push_back(rtsp_test::ts_layout(sent));
                // The RTP headers are the packets' own, in order.
                EXPECT_EQ(sent[3], uint8_t(i + 1 - join.start().size() + k)) << c.name;
            }
        }
        EXPECT_EQ(joins, c.joins) << c.name;
        EXPECT_EQ(start, c.start) << c.name;
    }

    // A hold that outgrows its bound starts again at the next tables.
    rtp_ts_join join;
    std::vector<uint8_t> p = rtp_ts_packet("aaaaaPM");
    EXPECT_FALSE(join.feed(p.data(), int(p.size()), false));
    p = rtp_ts_packet("aaaaaaa");
    for (size_t i = 0; i < rtp_ts_join::max_held; ++i)
        EXPECT_FALSE(join.feed(p.data(), int(p.size()), false));
    p = rtp_ts_packet("Kvvvvvv");
    EXPECT_FALSE(join.feed(p.data(), int(p.size()), false));
    // Nor does a packet that is not RTP join.
    EXPECT_FALSE(join.feed(p.data() + 12, int(p.size()) - 12, false));
}

// An RTP packet of one muxer: its SSRC, sequence number and time stamp.
std::vector<uint8_t> muxer_packet(uint32_t ssrc, uint16_t seq, uint32_t ts, int payload = 100)
{
    std::vector<uint8_t> p(size_t(12 + payload), 0);
    p[0] = 0x80;
    p[1] = 96;
    p[2] = uint8_t(seq >> 8), p[3] = uint8_t(seq);
    for (int i = 0; i < 4; ++i) {
        p[size_t(4 + i)] = uint8_t(ts >> (24 - 8 * i));
        p[size_t(8 + i)] = uint8_t(ssrc >> (24 - 8 * i));
    }
    return p;
}

uint32_t word(const std::vector<uint8_t>& p, size_t at)
{
    return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

// A compound RTCP packet as FFmpeg's muxer sends it: a sender report and an SDES,
// with a BYE when the muxer closes.
std::vector<uint8_t> muxer_report(uint32_t ssrc, uint32_t rtp_time, bool bye = false,
                                  uint32_t ntp_seconds = 0xE0000000u, uint32_t ntp_fraction = 0x80000000u)
{
    std::vector<uint8_t> p = {0x80, 200, 0, 6};
    for (uint32_t v : {ssrc, ntp_seconds, ntp_fraction, rtp_time, 7u, 700u})
        for (int i = 0; i < 4; ++i)
            p.push_back(uint8_t(v >> (24 - 8 * i)));
    const std::vector<uint8_t> sdes = {0x81, 202, 0, 2, 0, 0, 0, 0, 1, 1, 'x', 0};
    p.insert(p.end(), sdes.begin(), sdes.end());
    for (int i = 0; i < 4; ++i)
        p[size_t(32 + i)] = uint8_t(ssrc >> (24 - 8 * i));
    if (bye) {
        const std::vector<uint8_t> b = {0x81, 203, 0, 1, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8),
                                        uint8_t(ssrc)};
        p.insert(p.end(), b.begin(), b.end());
    }
    return p;
}

// Muxers that follow one another on a track (a restart of the stream) go out as
// one sender: the first SSRC, sequence numbers on by one, time stamps on by the
// time that passed; their reports in the same terms, their BYE held back, and
// RTCP of a muxer that sent no RTP yet dropped.
TEST(rtp_continuity, muxers_after_one_another_are_one_sender)
{
    rtp_continuity c;
    std::vector<uint8_t> p = muxer_packet(0xAAAA, 65534, 4000000000u);
    std::vector<uint8_t> report = muxer_report(0xAAAA, 4000000000u);
    EXPECT_EQ(c.rewrite(report.data(), int(report.size()), true, 90000, 0), rtp_continuity::drop)
        << "a report before any RTP";
    EXPECT_EQ(c.rewrite(p.data(), int(p.size()), false, 90000, 1000000), rtp_continuity::same_source);
    EXPECT_EQ(word(p, 8), 0xAAAAu);
    EXPECT_EQ(rtp_seq_of(p.data()), 65534);
    p = muxer_packet(0xAAAA, 65535, 4000003000u);
    c.rewrite(p.data(), int(p.size()), false, 90000, 1033000);

    report = muxer_report(0xAAAA, 4000003000u);
    EXPECT_EQ(c.rewrite(report.data(), int(report.size()), true, 90000, 1040000), rtp_continuity::same_source);
    EXPECT_EQ(word(report, 16), 4000003000u);
    EXPECT_EQ(word(report, 20), 2u) << "packets sent under the SSRC";
    EXPECT_EQ(word(report, 24), 200u) << "their payload bytes";
    std::vector<uint8_t> closing = muxer_report(0xAAAA, 4000003000u, true);
    EXPECT_EQ(c.rewrite(closing.data(), int(closing.size()), true, 90000, 1050000), rtp_continuity::drop)
        << "the BYE of a muxer that closes";

    // A new muxer 2 s later, its numbers anywhere: sequence 0 after 65535, the time
    // 2 s (less the last packet's 33 ms) of 90 kHz on, wrapping past 2^32.
    const struct {
        uint32_t ssrc;
        uint16_t seq;
        uint32_t ts;
        int64_t at_us;
        rtp_continuity::result result;
        uint16_t out_seq;
        uint32_t out_ts;
    } steps[] = {
        {0xBBBB, 17, 5, 3033000, rtp_continuity::new_source, 0, uint32_t(4000003000ull + 180000)},
        {0xBBBB, 18, 3005, 3066000, rtp_continuity::same_source, 1, uint32_t(4000003000ull + 183000)},
        {0xCCCC, 900, 100, 3066000, rtp_continuity::new_source, 2, uint32_t(4000003000ull + 183001)},
        {0xCCCC, 901, 4294967295u, 3100000, rtp_continuity::same_source, 3,
         uint32_t(4000003000ull + 183001 + 4294967195ull)},
    };
    for (const auto& s : steps) {
        p = muxer_packet(s.ssrc, s.seq, s.ts);
        EXPECT_EQ(c.starts_new_source(p.data(), int(p.size()), false), s.result == rtp_continuity::new_source);
        EXPECT_EQ(c.rewrite(p.data(), int(p.size()), false, 90000, s.at_us), s.result) << s.ssrc << " " << s.seq;
        EXPECT_EQ(word(p, 8), 0xAAAAu);
        EXPECT_EQ(rtp_seq_of(p.data()), s.out_seq);
        EXPECT_EQ(rtp_time_of(p.data()), s.out_ts) << s.ssrc << " " << s.seq;
    }
    // The new muxer's report: its SSRC and RTP time mapped like its packets.
    report = muxer_report(0xCCCC, 105);
    EXPECT_EQ(c.rewrite(report.data(), int(report.size()), true, 90000, 3110000), rtp_continuity::same_source);
    EXPECT_EQ(word(report, 4), 0xAAAAu);
    EXPECT_EQ(word(report, 32), 0xAAAAu) << "the SDES chunk";
    EXPECT_EQ(word(report, 16), uint32_t(4000003000ull + 183001 + 5));
    EXPECT_EQ(word(report, 20), 6u);
    // An old muxer's late report, and broken RTCP, are not sent.
    report = muxer_report(0xBBBB, 1);
    EXPECT_EQ(c.rewrite(report.data(), int(report.size()), true, 90000, 3120000), rtp_continuity::drop);
    report.resize(20);
    EXPECT_EQ(c.rewrite(report.data(), int(report.size()), true, 90000, 3120000), rtp_continuity::drop);

    // A report for a client that starts now: the last one carried on by 0.5 s.
    uint8_t now[28];
    ASSERT_TRUE(c.current_report(now, 90000, 3610000));
    std::vector<uint8_t> r(now, now + 28);
    EXPECT_EQ(r[1], 200);
    EXPECT_EQ(word(r, 4), 0xAAAAu);
    EXPECT_EQ(word(r, 8), 0xE0000001u) << "half a second carried into the seconds";
    EXPECT_EQ(word(r, 12), 0u);
    EXPECT_EQ(word(r, 16), uint32_t(4000003000ull + 183001 + 5 + 45000));
    rtp_continuity fresh;
    EXPECT_FALSE(fresh.current_report(now, 90000, 0));
}

// A muxer's report ahead of its first packet gives its mapping of RTP time to the
// wall clock: a new muxer's time stamps are moved onto the mapping that the
// sender keeps, so that each time stamp keeps meaning the same wall-clock time
// (the tracks of a stream keep their relation). Where that mapping would take a
// time stamp back, time goes on by the time that passed and the new muxer's
// mapping is kept from then on.
TEST(rtp_continuity, a_new_muxer_keeps_the_mapping_of_the_reports)
{
    rtp_continuity c;
    const uint32_t r0 = 1000000;
    const uint32_t second = 0xE0000000u;
    struct step {
        const char* what;
        bool report;
        uint32_t ssrc;
        uint16_t seq;
        uint32_t ts;           // the muxer's own RTP time (of the report too)
        uint32_t ntp_seconds;  // a report's wall clock (whole seconds)
        int64_t at_us;
        rtp_continuity::result result;
        uint32_t out_ts;       // the RTP time that goes out (a report's RTP time)
    };
    const step steps[] = {
        {"the first muxer's report", true, 0xA, 0, r0, second, 0, rtp_continuity::drop, 0},
        {"its first packet", false, 0xA, 10, r0, 0, 0, rtp_continuity::same_source, r0},
        {"a packet 1 s on", false, 0xA, 11, r0 + 90000, 0, 1000000, rtp_continuity::same_source, r0 + 90000},
        // Restarted: its report names its own RTP time for 10 s after the first.
        {"the next muxer's report", true, 0xB, 0, 77, second + 10, 9000000, rtp_continuity::drop, 0},
        {"its first packet, 0.2 s after its report", false, 0xB, 500, 77 + 18000, 0, 9000000,
         rtp_continuity::new_source, r0 + 10 * 90000 + 18000},
        {"its later report", true, 0xB, 0, 77 + 2 * 90000, second + 12, 11000000, rtp_continuity::same_source,
         r0 + 12 * 90000},
        // A muxer whose mapping would go back before what was sent: on by the time
        // that passed since the last packet (2.5 s), and its report's mapping from
        // then on.
        {"a report that goes back", true, 0xC, 0, 5000, second + 3, 11500000, rtp_continuity::drop, 0},
        {"its first packet", false, 0xC, 9, 5000, 0, 11500000, rtp_continuity::new_source,
         r0 + 10 * 90000 + 18000 + 225000},
        {"its later report", true, 0xC, 0, 5000 + 90000, second + 4, 12500000, rtp_continuity::same_source,
         r0 + 10 * 90000 + 18000 + 225000 + 90000},
    };
    for (const step& st : steps) {
        std::vector<uint8_t> p = st.report ? muxer_report(st.ssrc, st.ts, false, st.ntp_seconds, 0)
                                           : muxer_packet(st.ssrc, st.seq, st.ts);
        EXPECT_EQ(c.rewrite(p.data(), int(p.size()), st.report, 90000, st.at_us), st.result) << st.what;
        if (st.result == rtp_continuity::drop)
            continue;
        EXPECT_EQ(word(p, 4 + (st.report ? 12 : 0)), st.out_ts) << st.what;
        EXPECT_EQ(word(p, st.report ? 4 : 8), 0xAu) << st.what;
    }
    uint8_t bye[8];
    ASSERT_TRUE(c.goodbye(bye));
    EXPECT_EQ(std::vector<uint8_t>(bye, bye + 8), (std::vector<uint8_t>{0x81, 203, 0, 1, 0, 0, 0, 0xA}));
    EXPECT_FALSE(rtp_continuity().goodbye(bye)) << "before any packet";
}

TEST(rtsp_framing, only_rtcp_is_taken_on_the_channels)
{
    const std::vector<uint8_t> report = muxer_report(1, 2);
    std::vector<uint8_t> bye = muxer_report(1, 2, true);
    std::vector<uint8_t> cut = report;
    cut.pop_back();
    std::vector<uint8_t> rtp = muxer_packet(1, 2, 3);
    const std::vector<uint8_t> junk = {'G', 'E', 'T', ' '};
    const struct {
        const std::vector<uint8_t>* bytes;
        bool valid;
    } cases[] = {{&report, true}, {&bye, true}, {&cut, false}, {&rtp, false}, {&junk, false}};
    for (const auto& c : cases)
        EXPECT_EQ(rtsp_valid_rtcp(c.bytes->data(), c.bytes->size()), c.valid) << c.bytes->size();
    EXPECT_FALSE(rtsp_valid_rtcp(nullptr, 0));
    std::string buffer = "$\x01" + std::string("\0\x04", 2) + "abcdOPTIONS";
    std::string frame;
    EXPECT_EQ(rtsp_next_unit(buffer, frame), rtsp_unit::interleaved);
    EXPECT_EQ(frame, "$\x01" + std::string("\0\x04", 2) + "abcd") << "the frame with its head";
}

class sdp_test : public rtsp_test::settings_test {};

const char* ffmpeg_h264_sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                              "a=tool:libavformat 59.27.100\r\nm=video 0 RTP/AVP 96\r\nb=AS:2000\r\n"
                              "a=rtpmap:96 H264/90000\r\n"
                              "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==\r\n";
const char* ffmpeg_aac_sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nt=0 0\r\nm=audio 0 RTP/AVP 97\r\n"
                             "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\na=fmtp:97 profile-level-id=1;mode=AAC-hbr\r\n";

TEST_F(sdp_test, keeps_the_media_lines_of_the_muxers)
{
    EXPECT_EQ(sdp_store::keep_media_lines(ffmpeg_h264_sdp),
              "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
              "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==\r\n");
    EXPECT_EQ(sdp_store::keep_media_lines("m=video 0 RTP/AVP 96\r\n\r\na=rtpmap:96 H264/90000\r\n"),
              "m=video 0 RTP/AVP 96\r\n");
    EXPECT_EQ(sdp_store::keep_media_lines("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000"),
              "m=video 0 RTP/AVP 96\r\n");

    sdp_store::clear();
    sdp_store::store(0, true, false, ffmpeg_h264_sdp);
    sdp_store::store(0, false, false, ffmpeg_aac_sdp);
    sdp_store::store(0, true, false, "v=0\r\ns=nothing kept\r\n");  // leaves the section as it was
    const std::string head = "v=0\r\no=- 18467 41 IN IP4 0.0.0.0\r\ns=Unnamed\r\ni=N/A\r\n";
    const std::string tail = "t=0 0\r\na=control:*\r\na=range:npt=0-\r\n";
    EXPECT_EQ(sdp_store::build(0), head + "c=IN IP4 0.0.0.0\r\n" + tail + sdp_store::keep_media_lines(ffmpeg_h264_sdp) +
                                       "a=control:track1\r\n" + sdp_store::keep_media_lines(ffmpeg_aac_sdp) +
                                       "a=control:track2\r\n\r\n");

    // Multicast mode names the group. The audio is what the running muxer carries,
    // whatever the settings say now: G.711 at 8 kHz (a static payload type, no
    // rtpmap from the muxer) gets its rtpmap line.
    g_group_config[0].stream[0].rtsp_enable = 2;
    g_group_config[0].stream[0].rtsp_multicast_ip = "239.1.1.1";
    g_system_config.udp_ttl = 64;
    g_group_config[0].rtsp_g711 = 1;
    g_group_config[0].rtsp_g711_8k = 1;
    std::string described = sdp_store::build(0);
    EXPECT_NE(described.find("c=IN IP4 239.1.1.1/64\r\n"), std::string::npos) << described;
    EXPECT_NE(described.find("MPEG4-GENERIC"), std::string::npos) << "the AAC muxer still runs";
    const struct {
        const char* muxer_sdp;
        const char* described;
        uint32_t clock;
    } audio_cases[] = {
        {"v=0\r\nm=audio 0 RTP/AVP 8\r\nb=AS:64\r\n", "m=audio 0 RTP/AVP 8\na=rtpmap:8 PCMA/8000/1\na=control:track2\r\n",
         8000},
        {"v=0\r\nm=audio 0 RTP/AVP 0\r\n", "m=audio 0 RTP/AVP 0\na=rtpmap:0 PCMU/8000/1\na=control:track2\r\n", 8000},
        {"v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 PCMA/48000\r\n",
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 PCMA/48000\r\na=control:track2\r\n", 48000},
        {ffmpeg_aac_sdp, "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n", 48000},
    };
    for (const auto& c : audio_cases) {
        sdp_store::store(0, false, false, c.muxer_sdp);
        described = sdp_store::build(0);
        EXPECT_NE(described.find(c.described), std::string::npos) << described;
        EXPECT_EQ(sdp_store::clock_rate(0, false), c.clock) << c.muxer_sdp;
        EXPECT_EQ(sdp_store::clock_rate(0, true), 90000u);
    }
    g_group_config[0].rtsp_g711 = 0;
    g_group_config[0].rtsp_g711_8k = 0;

    // A new turn empties video and audio; the TS line stays once stored.
    sdp_store::store(1, false, true, "anything");
    sdp_store::store(1, false, false, ffmpeg_aac_sdp);
    sdp_store::clear();
    EXPECT_EQ(sdp_store::build(0), head + "c=IN IP4 239.1.1.1/64\r\n" + tail + "\r\n");
    g_system_config.ts_over_rtsp = 1;
    EXPECT_EQ(sdp_store::build(1), head + "c=IN IP4 0.0.0.0\r\n" + tail +
                                       "m=video 9400 RTP/AVP 33\r\na=control:track1\r\n\r\n");
    g_system_config.ts_over_rtsp = 0;
    // Only audio: track2 alone.
    sdp_store::store(2, false, false, ffmpeg_aac_sdp);
    described = sdp_store::build(2);
    EXPECT_EQ(described.find("track1"), std::string::npos);
    EXPECT_NE(described.find("a=control:track2\r\n"), std::string::npos);
    EXPECT_EQ(sdp_store::build(16), "");
    sdp_store::clear();
}

// What RTSP carries says which muxers describe a stream: the MPEG-TS-over-RTP
// muxer while ts_over_rtsp is on, else the elementary ones (a multicast output's
// MPEG-TS-over-RTP muxer runs beside them and is not described). The signature
// tells a description that players must be given anew from one that only changed
// its format parameters.
TEST_F(sdp_test, what_rtsp_carries_decides_the_description)
{
    sdp_store::clear();
    sdp_store::store(3, true, false, ffmpeg_h264_sdp);
    sdp_store::store(3, false, false, ffmpeg_aac_sdp);
    sdp_store::store(3, false, true, "");
    const struct {
        uint32_t ts_over_rtsp;
        const char* present;
        const char* absent[2];
        uint32_t video_clock, audio_clock;
    } modes[] = {
        {0, "a=rtpmap:96 H264/90000\r\na=fmtp:96", {"RTP/AVP 33", nullptr}, 90000, 48000},
        {1, "m=video 9400 RTP/AVP 33\r\na=control:track1\r\n", {"H264", "m=audio"}, 90000, 8000},
    };
    uint64_t signatures[2] = {};
    for (const auto& m : modes) {
        g_system_config.ts_over_rtsp = m.ts_over_rtsp;
        std::string described;
        ASSERT_TRUE(sdp_store::describe(3, described)) << m.ts_over_rtsp;
        EXPECT_EQ(described, sdp_store::build(3));
        EXPECT_NE(described.find(m.present), std::string::npos) << described;
        for (const char* a : m.absent) {
            if (a) {
                EXPECT_EQ(described.find(a), std::string::npos) << described;
            }
        }
        EXPECT_EQ(sdp_store::clock_rate(3, true), m.video_clock);
        EXPECT_EQ(sdp_store::clock_rate(3, false), m.audio_clock);
        signatures[m.ts_over_rtsp] = sdp_store::signature(3);
        EXPECT_NE(signatures[m.ts_over_rtsp], 0u);
    }
    EXPECT_NE(signatures[0], signatures[1]);
    g_system_config.ts_over_rtsp = 0;

    const uint64_t elementary = signatures[0];
    const uint64_t video_track = sdp_store::track_signature(3, true);
    sdp_store::store(3, true, false,
                     "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 sprop-parameter-sets=Z0IAHg==\r\n");
    EXPECT_EQ(sdp_store::signature(3), elementary) << "a new picture size";
    EXPECT_EQ(sdp_store::track_signature(3, true), video_track);
    const uint64_t audio_track = sdp_store::track_signature(3, false);
    sdp_store::store(3, false, false, "v=0\r\nm=audio 0 RTP/AVP 8\r\n");
    EXPECT_NE(sdp_store::signature(3), elementary) << "AAC became G.711";
    EXPECT_NE(sdp_store::track_signature(3, false), audio_track);
    sdp_store::store(3, false, false, ffmpeg_aac_sdp);
    EXPECT_EQ(sdp_store::signature(3), elementary);
    g_group_config[0].stream[3].rtsp_enable = 2;
    g_group_config[0].stream[3].rtsp_multicast_ip = "239.1.1.1";
    EXPECT_NE(sdp_store::signature(3), elementary) << "a multicast address";
    sdp_store::clear();
    EXPECT_EQ(sdp_store::signature(3), 0u) << "no track";
}

// A description is whole once every track that the stream's outputs expect is
// back after a new turn of the pipeline; the MPEG-TS one once its muxer opened.
TEST_F(sdp_test, a_description_is_whole_once_every_expected_track_is_back)
{
    sdp_store::clear();
    std::string sdp;
    uint64_t tracks[2] = {1, 1};
    EXPECT_FALSE(sdp_store::describe(4, sdp, tracks)) << "nothing yet";
    EXPECT_EQ(sdp, "");
    const struct {
        bool expect_video, expect_audio;
        bool video, audio;
        bool whole;
    } cases[] = {
        {true, true, true, false, false},  {true, true, false, true, false},  {true, true, true, true, true},
        {true, false, true, false, true},  {false, true, false, true, true},  {false, false, false, true, true},
        {false, false, false, false, false},
    };
    for (const auto& c : cases) {
        sdp_store::clear();
        sdp_store::expect(4, c.expect_video, c.expect_audio);
        if (c.video)
            sdp_store::store(4, true, false, ffmpeg_h264_sdp);
        if (c.audio)
            sdp_store::store(4, false, false, ffmpeg_aac_sdp);
        EXPECT_EQ(sdp_store::describe(4, sdp, tracks), c.whole)
            << c.expect_video << c.expect_audio << c.video << c.audio;
        EXPECT_EQ(sdp_store::signature(4) != 0, c.whole);
        if (c.whole) {
            EXPECT_EQ(tracks[1], sdp_store::track_signature(4, true));
            EXPECT_EQ(tracks[0], sdp_store::track_signature(4, false));
        }
    }
    g_system_config.ts_over_rtsp = 1;
    EXPECT_FALSE(sdp_store::describe(4, sdp)) << "no MPEG-TS muxer opened yet";
    sdp_store::store(4, false, true, "");
    EXPECT_TRUE(sdp_store::describe(4, sdp));
    g_system_config.ts_over_rtsp = 0;
    sdp_store::expect(4, false, false);
    sdp_store::clear();
}

class sap_test : public rtsp_test::settings_test {};

TEST_F(sap_test, packet_header_and_description)
{
    g_system_config.ip = "192.168.1.10";
    g_system_config.dhcp_enable = 0;
    g_system_config.rtp_multicast = 1;
    stream_config& st = g_group_config[1].stream[2];
    st.multicast_enable = 1;
    st.multicast_ip = "239.5.5.5";
    st.multicast_port = 1234;
    st.sap_name = "GROUP1_STREAM2";

    orla::shared_buffer p = sap_build_packet(100, 1, 2);
    ASSERT_GT(p.buf->size, 24u);
    const uint8_t* b = p.buf->data;
    EXPECT_EQ(b[0], 0x20);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[2], 0x6A);  // 100 + 4 + 2 = 106, low byte first
    EXPECT_EQ(b[3], 0x00);
    in_addr origin{};
    memcpy(&origin.s_addr, b + 4, 4);
    EXPECT_STREQ(inet_ntoa(origin), "192.168.1.10");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 8), 16), std::string("application/sdp\0", 16));
    const std::string sdp(reinterpret_cast<const char*>(b + 24), p.buf->size - 24);
    EXPECT_EQ(sdp, "v=0\r\no=Encoder 106 1 IN IP4 encoder.local\r\ns=GROUP1_STREAM2\r\nu=http://encoder.local/\r\n"
                   "c=IN IP4 239.5.5.5/255\r\nt=0 0\r\na=tool:Encoder 1.77\r\na=type:broadcast\r\n"
                   "a=charset:UTF-8\r\na=cat:192_168_1_10\r\na=x-plgroup:192_168_1_10\r\n"
                   "m=video 1234 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n");
    EXPECT_EQ(sap_build_packet(100, 1, 2, true).buf->data[0], 0x24);

    g_system_config.rtp_multicast = 0;
    EXPECT_NE(sap_build_sdp(100, 1, 2).find("m=video 1234 udp mpeg\r\n"), std::string::npos);
    g_system_config.rtp_multicast = 3;  // private packets: no media description, no announcement
    EXPECT_EQ(sap_build_sdp(100, 1, 2), "");
    EXPECT_EQ(sap_build_packet(100, 1, 2).buf->size, 0u);
    g_system_config.rtp_multicast = 0;
    st.multicast_enable = 0;
    EXPECT_EQ(sap_build_packet(100, 1, 2).buf->size, 0u);
}

TEST(play_registry, one_record_per_session_and_copies_for_senders)
{
    play_registry& r = play_registry::instance();
    play_record a;
    a.session = 900;
    a.video_rtp = 5000;
    r.add(3, a);
    play_record again = a;
    again.video_rtp = 6000;
    r.add(3, again);  // a second PLAY keeps the first record
    ASSERT_EQ(r.snapshot(3).size(), 1u);
    EXPECT_EQ(r.snapshot(3).at(900).video_rtp, 5000);
    EXPECT_EQ(r.stream_of(900), 3);
    r.clear_wait(3, 900);
    EXPECT_EQ(r.snapshot(3).at(900).wait_key_frame, 0u);
    r.rearm_wait(3, 900);
    EXPECT_EQ(r.snapshot(3).at(900).wait_key_frame, 1u);
    r.clear_wait(3, 901);  // not there: nothing happens
    a.session = 902;
    r.add(99, a);  // out of range: list 0
    EXPECT_EQ(r.stream_of(902), 0);
    r.remove_all(900);
    r.remove_all(902);
    EXPECT_EQ(r.stream_of(900), -1);
    EXPECT_FALSE(r.remove(3, 900));
}

} // namespace
