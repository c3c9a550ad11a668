// Generated RTSP sessions against the whole unit: from a seed, a few hundred random
// requests over a few raw RTSP connections to encoderd in the sandbox (every
// method: OPTIONS, DESCRIBE of the stream and of unknown paths, SETUP of known and
// unknown tracks over interleaved TCP and unicast UDP, with or without a DESCRIBE
// before, moving a track to the other transport, PLAY, PAUSE, TEARDOWN,
// GET_PARAMETER, SET_PARAMETER and ANNOUNCE with bodies, RECORD, an unknown
// method; each naming the connection's session, none, another connection's, an
// old or an unknown one), requests with a thousand header lines, garbage on the
// connection and on its channels, connections closed abruptly and opened again.
// A small model of each connection, written from the session states of RFC 2326
// (Init, Ready, Playing), says what every reply must be and where its media may
// arrive: RTP only after a 200 PLAY, only for the tracks set up, none after
// TEARDOWN. At the end the unit's threads and descriptors are back where they were.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/rtsp/rtsp_test_support.h"
#include "tests/support/test_length.h"
#include "tests/support/unit_process.h"

namespace {

using rtsp_test::header;
using rtsp_test::rtsp_client;
using rtsp_test::status_line;
using rtsp_test::udp_listener;

// One encoding group of small pictures with a short GOP (a session that starts
// playing waits for a key picture); an unknown path names no stream.
const char* settings = "g0_vi_cap_width:320\ng0_vi_cap_height:180\ng0_s0_venc_gop:5\nrtsp_default_stream:-1\n";
const std::string stream_url = "rtsp://127.0.0.1:554/0";
const char* unknown_paths[] = {"/nothing", "/17", "/live/none", "/0x"};

// How long a session that stopped may still deliver what was on its way, how long
// a played session's media may take to come (a loaded machine, a key picture),
// and the late packets of a stopped session a loaded machine may still deliver
// after it went quiet (a sender that took its list of clients just before).
constexpr int quiet_ms = 400;
constexpr int stop_limit_ms = 15000;
constexpr int media_limit_ms = 30000;
constexpr int late_packets_allowed = 4;
constexpr int reply_limit_ms = 30000;

enum class naming { own, none, unknown, old, other };
enum track_bit { video = 1, audio = 2 };

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the test believes of one connection, and the client's sockets.
struct connection {
    std::unique_ptr<rtsp_client> client;
    // Video RTP and RTCP, audio RTP and RTCP: the client ports of UDP sessions.
    std::array<std::unique_ptr<udp_listener>, 4> ports;
    int cseq = 0;
    std::string session;        // the session held; empty: none
    bool tcp = true;            // the session's transport
    int tracks = 0;             // track_bits set up in the session
    bool playing = false;       // its media flows
    int media = 0;              // RTP packets of set-up tracks while playing
    int stray = 0;              // packets anywhere else since the session last stopped
    int64_t last_packet_ms = 0;

    void open()
    {
        client = std::make_unique<rtsp_client>(554);
        for (auto& p : ports)
            p = std::make_unique<udp_listener>();
        cseq = 0;
        playing = false;
        session.clear();
        tracks = 0;
    }
};

class session_run {
public:
    session_run(unit_support::unit_process& unit, unsigned seed, int connections, bool offers_audio)
        : unit_(unit), random_(seed), offers_audio_(offers_audio)
    {
        connections_.resize(size_t(connections));
        for (auto& c : connections_)
            c.open();
    }

    // One random step; false once an invariant failed (failure() says which).
    bool random_step()
    {
        connection& c = connections_[pick(int(connections_.size()))];
        const int at = index_of(c);
        const int roll = pick(100);
        bool ok;
        if (roll < 5)
            ok = stateless(c, "OPTIONS", choose_naming(c));
        else if (roll < 12)
            ok = describe(c, pick(5) == 0 ? unknown_paths[pick(4)] : "/0", choose_naming(c));
        else if (roll < 35) {
            const int t = pick(10);
            // Mostly the session's own transport; sometimes the other one.
            const bool tcp = c.session.empty() || pick(4) == 0 ? pick(2) == 0 : c.tcp;
            ok = setup(c, t == 0 ? "trackID=99" : t < 5 ? "track1" : "track2", tcp, choose_naming(c));
        } else if (roll < 55)
            ok = play(c, choose_naming(c));
        else if (roll < 62)
            ok = request_in_session(c, pick(2) ? "GET_PARAMETER" : "SET_PARAMETER", choose_naming(c));
        else if (roll < 72)
            ok = teardown(c, choose_naming(c));
        else if (roll < 80) {
            static const char* const not_offered[] = {"PAUSE", "ANNOUNCE", "RECORD", "FLY"};
            ok = request_in_session(c, not_offered[pick(4)], choose_naming(c));
        } else if (roll < 86)
            ok = close_and_reopen(c, pick(2) == 0);
        else if (roll < 90)
            ok = many_header_lines(c);
        else if (roll < 94)
            ok = garbage(c);
        else
            ok = stateless(c, "OPTIONS", choose_naming(c));
        return ok && after_step(at);
    }

