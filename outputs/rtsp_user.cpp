#include "outputs/rtsp_user.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/secret_params.h"
#include "core/settings.h"
#include "core/tcp_service.h"
#include "outputs/rtsp_multicast_groups.h"
#include "outputs/rtsp_play_registry.h"
#include "outputs/rtsp_request.h"
#include "outputs/sdp_store.h"
#include "outputs/stream_state.h"

namespace {

std::mutex check_mutex;
rtsp_credentials_check credentials_check;

const stream_config& stream_settings(int stream) { return g_group_config[stream / 4].stream[stream % 4]; }

// A fresh decimal session number for a request without a Session header.
std::string rtsp_session_id() { return std::to_string(rand()); }

// The first stream whose rtsp_uri is the path, else -1.
int rtsp_stream_by_uri(const std::string& path)
{
    for (int id = 0; id < 16; ++id)
        if (settings_text(stream_settings(id).rtsp_uri) == path)
            return id;
    return -1;
}

// The stream a request path names: the first whose rtsp_uri equals it, else
// rtsp_default_stream when that is a stream, else -1.
int rtsp_stream_index(const std::string& path)
{
    const int id = rtsp_stream_by_uri(path);
    if (id >= 0)
        return id;
    const int fallback = g_system_config.rtsp_default_stream;
    return fallback >= 0 && fallback < 16 ? fallback : -1;
}

const char* const stream_not_found = "404 Stream Not Found";
const char* const track_not_found = "404 Track Not Found";
const char* const encoder_failed = "503 Encoder Failed To Start";

// The Retry-After line of a stream whose muxers are opening again.
std::string retry_after() { return "Retry-After: " + std::to_string(rtsp_describe_retry_s) + "\r\n"; }

enum track_bit { video_track = 1, audio_track = 2 };

// The Authorization header's value: a line after the request line that starts with
// the name, one optional blank after the colon.
std::string authorization_value(const std::vector<std::string>& lines)
{
    static const std::string name = "Authorization:";
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].compare(0, name.size(), name) != 0)
            continue;
        size_t at = name.size();
        if (at < lines[i].size() && lines[i][at] == ' ')
            ++at;
        return lines[i].substr(at);
    }
    return std::string();
}

bool valid_numbers(const rtsp_transport_request& t)
{
    const int low = t.interleaved ? 0 : 1, high = t.interleaved ? 255 : 65535;
    auto ok = [&](int n) { return n >= low && n <= high; };
    return ok(t.first) && (t.second == -1 || ok(t.second));
}

// What is printed of a method a client sent: a bounded, printable copy.
std::string printable(const std::string& text)
{
    std::string out;
    for (char c : text.substr(0, 64))
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return out;
}

} // namespace

int64_t rtsp_steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void rtsp_set_credentials_check(rtsp_credentials_check check)
{
    std::lock_guard<std::mutex> guard(check_mutex);
    credentials_check = std::move(check);
}


rtsp_user::rtsp_user(tcp_service* service_, uint32_t session_, int server_port_)
    : service(service_), session(session_), server_port(server_port_)
{
}

bool rtsp_user::parse(const uint8_t* data, size_t length, uint32_t peer_address)
{
    if (ending_)
        return true;
    buffer.append(reinterpret_cast<const char*>(data), length);
    for (;;) {
        std::string request;
        switch (rtsp_next_unit(buffer, request)) {
        case rtsp_unit::request:
            heard_ms = rtsp_steady_ms();
            handle_request(request, peer_address);
            break;
        case rtsp_unit::interleaved:
            // The client's RTCP reports are not read further; anything else on its
            // channels is no player's, and ends the connection.
            if (!rtsp_valid_rtcp(reinterpret_cast<const uint8_t*>(request.data()) + 4, request.size() - 4)) {
                printf("rtsp session %u: not RTCP on channel %d, closing\n", unsigned(session),
                       int(uint8_t(request[1])));
                buffer.clear();
                return false;
            }
            heard_ms = rtsp_steady_ms();
            break;
        case rtsp_unit::none: return true;
        case rtsp_unit::too_large:
            printf("rtsp session %u: request over %zu bytes, closing\n", unsigned(session), rtsp_max_request);
            buffer.clear();
            return false;
        case rtsp_unit::bad: {
            // Where this request ends is unknown: nothing after it can be read as
            // a request. Its media stops with the connection.
            printf("rtsp session %u: a request whose Content-Length cannot be read, closing\n", unsigned(session));
            const std::string text = "RTSP/1.0 400 Bad Request\r\nCSeq: " +
                                     rtsp_header_value(rtsp_split_lines(buffer), "CSeq: ", "0") + "\r\n\r\n";
            buffer.clear();
            ending_ = true;
            end_session();
            service->send_parts_last(session, text.data(), int(text.size()));
            return true;
        }
        }
    }
}

