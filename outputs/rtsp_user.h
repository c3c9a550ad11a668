// One RTSP connection of the server: the bytes received and not yet taken as
// requests, the stream its DESCRIBE chose, the ports or channels of its two tracks
// and its transport, and the answer to every request. Only the server's dispatch
// thread touches it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "outputs/rtsp_play_registry.h"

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
    // the connection must be closed (a request head over the size limit).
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
    int32_t stream = -1;
    int32_t video_rtp = -1, video_rtcp = -1;
    int32_t audio_rtp = -1, audio_rtcp = -1;
    // Set by SETUP on the dispatch thread; the session check reads it on another.
    std::atomic<rtp_transport> transport{rtp_transport::none};
    uint64_t requests_done = 0;
    // What the last DESCRIBE that was answered gave: its stream and the digest of
    // its description (sdp_store::signature_of). Read by the server's check of
    // outdated sessions on another thread.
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

private:
    using lines = std::vector<std::string>;
    void on_options(const lines& request);
    void on_describe(const lines& request, const std::string& text);
    void on_setup(const lines& request);
    void on_parameter(const lines& request);
    void on_play(const lines& request, uint32_t peer_address);
    void on_teardown(const lines& request);
    void on_pause(const lines& request);
    // Answers 454 Session Not Found, and is true, when the request's Session header
    // names a session that this connection does not hold (none set up yet, another
    // one, or one torn down): the client learns that it must set up again.
    bool refused_unknown_session(const lines& request, const std::string& cseq);
    void reply(const std::string& text);
    void refuse_unauthorized(const std::string& cseq);
    bool authorized(const std::string& request);
    void leave_multicast();

    // Set by a DESCRIBE whose credentials were refused, cleared by one accepted:
    // SETUP and PLAY of this connection are then refused too.
    bool auth_refused_ = false;
    // The signatures of the audio and video sections of the last description given.
    uint64_t described_tracks_[2] = {0, 0};
    // The connection's RTSP session: named by its first accepted SETUP (the id the
    // client gave, or a fresh one), ended by TEARDOWN.
    std::string session_id_;
    // The stream whose multicast group this connection holds a reference of; -1 none.
    int32_t multicast_stream_ = -1;
};
