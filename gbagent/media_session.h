// Media sessions of one agent: a `session` sends one call's program stream over
// RTP (two UDP sockets, or one TCP connection), and the `room` holds the sessions
// by channel id and hands every pushed frame to each of them.
#pragma once

#include "gbagent/media_tcp_link.h"
#include "gbagent/rtp_packetizer.h"
#include "gbagent/sip_session.h"
#include "gbagent/sync_map.h"
#include "netutil/simple_udp.h"

#include <memory>
#include <string>

class session : public tiny_rtpmux_h264_handler_i {
public:
    session() = default;
    virtual ~session() { close(); }
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Binds the UDP sockets (writing their ports into the record) or connects
    // over TCP to the record's remote address and video port. The RTP stream
    // takes the SSRC the record's offer named, else the one made at creation.
    int open(sip_session& record);
    int close();
    // Frames before the first key frame, and audio before it, are dropped.
    int send_video(void* data, int length, unsigned ts);
    int send_audio(void* data, int length, unsigned ts);
    int on_rtp_video(void* packet, unsigned length, bool flag) override;
    virtual int on_rtp_audio(void* packet, unsigned length);

    tiny_rtpmux_ps& packetizer() { return rtp_; }
    // The Call-ID of the call it was opened for.
    const std::string& sip_call_id() const { return sip_call_id_; }
    media_tcp_link& tcp_link() { return tcp_socket_; }

private:
    std::string peer_id_;
    std::string sip_call_id_;
    tiny_udp audio_socket_;
    tiny_udp video_socket_;
    uint32_t remote_ip_ = 0;
    int remote_audio_port_ = 0;
    int remote_video_port_ = 0;
    tiny_rtpmux_ps rtp_;
    int tcp_ = 0;
    media_tcp_link tcp_socket_;
    // Set by the first key frame: until then nothing is sent, so that the call's
    // first unit carries the stream map and a key picture.
    bool keyed_ = false;
};

class room {
public:
    // Opens the record's session, replacing the channel's earlier one.
    int session_join(sip_session& record);
    // Closes the channel's session when it belongs to the record's call; -1 when
    // the channel has none or a later call's.
    int session_out(sip_session& record);
    int pushvideo(void* data, int length, unsigned ts, unsigned ts2);
    int pushaudio(void* data, int length, unsigned ts, unsigned ts2);
    size_t size() { return sessions_.size(); }

private:
    sync_map<std::string, std::shared_ptr<session>> sessions_;
};