void rtsp_user::handle_request(const std::string& request, uint32_t peer_address)
{
    ++requests_done;
    const lines request_lines = rtsp_split_lines(request);
    if (request_lines.empty())
        return;
    const std::string method = rtsp_method(request_lines);
    const std::string cseq = rtsp_header_value(request_lines, "CSeq: ", "0");
    const int refusal = rtsp_state_refusal(method, state_, naming(request_lines));
    if (refusal == 501)
        printf("Rtsp Unknow %s\n", printable(masked_params(method)).c_str());
    if (refusal != 0) {
        refuse(refusal, cseq);
        return;
    }
    if (method == "OPTIONS")
        on_options(request_lines);
    else if (method == "DESCRIBE")
        on_describe(request_lines, request);
    else if (method == "SETUP")
        on_setup(request_lines, request);
    else if (method == "SET_PARAMETER" || method == "GET_PARAMETER")
        on_parameter(request_lines);
    else if (method == "PLAY")
        on_play(request_lines, peer_address);
    else if (method == "TEARDOWN")
        on_teardown(request_lines);
}

rtsp_naming rtsp_user::naming(const lines& request) const
{
    const std::string named = rtsp_header_value(request, "Session: ");
    if (named.empty())
        return rtsp_naming::none;
    return !session_id_.empty() && rtsp_session_id_of(named) == session_id_ ? rtsp_naming::own : rtsp_naming::other;
}

std::string rtsp_user::head(int status, const std::string& cseq, const std::string& extra) const
{
    return head_text(std::to_string(status) + " " + rtsp_reason(status), cseq, extra);
}

std::string rtsp_user::head_text(const std::string& status, const std::string& cseq, const std::string& extra) const
{
    // A reply names the session the connection holds; a 454 names none (the one
    // asked for is not there).
    const bool named = !session_id_.empty() && status.compare(0, 3, "454") != 0;
    return "RTSP/1.0 " + status + "\r\nCSeq: " + cseq + (named ? "\r\nSession: " + session_id_ : "") + "\r\n" +
           extra;
}

void rtsp_user::reply(const std::string& text) { service->send_parts(session, text.data(), int(text.size())); }

void rtsp_user::refuse(int status, const std::string& cseq, const std::string& extra)
{
    if (status == 401)
        reply(head(401, cseq, "WWW-Authenticate: Basic realm=\"qarn\"\r\n" + extra) + "\r\n");
    else
        reply(head(status, cseq, extra) + "\r\n");
}

void rtsp_user::refuse_text(const std::string& status, const std::string& cseq, const std::string& extra)
{
    reply(head_text(status, cseq, extra) + "\r\n");
}

bool rtsp_user::authorized(const std::string& request)
{
    const std::string value = authorization_value(rtsp_split_lines(request));
    if (value.empty())
        return false;
    std::lock_guard<std::mutex> guard(check_mutex);
    return credentials_check && credentials_check(value);
}

void rtsp_user::on_options(const lines& request)
{
    reply("RTSP/1.0 200 OK\r\nCSeq: " + rtsp_header_value(request, "CSeq: ", "0") +
          "\r\nServer: Server Version 9.0.6\r\n"
          "Public: OPTIONS, DESCRIBE, PLAY, SETUP, SET_PARAMETER, GET_PARAMETER, TEARDOWN\r\n\r\n");
}

void rtsp_user::on_parameter(const lines& request)
{
    // A keep-alive of the connection (or a ping without a session): it changes
    // nothing, and names the session the connection holds, if any.
    reply(head(200, rtsp_header_value(request, "CSeq: ", "0")) + "\r\n");
}