    // A session over each transport played and stopped, so that what the unit opens
    // with its first client is open before the levels are taken.
    bool warm_up()
    {
        for (bool tcp : {true, false}) {
            connection& c = connections_[0];
            if (!(describe(c, "/0", naming::none) && setup(c, "track1", tcp, naming::none) &&
                  setup(c, "track2", tcp, naming::own) &&
                  play(c, naming::own) && teardown(c, naming::own) && close_and_reopen(c, false)))
                return false;
        }
        return true;
    }

    // Every connection closed, its UDP media stopped.
    bool close_all()
    {
        for (auto& c : connections_) {
            note(c, "close at the end");
            c.client.reset();
            if (!stop_media(c, "the end"))
                return false;
        }
        return true;
    }

    const std::string& failure() const { return failure_; }
    // How often each method got each status, the packets of media counted and the
    // sessions whose media was seen to stop.
    std::string summary() const
    {
        std::string out;
        for (const auto& a : answers_)
            out += a.first + " x" + std::to_string(a.second) + ", ";
        int media = 0;
        for (const auto& c : connections_)
            media += c.media;
        return out + std::to_string(media) + " media packets of open connections, " + std::to_string(stops_) +
               " stops";
    }
    std::string history() const
    {
        std::string out;
        const size_t from = history_.size() > 30 ? history_.size() - 30 : 0;
        for (size_t i = from; i < history_.size(); ++i)
            out += history_[i] + "\n";
        return out;
    }

private:
    int pick(int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(random_)); }
    int index_of(const connection& c) const { return int(&c - connections_.data()); }

    // Mostly the session held (or none); often any other kind.
    naming choose_naming(const connection& c)
    {
        std::vector<naming> choices;
        if (!c.session.empty())
            choices.insert(choices.end(), {naming::own, naming::own, naming::own, naming::own, naming::own});
        choices.insert(choices.end(), {naming::none, naming::none, naming::unknown, naming::old, naming::other});
        return choices[size_t(pick(int(choices.size())))];
    }

    // The Session value a naming puts in a request; empty for none.
    std::string named(const connection& c, naming n)
    {
        std::vector<std::string> others;
        for (const auto& o : connections_)
            if (&o != &c && !o.session.empty() && o.session != c.session)
                others.push_back(o.session);
        switch (n) {
        case naming::own: return c.session;
        case naming::none: return "";
        case naming::old:
            if (!old_ids_.empty())
                return old_ids_[size_t(pick(int(old_ids_.size())))];
            break;
        case naming::other:
            if (!others.empty())
                return others[size_t(pick(int(others.size())))];
            break;
        case naming::unknown: break;
        }
        return pick(2) ? "lost" + std::to_string(pick(100000)) : "9" + std::to_string(10000000000LL + pick(1000000));
    }

    void note(const connection& c, const std::string& what)
    {
        history_.push_back("connection " + std::to_string(index_of(c)) + ": " + what);
    }

    bool fail(const connection& c, const std::string& what)
    {
        failure_ = "connection " + std::to_string(index_of(c)) + ": " + what;
        return false;
    }

