// What the RTSP server sends a playing client besides its stream's RTP: RTCP on
// the client's own transport (to its UDP port from the server's socket, or in an
// interleaved frame on its connection) and, when its session is ended, an RTCP
// BYE of each track ahead of the end. Also where the state that RTSP keeps of a
// stream through the restarts of its muxers is found.
#pragma once

#include <cstdint>

#include "core/tcp_service.h"
#include "outputs/rtsp_play_registry.h"

struct rtp_sender;
struct rtp_ts_joiner;

// What RTSP keeps of a stream through the restarts of its muxers: the senders of
// its video (or MPEG-TS) and audio tracks, and where clients that wait join its
// MPEG-TS over RTP. It lives in the stream's record of outputs, whose owner the
// composition root registers as its source; until then no packet is sent.
struct rtsp_stream_state {
    rtp_sender* video = nullptr;
    rtp_sender* audio = nullptr;
    rtp_ts_joiner* ts_join = nullptr;
};
using rtsp_state_source = rtsp_stream_state (*)(int stream);
void rtsp_set_state_source(rtsp_state_source source);
// The stream's state; all null while no source is registered.
rtsp_stream_state rtsp_state_of(int stream);
// The sender of one of the stream's tracks; null while none is registered.
rtp_sender* rtsp_track_sender(int stream, bool video);

// How the server reaches its clients: their connections and its two RTCP sockets.
struct rtsp_reach {
    accept_service* service = nullptr;
    int video_rtcp_socket = -1;
    int audio_rtcp_socket = -1;
};

// A datagram to a client's port (1..65535, else nothing), without waiting.
void rtsp_send_udp(int sock, uint32_t peer_address, int port, const uint8_t* packet, int length);
// An interleaved frame on the channel; false when the connection's queue is over
// its packet or byte bound.
bool rtsp_send_interleaved(accept_service& service, uint32_t session, int channel, const uint8_t* packet,
                           int length);
// An RTCP packet to one client on a track; false when its connection's queue
// refused it.
bool rtsp_send_rtcp(const rtsp_reach& server, const play_record& client, bool video, const uint8_t* packet, int length);
// Ends a session that plays the stream: an RTCP BYE of each track it set up (to
// its RTCP ports, or on its channels ahead of the connection's end), so that its
// player stops at once, then its connection. A session that does not play (or
// is already being ended) only has its connection closed.
void rtsp_end_session(const rtsp_reach& server, int stream, uint32_t session);