void rtsp_user::on_describe(const lines& request, const std::string& text)
{
    // A description changes no session: a refused one leaves everything as it was.
    const std::string cseq = rtsp_header_value(request, "CSeq: ", "0");
    std::string url;
    if (!rtsp_request_url(request[0], url)) {
        refuse(400, cseq);
        return;
    }
    const std::string path = rtsp_url_path(url);
    printf("rtsp:%s\n", masked_params(path).c_str());
    const int id = rtsp_stream_index(path);
    const std::string content_base = "Content-Base: " + url + "\r\n";
    if (id < 0) {
        refuse_text(stream_not_found, cseq, content_base);
        return;
    }
    if (g_system_config.httpts_password_enable) {
        if (!authorized(text)) {
            refuse(401, cseq);
            return;
        }
        credentials_accepted_ = true;
    }
    if (stream_settings(id).rtsp_enable == 0) {
        refuse_text(stream_not_found, cseq, content_base);
        return;
    }
    // A stream that sends nothing says why; one whose muxers are opening again
    // (a restart) is asked for again shortly, never described without its tracks.
    if (stream_state_of(id) == stream_state::failed) {
        refuse_text(encoder_failed, cseq);
        return;
    }
    std::string sdp;
    uint64_t tracks[2] = {0, 0};
    if (!sdp_store::describe(id, sdp, tracks)) {
        refuse_text("503 Stream Restarting", cseq, retry_after());
        return;
    }
    // What the connection relies on: the session's stream stays watched while it
    // holds one of another stream.
    if (state_ == rtsp_state::init || id == stream) {
        described_tracks_[0] = tracks[0];
        described_tracks_[1] = tracks[1];
        described_signature = sdp_store::signature_of(sdp);
        described_stream = id;
    }
    // The head and the description leave as one packet: a frame of a session that
    // plays on this connection cannot come between them.
    reply(head(200, cseq, content_base + "Content-Type: application/sdp\r\nContent-Length: " +
                              std::to_string(sdp.size()) + "\r\n") +
          "\r\n" + sdp);
}

struct rtsp_user::setup_request {
    int stream = -1;
    int bit = 0;  // the track's track_bit
    rtp_transport transport = rtp_transport::none;
    int rtp = -1, rtcp = -1;
    std::string sdp;
    uint64_t tracks[2] = {0, 0};
    std::string status;  // a refusal's status text when it is not the code's own
    std::string extra;   // header lines of a refusal
};

