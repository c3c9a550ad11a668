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

// The stream a request path names: the first whose rtsp_uri equals it, else
// rtsp_default_stream when that is a stream, else -1.
int rtsp_stream_index(const std::string& path)
{
    for (int id = 0; id < 16; ++id)
        if (settings_text(stream_settings(id).rtsp_uri) == path)
            return id;
    const int fallback = g_system_config.rtsp_default_stream;
    return fallback >= 0 && fallback < 16 ? fallback : -1;
}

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
    if (method == "OPTIONS")
        on_options(request_lines);
    else if (method == "DESCRIBE")
        on_describe(request_lines, request);
    else if (method == "SETUP")
        on_setup(request_lines);
    else if (method == "SET_PARAMETER" || method == "GET_PARAMETER")
        on_parameter(request_lines);
    else if (method == "PLAY")
        on_play(request_lines, peer_address);
    else if (method == "TEARDOWN")
        on_teardown(request_lines);
    else if (method == "PAUSE")
        on_pause(request_lines);
    else {
        printf("Rtsp Unknow %s\n", printable(masked_params(method)).c_str());
        reply("RTSP/1.0 501 Not Implemented\r\nCSeq: " + rtsp_header_value(request_lines, "CSeq: ", "0") +
              "\r\n\r\n");
    }
}

void rtsp_user::reply(const std::string& text) { service->send_parts(session, text.data(), int(text.size())); }

