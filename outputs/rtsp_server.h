// The unit's RTSP server on port 554 and rtsp_port: an application of the TCP
// service framework that keeps one rtsp_user per connection, answers its requests
// on the framework's dispatch thread, and owns the four UDP sockets from which
// RTP and RTCP go to unicast UDP clients. rtsp_send_packet moves the streams'
// RTP packets to the clients that play them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/tcp_service.h"
#include "outputs/rtsp_session_io.h"
#include "outputs/rtsp_user.h"
#include "outputs/udp_target.h"

class rtsp_manager final : public tcp_handle {
public:
    rtsp_manager();
    ~rtsp_manager();
    rtsp_manager(const rtsp_manager&) = delete;
    rtsp_manager& operator=(const rtsp_manager&) = delete;

    // Listens on both ports (the second skipped when 0) and binds the UDP port
    // block; false when the ports cannot be listened on.
    bool listen(int first_port, int second_port);
    void close_all();
    void stop();

    void on_accept(unsigned session, int port) override;
    void on_close(unsigned session) override;
    void on_receive(unsigned session, orla::shared_buffer* packet) override;

    // Once a second: ends the connections whose description no longer matches
    // what their stream carries (its tracks, codecs or address differ at two
    // checks in a row) or whose stream no longer serves RTSP (switched off, or
    // its encoder failed to start), with an RTCP BYE when they play. The player reconnects and is described anew. (A new muxer
    // whose track changed ends its clients at its first packet already.)
    // Returns how many it ended.
    int end_outdated_sessions();
    // Once a second: ends the sessions whose player is gone. A session that sent
    // no request and no RTCP report for rtsp_session_timeout_s (its players keep
    // it alive with either), and an interleaved one whose client took none of the
    // bytes its socket holds for rtsp_stall_limit_s (it does not read: its socket
    // and queue would fill for minutes at a low rate). RTCP reports that unicast
    // UDP clients sent to the server's ports count for their sessions.
    // Returns how many it ended.
    int end_silent_sessions(int64_t now_ms);

    int connection_count() const { return user_count_.load(); }
    int udp_base_port() const { return udp_base_port_; }
    // The server's socket: 0 video RTP, 1 video RTCP, 2 audio RTP, 3 audio RTCP.
    int udp_socket(int index) const { return udp_sockets_[index].socket; }
    accept_service& service() { return *service_; }
    rtsp_reach reach()
    {
        return rtsp_reach{service_.get(), udp_sockets_[1].socket, udp_sockets_[3].socket};
    }

    // How long an interleaved client may leave its socket's bytes untaken.
    static constexpr int rtsp_stall_limit_s = 10;

private:
    void bind_udp_block();
    // Reads, without waiting, the RTCP reports on the server's two RTCP sockets
    // and notes each as heard from the session whose client sent it.
    void take_udp_reports(int64_t now_ms);

    std::unique_ptr<accept_service> service_;
    udp_target udp_sockets_[4];
    int udp_base_port_ = -1;
    std::recursive_mutex users_mutex_;
    std::unordered_map<uint32_t, std::shared_ptr<rtsp_user>> users_;
    std::atomic<int> user_count_{0};
};

// Creates the server and listens on 554 and rtsp_port, once; always 0. When it
// cannot listen the unit reboots in the background.
int rtsp_server_start();
// The same on given ports (tests use free ones); always 0.
int rtsp_server_start_on(int first_port, int second_port);
// Stops and destroys the server (nothing in the unit calls it).
void rtsp_server_stop();
// Closes every RTSP connection.
void rtsp_close_all();
// Open RTSP connections; 0 before the server exists.
int rtsp_connection_count();
// The running server, or null.
std::shared_ptr<rtsp_manager> rtsp_server();

// The server's end_outdated_sessions, once a second from the unit's timer.
void rtsp_check_sessions();

// Hands one RTP or RTCP packet of a stream's video (video 1) or audio (0) track to
// the stream's playing clients, or to its multicast group. The bytes are valid
// only during the call; it never waits on a client.
void rtsp_send_packet(int stream, int video, const uint8_t* packet, int length);
// Sends a client that starts to play a sender report of each track it set up
// (from the last one its muxer sent, carried on to now), over UDP or on its RTCP
// channels, so that it maps both tracks to one clock from its first packet on
// instead of seconds later.
void rtsp_send_start_reports(int stream, const play_record& client);