int rtsp_user::check_setup(const lines& request, const std::string& text, setup_request& s)
{
    std::string url;
    if (!rtsp_request_url(request[0], url))
        return 400;
    // The URL names a track of a presentation: its stream is found as DESCRIBE
    // finds it, so a SETUP without a DESCRIBE serves the stream it names.
    const int track = rtsp_setup_track(url);
    const std::string path = rtsp_url_path(url);
    if (track == 0) {
        // The presentation itself: its tracks are set up one by one.
        if (rtsp_stream_by_uri(path) >= 0)
            return 459;
        s.status = track_not_found;
        return 404;
    }
    s.bit = track == 2 ? audio_track : video_track;
    s.stream = rtsp_stream_index(rtsp_presentation_path(path));
    if (s.stream < 0) {
        s.status = stream_not_found;
        return 404;
    }
    // One session aggregates the tracks of one stream.
    if (state_ != rtsp_state::init && s.stream != stream)
        return 459;
    if (g_system_config.httpts_password_enable) {
        // Its own credentials, or those of an earlier request of the connection.
        if (!authorization_value(request).empty()) {
            if (!authorized(text))
                return 401;
            credentials_accepted_ = true;
        } else if (!credentials_accepted_) {
            return 401;
        }
    }
    const stream_config& st = stream_settings(s.stream);
    if (st.rtsp_enable == 0) {
        s.status = stream_not_found;
        return 404;
    }
    if (stream_state_of(s.stream) == stream_state::failed) {
        s.status = encoder_failed;
        return 503;
    }
    // As DESCRIBE answers: a stream opening its muxers again is asked for again.
    if (!sdp_store::describe(s.stream, s.sdp, s.tracks)) {
        s.status = "503 Stream Restarting";
        s.extra = retry_after();
        return 503;
    }
    // A track that the stream's description no longer offers (its audio was
    // switched off since the DESCRIBE).
    if (s.sdp.find(s.bit == audio_track ? "a=control:track2" : "a=control:track1") == std::string::npos) {
        s.status = track_not_found;
        return 404;
    }
    const rtsp_transport_request t = rtsp_parse_transport(rtsp_header_value(request, "Transport: "));
    const int mode = int(st.rtsp_enable);
    if (t.interleaved || t.client_port) {
        if (!valid_numbers(t))
            return 461;
        s.transport = t.interleaved ? rtp_transport::interleaved_tcp : rtp_transport::unicast_udp;
        s.rtp = t.first;
        s.rtcp = t.second;
    } else if (t.multicast) {
        s.transport = rtp_transport::multicast;
        s.rtp = int(st.rtsp_multicast_port) + (s.bit == audio_track ? 2 : 0);
        s.rtcp = s.rtp + 1;
    } else {
        return 461;
    }
    // A multicast stream sends to its group only, a unicast one to its clients
    // only, and a stream in TCP-only mode over TCP only.
    if ((mode == 2) != (s.transport == rtp_transport::multicast) ||
        (mode == 4 && s.transport == rtp_transport::unicast_udp))
        return 461;
    if (state_ == rtsp_state::init)
        return 0;
    // The session's tracks share its transport. While it plays its tracks and
    // their transport stay as they are: a SETUP that would change them is not
    // valid then (the same SETUP again is).
    const bool set_up = (tracks_ & s.bit) != 0;
    if (state_ == rtsp_state::playing) {
        const int rtp = s.bit == audio_track ? audio_rtp : video_rtp;
        const int rtcp = s.bit == audio_track ? audio_rtcp : video_rtcp;
        if (!set_up || s.transport != transport.load() || s.rtp != rtp || s.rtcp != rtcp)
            return 455;
        return 0;
    }
    // Ready: a track's transport is changed by setting it up again; one of two
    // tracks cannot move alone, nor take the other's channel or port.
    const bool other = (tracks_ & ~s.bit) != 0;
    if (other && (s.transport != transport.load() ||
                  (s.transport != rtp_transport::multicast && s.rtp == (s.bit == audio_track ? video_rtp : audio_rtp))))
        return 461;
    return 0;
}

void rtsp_user::on_setup(const lines& request, const std::string& text)
{
    const std::string cseq = rtsp_header_value(request, "CSeq: ", "0");
    setup_request s;
    const int refusal = check_setup(request, text, s);
    if (refusal != 0) {
        if (s.status.empty())
            refuse(refusal, cseq, s.extra);
        else
            refuse_text(s.status, cseq, s.extra);
        return;
    }
    // Served: the session takes the track.
    if (state_ == rtsp_state::init) {
        session_id_ = rtsp_session_id();
        stream = s.stream;
        state_ = rtsp_state::ready;
        tracks_ = 0;
        // The description the session plays: the one the client was given when
        // it described this stream, else the stream's as it is now.
        if (described_stream.load() != s.stream) {
            described_tracks_[0] = s.tracks[0];
            described_tracks_[1] = s.tracks[1];
            described_signature = sdp_store::signature_of(s.sdp);
            described_stream = s.stream;
        }
        session_tracks_[0] = described_tracks_[0];
        session_tracks_[1] = described_tracks_[1];
    }
    tracks_ |= s.bit;
    (s.bit == audio_track ? audio_rtp : video_rtp) = s.rtp;
    (s.bit == audio_track ? audio_rtcp : video_rtcp) = s.rtcp;
    transport = s.transport;
    const std::string numbers = std::to_string(s.rtp) + "-" + std::to_string(s.rtcp);
    std::string answer;
    if (s.transport == rtp_transport::interleaved_tcp) {
        answer = "RTP/AVP/TCP;unicast;interleaved=" + numbers;
    } else if (s.transport == rtp_transport::unicast_udp) {
        const int p = server_port + (s.bit == audio_track ? 2 : 0);
        answer = "RTP/AVP;unicast;client_port=" + numbers + ";server_port=" + std::to_string(p) + "-" +
                 std::to_string(p + 1);
    } else {
        answer = "RTP/AVP;multicast;destination=" + settings_text(stream_settings(stream).rtsp_multicast_ip) +
                 ";ttl=" + std::to_string(g_system_config.udp_ttl) + ";port=" + numbers;
    }
    // The session is announced with the time within which the player must show
    // that it is still there.
    reply("RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nSession: " + session_id_ +
          ";timeout=" + std::to_string(rtsp_session_timeout_s) + "\r\nTransport: " + answer + "\r\n\r\n");
}