void rtsp_user::refuse_unauthorized(const std::string& cseq)
{
    reply("RTSP/1.0 401 Unauthorized\r\nCSeq: " + cseq + "\r\nWWW-Authenticate: Basic realm=\"qarn\"\r\n\r\n");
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

bool rtsp_user::refused_unknown_session(const lines& request, const std::string& cseq)
{
    const std::string named = rtsp_header_value(request, "Session: ");
    if (named.empty() || (!session_id_.empty() && rtsp_session_id_of(named) == session_id_))
        return false;
    reply("RTSP/1.0 454 Session Not Found\r\nCSeq: " + cseq + "\r\n\r\n");
    return true;
}

void rtsp_user::on_parameter(const lines& request)
{
    const std::string cseq = rtsp_header_value(request, "CSeq: ", "0");
    if (refused_unknown_session(request, cseq))
        return;
    // Without a Session header it is a keep-alive of the connection (or a ping):
    // the reply names the session the connection holds, if any.
    const std::string session = rtsp_header_value(request, "Session: ", session_id_);
    reply("RTSP/1.0 200 OK\r\nCSeq: " + cseq + (session.empty() ? "" : "\r\nSession: " + session) + "\r\n\r\n");
}

void rtsp_user::on_pause(const lines& request)
{
    const std::string cseq = rtsp_header_value(request, "CSeq: ", "0");
    if (refused_unknown_session(request, cseq))
        return;
    reply("RTSP/1.0 501 Not Implemented\r\nCSeq: " + cseq + "\r\n\r\n");
}

void rtsp_user::on_describe(const lines& request, const std::string& text)
{
    // The connection's stream is the one last described; a refused DESCRIBE
    // leaves it without one.
    stream = -1;
    const std::string cseq = rtsp_header_value(request, "CSeq: ", "0");
    std::string url;
    if (!rtsp_request_url(request[0], url)) {
        reply("RTSP/1.0 400 Bad Request\r\nCSeq: " + cseq + "\r\n\r\n");
        return;
    }
    const std::string path = rtsp_url_path(url);
    printf("rtsp:%s\n", masked_params(path).c_str());
    const int id = rtsp_stream_index(path);
    const std::string not_found = "RTSP/1.0 404 Stream Not Found\r\nCSeq: " + cseq + "\r\nContent-Base: " + url +
                                  "\r\n\r\n";
    if (id < 0) {
        reply(not_found);
        return;
    }
    if (g_system_config.httpts_password_enable) {
        auth_refused_ = !authorized(text);
        if (auth_refused_) {
            refuse_unauthorized(cseq);
            return;
        }
    } else {
        auth_refused_ = false;
    }
    if (stream_settings(id).rtsp_enable == 0) {
        reply(not_found);
        return;
    }
    // A stream that sends nothing says why; one whose muxers are opening again
    // (a restart) is asked for again shortly, never described without its tracks.
    if (stream_state_of(id) == stream_state::failed) {
        reply("RTSP/1.0 503 Encoder Failed To Start\r\nCSeq: " + cseq + "\r\n\r\n");
        return;
    }
    std::string sdp;
    if (!sdp_store::describe(id, sdp, described_tracks_)) {
        reply("RTSP/1.0 503 Stream Restarting\r\nCSeq: " + cseq + "\r\nRetry-After: " +
              std::to_string(rtsp_describe_retry_s) + "\r\n\r\n");
        return;
    }
    stream = id;
    described_signature = sdp_store::signature_of(sdp);
    described_stream = id;
    // The head and the description leave as one packet: a frame of a session that
    // plays on this connection cannot come between them.
    reply("RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nContent-Base: " + url +
          "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
}

void rtsp_user::on_setup(const lines& request)
{
    std::string url;
    rtsp_request_url(request[0], url);
    const int track = rtsp_setup_track(url);
    const bool audio = track == 2;
    const std::string cseq = rtsp_header_value(request, "CSeq: ", "0");
    if (auth_refused_) {
        refuse_unauthorized(cseq);
        return;
    }
    // Both tracks of a connection belong to its one session: a SETUP that names
    // another one is refused. The first SETUP takes the id the client gave, or a
    // fresh one.
    const std::string named = rtsp_header_value(request, "Session: ");
    if (!session_id_.empty() && refused_unknown_session(request, cseq))
        return;
    std::string id = rtsp_session_id_of(named);
    if (id.empty())
        id = session_id_.empty() ? rtsp_session_id() : session_id_;
    const std::string session_text = named.empty() ? id : named;
    // Only the tracks that a description names can be set up.
    if (track == 0) {
        reply("RTSP/1.0 404 Track Not Found\r\nCSeq: " + cseq + "\r\n\r\n");
        return;
    }
    // A track that the stream's description no longer offers (its audio was
    // switched off since the DESCRIBE), or a stream that is opening its muxers
    // again, is told; the connection stays.
    if (stream >= 0) {
        std::string sdp;
        if (!sdp_store::describe(stream, sdp)) {
            reply("RTSP/1.0 503 Stream Restarting\r\nCSeq: " + cseq + "\r\nRetry-After: " +
                  std::to_string(rtsp_describe_retry_s) + "\r\n\r\n");
            return;
        }
        if (sdp.find(audio ? "a=control:track2" : "a=control:track1") == std::string::npos) {
            reply("RTSP/1.0 404 Track Not Found\r\nCSeq: " + cseq + "\r\n\r\n");
            return;
        }
    }
    const rtsp_transport_request t = rtsp_parse_transport(rtsp_header_value(request, "Transport: "));
    // The session is announced with the time within which the player must show
    // that it is still there.
    const std::string head = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nSession: " + id +
                             ";timeout=" + std::to_string(rtsp_session_timeout_s);
    const std::string unsupported =
        "RTSP/1.0 461 Unsupported Transport\r\nCSeq: " + cseq + "\r\nSession: " + session_text + "\r\n\r\n";

    int x = -1, y = -1;
    if (t.interleaved || t.client_port) {
        x = t.first;
        y = t.second;
    } else if (t.multicast && stream >= 0) {
        x = int(stream_settings(stream).rtsp_multicast_port) + (audio ? 2 : 0);
        y = x + 1;
    }
    (audio ? audio_rtp : video_rtp) = x;
    (audio ? audio_rtcp : video_rtcp) = y;

    if (t.client_port && stream >= 0 && stream_settings(stream).rtsp_enable == 4) {
        reply(unsupported);
    } else if ((t.interleaved || t.client_port) && !valid_numbers(t)) {
        reply(unsupported);
    } else if (t.interleaved) {
        session_id_ = id;
        transport = rtp_transport::interleaved_tcp;
        reply(head + "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(x) + "-" +
              std::to_string(y) + "\r\n\r\n");
    } else if (t.client_port) {
        session_id_ = id;
        transport = rtp_transport::unicast_udp;
        const int p = server_port + (audio ? 2 : 0);
        reply(head + "\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(x) + "-" + std::to_string(y) +
              ";server_port=" + std::to_string(p) + "-" + std::to_string(p + 1) + "\r\n\r\n");
    } else if (t.multicast && stream >= 0) {
        session_id_ = id;
        transport = rtp_transport::multicast;
        reply(head + "\r\nTransport: RTP/AVP;multicast;destination=" +
              settings_text(stream_settings(stream).rtsp_multicast_ip) +
              ";ttl=" + std::to_string(g_system_config.udp_ttl) + ";port=" + std::to_string(x) + "-" +
              std::to_string(y) + "\r\n\r\n");
    } else if (t.multicast) {
        // No DESCRIBE yet: there is no stream whose group could be named.
        reply("RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: " + cseq + "\r\nSession: " + session_text +
              "\r\n\r\n");
    } else {
        reply(unsupported);
    }
}

void rtsp_user::on_play(const lines& request, uint32_t peer_address)
{
    const std::string cseq = rtsp_header_value(request, "CSeq: ", "0");
    if (auth_refused_) {
        refuse_unauthorized(cseq);
        return;
    }
    if (refused_unknown_session(request, cseq))
        return;
    // A player holds its connection for as long as it plays: players share the
    // viewers' part of the connection bound with the web server's live viewers.
    if (stream >= 0 && !service->admit_viewer(session)) {
        reply("RTSP/1.0 503 Service Unavailable\r\nCSeq: " + cseq + "\r\n\r\n");
        return;
    }
    const std::string ok = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nSession: " +
                           rtsp_header_value(request, "Session: ", session_id_.empty() ? rtsp_session_id() : session_id_) +
                           "\r\n\r\n";
    if (stream >= 0 && stream_settings(stream).rtsp_enable == 2) {
        // The group is joined before the reply leaves (the connection's thread
        // writes it at once), so a client that has the reply finds it joined.
        // One reference per connection: a repeated PLAY does not take another.
        if (multicast_stream_ != stream) {
            leave_multicast();
            if (rtsp_multicast_groups::instance().join(stream / 4, stream % 4, video_rtp, video_rtcp, audio_rtp,
                                                       audio_rtcp) >= 0)
                multicast_stream_ = stream;
        }
        reply(ok);
        return;
    }
    // Unicast: the reply goes first, so that no RTP packet queued on an
    // interleaved connection can come before it.
    reply(ok);
    if (stream < 0)
        return;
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
    record.described[0] = described_tracks_[0];
    record.described[1] = described_tracks_[1];
    play_registry::instance().add(stream, record);
}

void rtsp_user::on_teardown(const lines& request)
{
    const std::string cseq = rtsp_header_value(request, "CSeq: ", "0");
    if (refused_unknown_session(request, cseq))
        return;
    reply("RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n\r\n");
    // The session ends: a later request that names it is told so, and its media
    // stops wherever it plays (a refused DESCRIBE since its PLAY left the
    // connection without a stream, not the stream without the session). Its
    // tracks go with it: a next session plays only the tracks it sets up.
    session_id_.clear();
    video_rtp = video_rtcp = audio_rtp = audio_rtcp = -1;
    leave_multicast();
    play_registry::instance().remove_all(session);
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