    // Sends one request and takes its reply: an RTSP/1.0 status line and the
    // request's CSeq. The status code is returned; -1 after a failure.
    // A body goes after the head with its Content-Length.
    int exchange(connection& c, const std::string& method, const std::string& url, const std::string& session,
                 const std::string& more, std::string& reply, const std::string& body = std::string())
    {
        const int cseq = ++c.cseq;
        const std::string request =
            method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" +
            (session.empty() ? "" : "Session: " + session + "\r\n") + more +
            (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" + body;
        note(c, method + " " + url + (session.empty() ? "" : " Session: " + session) +
                    (more.empty() ? "" : " " + more.substr(0, more.size() - 2)) +
                    (body.empty() ? "" : " with a body of " + std::to_string(body.size()) + " bytes"));
        reply = c.client->exchange(request, reply_limit_ms);
        history_.back() += " -> " + status_line(reply);
        static const std::regex status("RTSP/1\\.0 [1-5][0-9][0-9] [^\\r\\n]+");
        if (!std::regex_match(status_line(reply), status)) {
            fail(c, method + ": no well-formed reply: [" + reply + "]");
            return -1;
        }
        if (header(reply, "CSeq") != std::to_string(cseq)) {
            fail(c, method + ": CSeq " + header(reply, "CSeq") + " for " + std::to_string(cseq) + "\n" + reply);
            return -1;
        }
        // A reply that names a session names the one the connection holds (SETUP,
        // which may start one, is checked by itself).
        const std::string replied = header(reply, "Session");
        if (method != "SETUP" && !replied.empty() && replied.substr(0, replied.find(';')) != c.session) {
            fail(c, method + ": Session " + replied + " in a reply to a connection holding [" + c.session + "]");
            return -1;
        }
        const int code = atoi(reply.c_str() + 9);
        ++answers_[method + " " + std::to_string(code)];
        return code;
    }

    bool expect_status(connection& c, int got, int expected, const std::string& reply)
    {
        if (got < 0)
            return false;
        if (got != expected)
            return fail(c, "status " + std::to_string(got) + ", expected " + std::to_string(expected) + "\n" + reply);
        return true;
    }

    // A request that names a session this connection does not hold is answered
    // 454: the server names sessions, so any other is not found.
    bool refused(const connection& c, const std::string& session) const
    {
        return !session.empty() && session != c.session;
    }

    // OPTIONS never looks at the session.
    bool stateless(connection& c, const std::string& method, naming n)
    {
        std::string reply;
        return expect_status(c, exchange(c, method, "*", named(c, n), "", reply), 200, reply);
    }

    // DESCRIBE neither: a refused one changes nothing either.
    bool describe(connection& c, const std::string& path, naming n)
    {
        std::string reply;
        const bool known = path == "/0";
        const int got = exchange(c, "DESCRIBE", "rtsp://127.0.0.1:554" + path, named(c, n), "", reply);
        if (!expect_status(c, got, known ? 200 : 404, reply))
            return false;
        if (known && (header(reply, "Content-Type") != "application/sdp" ||
                      reply.find("a=control:track1") == std::string::npos ||
                      (reply.find("a=control:track2") != std::string::npos) != offers_audio_))
            return fail(c, "a description that differs in its tracks\n" + reply);
        return true;
    }

    // SETUP serves the stream its URL names, with or without a DESCRIBE. In Ready
    // a track moves to another transport when it is the session's only one; while
    // playing the tracks and their transport stay (455), the same SETUP again is
    // answered.
    bool setup(connection& c, const std::string& track, bool tcp, naming n)
    {
        const std::string session = named(c, n);
        const int bit = track == "track1" ? video : track == "track2" ? audio : 0;
        const int first = bit == audio ? 2 : 0;
        const std::string numbers =
            tcp ? std::to_string(first) + "-" + std::to_string(first + 1)
                : std::to_string(c.ports[size_t(first)]->port) + "-" + std::to_string(c.ports[size_t(first) + 1]->port);
        const std::string transport = tcp ? "RTP/AVP/TCP;unicast;interleaved=" + numbers
                                          : "RTP/AVP;unicast;client_port=" + numbers;
        std::string reply;
        const int got = exchange(c, "SETUP", stream_url + "/" + track, session, "Transport: " + transport + "\r\n", reply);
        if (refused(c, session))
            return expect_status(c, got, 454, reply);
        if (bit == 0 || (bit == audio && !offers_audio_))
            return expect_status(c, got, 404, reply);
        const bool held = !c.session.empty();
        if (held && c.playing && (!(c.tracks & bit) || tcp != c.tcp))
            return expect_status(c, got, 455, reply);
        if (held && !c.playing && tcp != c.tcp && (c.tracks & ~bit) != 0)
            return expect_status(c, got, 461, reply);
        if (!expect_status(c, got, 200, reply))
            return false;
        const std::string value = header(reply, "Session");
        const std::string id = value.substr(0, value.find(';'));
        if (id.empty() || (held && id != c.session) ||
            value.substr(value.find(';') == std::string::npos ? value.size() : value.find(';')) != ";timeout=60")
            return fail(c, "SETUP in session [" + c.session + "] answered Session: " + value);
        // The transport answered is the one asked for, and the one the media takes.
        if (header(reply, "Transport").find(tcp ? "interleaved=" + numbers : "client_port=" + numbers + ";") ==
            std::string::npos)
            return fail(c, "SETUP of " + transport + " answered Transport: " + header(reply, "Transport"));
        if (!held) {
            for (const std::string& old : old_ids_)
                if (old == id)
                    return fail(c, "a new session got the id of an old one: " + id);
            c.session = id;
            c.tracks = 0;
        }
        c.tcp = tcp;
        c.tracks |= bit;
        return true;
    }

    // Sends a request that names session n (its value left in session): one that
    // the connection does not hold must be refused with 454. The status of a
    // request accepted; 0 when it was refused as it must be, -1 after a failure.
    int accepted_status(connection& c, const std::string& method, naming n, std::string& session, std::string& reply,
                        const std::string& body = std::string())
    {
        session = named(c, n);
        const int got = exchange(c, method, stream_url, session, "", reply, body);
        if (got < 0 || !refused(c, session))
            return got;
        return expect_status(c, got, 454, reply) ? 0 : -1;
    }

    // PLAY: 455 with nothing set up; else 200, and the media of the tracks set
    // up flows.
    bool play(connection& c, naming n)
    {
        std::string session, reply;
        const int got = accepted_status(c, "PLAY", n, session, reply);
        if (got <= 0)
            return got == 0;
        if (c.session.empty())
            return expect_status(c, got, 455, reply);
        if (!expect_status(c, got, 200, reply))
            return false;
        if (header(reply, "Session") != c.session)
            return fail(c, "PLAY in session " + c.session + " answered Session: " + header(reply, "Session"));
        c.playing = true;
        const int mark = c.media;
        if (!unit_support::wait_until([&] { return pump(), c.media > mark; }, media_limit_ms, 5))
            return fail(c, "no RTP within " + std::to_string(media_limit_ms) + " ms of PLAY over " +
                               (c.tcp ? "TCP" : "UDP") + " (tracks " + std::to_string(c.tracks) + ")");
        return true;
    }

    // A request in the session that changes nothing: GET_PARAMETER and
    // SET_PARAMETER (454 for a session not held, else 200), or a method the
    // server does not offer (501 in every state). Sometimes with a body that
    // holds a whole TEARDOWN of the session: a body is never a request.
    bool request_in_session(connection& c, const std::string& method, naming n)
    {
        const std::string body = method != "GET_PARAMETER" && pick(2) == 0
                                     ? "TEARDOWN " + stream_url + " RTSP/1.0\r\nCSeq: " + std::to_string(c.cseq + 2) +
                                           "\r\nSession: " + c.session + "\r\n\r\n"
                                     : std::string();
        std::string session, reply;
        const bool offered = method == "GET_PARAMETER" || method == "SET_PARAMETER";
        if (!offered) {
            session = named(c, n);
            return expect_status(c, exchange(c, method, stream_url, session, "", reply, body), 501, reply);
        }
        const int got = accepted_status(c, method, n, session, reply, body);
        if (got <= 0)
            return got == 0;
        if (!expect_status(c, got, 200, reply))
            return false;
        if (header(reply, "Session") != c.session)
            return fail(c, method + " in session [" + c.session + "] answered Session: " + header(reply, "Session"));
        return true;
    }

    // TEARDOWN: 454 without a session to end; else 200 and the media stops.
    bool teardown(connection& c, naming n)
    {
        std::string session, reply;
        const int got = accepted_status(c, "TEARDOWN", n, session, reply);
        if (got <= 0)
            return got == 0;
        if (c.session.empty())
            return expect_status(c, got, 454, reply);
        if (!expect_status(c, got, 200, reply))
            return false;
        old_ids_.push_back(c.session);
        c.session.clear();
        c.tracks = 0;
        return stop_media(c, "TEARDOWN");
    }

    // The server closed the connection: its session ends with it, and a new one
    // is opened and served.
    bool reopen_after_close(connection& c, const std::string& why)
    {
        if (!c.client->closed_by_server(reply_limit_ms))
            return fail(c, "neither an answer nor the close after " + why);
        note(c, "closed by the unit after " + why);
        ++answers_["closed after " + why];
        return close_and_reopen(c, false) && stateless(c, "OPTIONS", naming::none);
    }

    // An OPTIONS with a thousand header lines: answered when the head fits the
    // server's limit, else the connection is closed.
    bool many_header_lines(connection& c)
    {
        const size_t value = size_t(pick(12));
        std::string lines;
        for (int i = 0; i < 1000; ++i)
            lines += "X-Line-" + std::to_string(i) + ": " + std::string(value, 'v') + "\r\n";
        const bool fits = lines.size() + 200 < 16384;
        note(c, "OPTIONS with 1000 header lines of " + std::to_string(lines.size()) + " bytes");
        const int cseq = ++c.cseq;
        c.client->send("OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + lines + "\r\n");
        if (!fits)
            return reopen_after_close(c, "an oversized head");
        const std::string reply = c.client->reply(reply_limit_ms);
        if (status_line(reply) != "RTSP/1.0 200 OK" || header(reply, "CSeq") != std::to_string(cseq))
            return fail(c, "OPTIONS with 1000 header lines answered [" + status_line(reply) + "]");
        ++answers_["1000 header lines answered"];
        return true;
    }

    // Garbage on the connection: an interleaved frame that is no RTCP (the
    // connection is closed), or bytes that are no request (each answered 501, or
    // the close). Then an OPTIONS: its answer comes, or the close came first.
    bool garbage(connection& c)
    {
        std::string bytes;
        const bool frame = pick(2) == 0;
        const size_t length = 1 + size_t(pick(2000));
        if (frame) {
            bytes = {'$', char(pick(256)), char(length >> 8), char(length & 0xFF), 0};
            for (size_t i = 1; i < length; ++i)
                bytes += char(pick(256));
        } else {
            // No '$' (the start of a frame whose rest would never come) and no
            // blank line but the last.
            for (size_t i = 0; i < length; ++i) {
                char b = char(pick(256));
                bytes += b == '$' || b == '\r' ? 'x' : b;
            }
            bytes += "\r\n\r\n";
        }
        note(c, std::string(frame ? "an interleaved frame of " : "garbage of ") + std::to_string(length) + " bytes");
        const int cseq = ++c.cseq;
        c.client->send(bytes + "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n");
        for (;;) {
            const std::string reply = c.client->reply(reply_limit_ms);
            if (reply.empty())
                return reopen_after_close(c, "garbage");
            if (frame)
                return fail(c, "an answer to an interleaved frame that is no RTCP: " + status_line(reply));
            if (header(reply, "CSeq") == std::to_string(cseq)) {
                ++answers_["garbage answered"];
                return status_line(reply) == "RTSP/1.0 200 OK" ||
                       fail(c, "OPTIONS after garbage answered " + status_line(reply));
            }
            if (status_line(reply).compare(0, 13, "RTSP/1.0 501 ") != 0)
                return fail(c, "garbage answered " + status_line(reply));
        }
    }

    // Closed without TEARDOWN (after half a request, or between requests), and
    // opened again with new client ports.
    bool close_and_reopen(connection& c, bool half_request)
    {
        note(c, half_request ? "close after half a request" : "close");
        if (half_request)
            c.client->send("PLAY " + stream_url + " RTSP/1.0\r\nCSeq: 1");
        c.client.reset();
        if (!c.session.empty())
            old_ids_.push_back(c.session);
        if (!stop_media(c, "close"))
            return false;
        c.open();
        if (!c.client->connected())
            return fail(c, "the unit refused a new connection");
        return true;
    }

    // The session's media stops: after what was on its way, nothing more comes.
    bool stop_media(connection& c, const std::string& after)
    {
        const bool was = c.playing;
        c.playing = false;
        c.stray = 0;
        c.last_packet_ms = now_ms();
        if (!was)
            return true;
        stopping_ = &c;
        const bool stopped = unit_support::wait_until(
            [&] { return pump(), now_ms() - c.last_packet_ms >= quiet_ms; }, stop_limit_ms, 5);
        stopping_ = nullptr;
        if (!stopped)
            return fail(c, "RTP still arrives " + std::to_string(stop_limit_ms) + " ms after " + after + " (" +
                               std::to_string(c.stray) + " packets since)");
        c.stray = 0;
        ++stops_;
        return true;
    }

    // Takes whatever arrived on every client socket, and counts it for its
    // connection: media of a playing session's set-up track, or stray.
    void pump()
    {
        for (auto& c : connections_) {
            int channel = -1;
            std::vector<uint8_t> payload;
            while (c.client && c.client->connected() && c.client->frame(channel, payload, 0))
                count_packet(c, true, channel);
            for (size_t i = 0; i < c.ports.size(); ++i)
                while (!c.ports[i]->receive(0).empty())
                    count_packet(c, false, int(i));
        }
    }

    // index: the interleaved channel, or the client port's place (0-3).
    void count_packet(connection& c, bool tcp, int index)
    {
        c.last_packet_ms = now_ms();
        const int bit = index < 2 ? video : index < 4 ? audio : 0;
        if (c.playing && c.tcp == tcp && (c.tracks & bit)) {
            if (index % 2 == 0)
                ++c.media;
        } else {
            // The first few are told; a stopping session's last ones are expected.
            if (++c.stray <= late_packets_allowed + 1 && &c != stopping_)
                note(c, std::string("a packet on ") + (tcp ? "channel " : "client port #") + std::to_string(index) +
                            " (tracks " + std::to_string(c.tracks) + (c.playing ? ", playing" : "") + ")");
        }
    }

    bool after_step(int at)
    {
        pump();
        for (const auto& c : connections_)
            if (c.stray > late_packets_allowed)
                return fail(c, std::to_string(c.stray) + " packets where no session of the connection plays");
        if (!unit_.running())
            return fail(connections_[size_t(at)], "the unit ended");
        return true;
    }

    unit_support::unit_process& unit_;
    std::mt19937 random_;
    const bool offers_audio_;  // the stream's description names track2
    std::vector<connection> connections_;
    std::vector<std::string> old_ids_;
    std::vector<std::string> history_;
    std::string failure_;
    std::map<std::string, int> answers_;
    int stops_ = 0;
    const connection* stopping_ = nullptr;  // the connection whose media is stopping
};

TEST(rtsp_sessions_unit, generated_sessions_get_their_documented_answers_and_media)
{
    const char* given_seed = getenv("RTSP_SESSIONS_SEED");
    const unsigned seed = given_seed ? unsigned(strtoul(given_seed, nullptr, 10)) : std::random_device{}();
    const int steps = int(test_length::count(300, 3000, "RTSP_SESSIONS_STEPS"));
    std::cout << "seed " << seed << " (RTSP_SESSIONS_SEED=" << seed << " repeats this run)" << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 sizes(seed);
    const int connections = 2 + int(sizes() % 3);

    setenv("ENCODERD_SIM_INPUTS", "320x180@25,off,off,off", 1);
    unit_support::unit_process unit(settings);
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(554, 120000)) << unit.output();
    // The stream is described once its muxers run.
    std::string description;
    ASSERT_TRUE(unit_support::wait_until(
        [&] {
            rtsp_client probe(554);
            description = probe.exchange("DESCRIBE " + stream_url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
            return status_line(description) == "RTSP/1.0 200 OK";
        },
        180000, 500))
        << unit.output();
    const bool offers_audio = description.find("a=control:track2") != std::string::npos;

    session_run run(unit, seed, connections, offers_audio);
    ASSERT_TRUE(run.warm_up()) << run.failure() << "\n" << run.history();
    ASSERT_TRUE(run.close_all()) << run.failure() << "\n" << run.history();
    // Taken once they hold still for three seconds.
    const unit_support::process_counts before = unit_support::settled_counts(unit.pid(), 12, 60000);

    {
        session_run generated(unit, seed, connections, offers_audio);
        for (int n = 0; n < steps; ++n)
            ASSERT_TRUE(generated.random_step())
                << "step " << n << " of seed " << seed << " (" << connections << " connections): "
                << generated.failure() << "\nthe last steps:\n"
                << generated.history() << "\nthe unit's last lines:\n"
                << unit.output().substr(unit.output().size() > 3000 ? unit.output().size() - 3000 : 0);
        ASSERT_TRUE(generated.close_all()) << generated.failure() << "\n" << generated.history();
        std::cout << generated.summary() << std::endl;
    }

    // Every connection ended in the unit too, and took its threads and descriptors.
    unit_support::process_counts after;
    EXPECT_TRUE(unit_support::wait_until(
        [&] {
            after = unit_support::counts_of(unit.pid());
            return after.threads <= before.threads && after.fds <= before.fds;
        },
        60000, 250))
        << "threads " << before.threads << " -> " << after.threads << ", descriptors " << before.fds << " -> "
        << after.fds;
    EXPECT_TRUE(unit.running());
    unit.stop();
}

} // namespace