bool rtsp_user::names_whole_session(const std::string& url) const
{
    const int track = rtsp_setup_track(url);
    return track == 0 || tracks_ == (track == 2 ? audio_track : video_track);
}

void rtsp_user::on_play(const lines& request, uint32_t peer_address)
{
    const std::string cseq = rtsp_header_value(request, "CSeq: ", "0");
    std::string url;
    rtsp_request_url(request[0], url);
    if (!names_whole_session(url)) {
        refuse(460, cseq);
        return;
    }
    if (stream < 0) {  // nothing set up (the state table refuses it first)
        refuse(455, cseq);
        return;
    }
    // The stream must still serve the session as it was set up.
    const stream_config& st = stream_settings(stream);
    const bool multicast = transport.load() == rtp_transport::multicast;
    if (st.rtsp_enable == 0 || (st.rtsp_enable == 2) != multicast) {
        refuse_text(stream_not_found, cseq);
        return;
    }
    if (stream_state_of(stream) == stream_state::failed) {
        refuse_text(encoder_failed, cseq);
        return;
    }
    // A player holds its connection for as long as it plays: players share the
    // viewers' part of the connection bound with the web server's live viewers.
    if (!service->admit_viewer(session)) {
        refuse(503, cseq);
        return;
    }
    const std::string ok = head(200, cseq) + "\r\n";
    if (multicast) {
        // The group is joined before the reply leaves (the connection's thread
        // writes it at once), so a client that has the reply finds it joined.
        // One reference per connection: a repeated PLAY does not take another.
        if (multicast_stream_ != stream) {
            if (rtsp_multicast_groups::instance().join(stream / 4, stream % 4, video_rtp, video_rtcp, audio_rtp,
                                                       audio_rtcp) < 0) {
                refuse(503, cseq);
                return;
            }
            multicast_stream_ = stream;
        }
        state_ = rtsp_state::playing;
        reply(ok);
        return;
    }
    // Unicast: the reply goes first, so that no RTP packet queued on an
    // interleaved connection can come before it.
    state_ = rtsp_state::playing;
    reply(ok);
    play_record record;
    record.session = session;
    record.video_rtp = video_rtp;
    record.video_rtcp = video_rtcp;
    record.audio_rtp = audio_rtp;
    record.audio_rtcp = audio_rtcp;
    record.peer_address = peer_address;
    record.transport = transport.load();
    record.wait_key_frame = 1;
    // Its first packet is preceded by a sender report of each track (a repeated
    // PLAY keeps the record it has).
    record.reports_due = 1;
    record.described[0] = session_tracks_[0];
    record.described[1] = session_tracks_[1];
    play_registry::instance().add(stream, record);
}

void rtsp_user::on_teardown(const lines& request)
{
    const std::string cseq = rtsp_header_value(request, "CSeq: ", "0");
    std::string url;
    rtsp_request_url(request[0], url);
    if (!names_whole_session(url)) {
        refuse(460, cseq);
        return;
    }
    // The media stops before the reply leaves: nothing of the session follows it
    // but what a sender had already taken on its way.
    end_session();
    reply("RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n\r\n");
}

void rtsp_user::end_session()
{
    // A later request that names the session is told it is gone. Its tracks go
    // with it: a next session plays only the tracks it sets up.
    leave_multicast();
    play_registry::instance().remove_all(session);
    session_id_.clear();
    state_ = rtsp_state::init;
    stream = -1;
    tracks_ = 0;
    video_rtp = video_rtcp = audio_rtp = audio_rtcp = -1;
    transport = rtp_transport::none;
}

void rtsp_user::leave_multicast()
{
    if (multicast_stream_ < 0)
        return;
    rtsp_multicast_groups::instance().leave(multicast_stream_ / 4, multicast_stream_ % 4);
    multicast_stream_ = -1;
}

void rtsp_user::release()
{
    leave_multicast();
    play_registry::instance().remove_all(session);
}
