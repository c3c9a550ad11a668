// One RTSP connection of the server: the bytes received and not yet taken as
// requests, its one RTSP session (its state, stream, the ports or channels of the
// tracks set up and their transport), and the answer to every request. Only the
// server's dispatch thread touches it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "outputs/rtsp_play_registry.h"
#include "outputs/rtsp_session_state.h"

class tcp_service;

// The session timeout the server announces in its SETUP replies (the Session
// header's timeout parameter): a player keeps its session by sending a request or
// an RTCP report within it, and a session that sends neither is ended.
constexpr int rtsp_session_timeout_s = 60;

// The Retry-After of a DESCRIBE refused while its stream restarts: its muxers open
// again at the stream's first key picture, within a GOP.
constexpr int rtsp_describe_retry_s = 1;

// Milliseconds of a steady clock, for the sessions' keep-alive.
int64_t rtsp_steady_ms();

// Checks the value of a DESCRIBE's Authorization header (not empty) against the
// unit's account; the start-up code registers the web server's check. Without one
// every protected DESCRIBE is refused.
using rtsp_credentials_check = std::function<bool(const std::string& authorization)>;
void rtsp_set_credentials_check(rtsp_credentials_check check);

class rtsp_user {
public:
    rtsp_user(tcp_service* service, uint32_t session, int server_port);

    // Appends received bytes and answers every whole request in them. False when
    // the connection must be closed (a request head over the size limit, bytes on
    // a channel that are no RTCP); a request whose end cannot be known is answered
    // 400 and the connection ends after it.
    bool parse(const uint8_t* data, size_t length, uint32_t peer_address);
    void handle_request(const std::string& request, uint32_t peer_address);
    // True while a request is incomplete, and between requests until a track is
    // set up: a connection that sets up a stream may stay quiet while it plays.
    bool waiting_for_request() const { return !buffer.empty() || transport == rtp_transport::none; }
    // Gives back what the connection holds when it closes: its place in the play
    // lists and its multicast reference.
    void release();

    tcp_service* service;
    std::string buffer;
    uint32_t session;
    int32_t server_port;
    // The session's stream (4 x group + stream), set by its first SETUP; -1 in Init.
    int32_t stream = -1;
    int32_t video_rtp = -1, video_rtcp = -1;
    int32_t audio_rtp = -1, audio_rtcp = -1;
    // The session's transport, one for its tracks: set by SETUP on the dispatch
    // thread, none in Init; the session check reads it on another.
    std::atomic<rtp_transport> transport{rtp_transport::none};
    uint64_t requests_done = 0;
    // The stream whose description this connection relies on and the digest of
    // that description (sdp_store::signature_of): the last DESCRIBE answered, or
    // the session's stream as its first SETUP found it. Read by the server's check
    // of outdated sessions on another thread.
    std::atomic<int32_t> described_stream{-1};
    std::atomic<uint64_t> described_signature{0};
    // Seconds in a row that the check found the description outdated (its thread only).
    int outdated_seconds = 0;
    // When the client last sent a request or an RTCP report (rtsp_steady_ms); the
    // dispatch thread notes requests and reports on the connection, the check
    // those that come over UDP.
    std::atomic<int64_t> heard_ms{rtsp_steady_ms()};
    // The check's last look at the connection's delivery and when the client last
    // took bytes (its thread only).
    uint64_t acked_seen = 0, held_seen = 0;
    int64_t progress_ms = 0;

    rtsp_state state() const { return state_; }

private:
    using lines = std::vector<std::string>;
    struct setup_request;
    void on_options(const lines& request);
    void on_describe(const lines& request, const std::string& text);
    void on_setup(const lines& request, const std::string& text);
    void on_parameter(const lines& request);
    void on_play(const lines& request, uint32_t peer_address);
    void on_teardown(const lines& request);
    // What the request's Session header names, seen from this connection.
    rtsp_naming naming(const lines& request) const;
    // The status a SETUP is refused with before anything changes (0: served);
    // fills the track's numbers and transport for the reply.
    int check_setup(const lines& request, const std::string& text, setup_request& s);
    // Whether a PLAY or TEARDOWN URL that names a track names the whole session:
    // one session is played and ended as a whole.
    bool names_whole_session(const std::string& url) const;
    // The status line and CSeq of a reply, the session's Session header when one
    // is held, then the extra header lines given (each ending in CRLF).
    std::string head(int status, const std::string& cseq, const std::string& extra = std::string()) const;
    // The same with a status text of its own ("404 Track Not Found").
    std::string head_text(const std::string& status, const std::string& cseq,
                          const std::string& extra = std::string()) const;
    void reply(const std::string& text);
    void refuse(int status, const std::string& cseq, const std::string& extra = std::string());
    void refuse_text(const std::string& status, const std::string& cseq, const std::string& extra = std::string());
    bool authorized(const std::string& request);
    // Ends the session: its media stops and the connection is back in Init.
    void end_session();
    void leave_multicast();

    rtsp_state state_ = rtsp_state::init;
    // Set once a DESCRIBE or SETUP of this connection carried accepted
    // credentials: a SETUP without its own is then accepted on them.
    bool credentials_accepted_ = false;
    // A request whose end could not be known was answered: the rest is not read.
    bool ending_ = false;
    // The tracks set up in the session: bit 1 video, bit 2 audio.
    int tracks_ = 0;
    // The signatures of the audio and video sections (sdp_store::track_signature)
    // of the description the connection relies on (described_stream), and of the
    // one its session plays: that one as its first SETUP found it.
    uint64_t described_tracks_[2] = {0, 0};
    uint64_t session_tracks_[2] = {0, 0};
    // The connection's RTSP session id: chosen by its first accepted SETUP, ended
    // by TEARDOWN.
    std::string session_id_;
    // The stream whose multicast group this connection holds a reference of; -1 none.
    int32_t multicast_stream_ = -1;
};
