/*
 * Reaches RTSP clients outside the regular RTP path: control packets go out as UDP datagrams or as
 * '$' frames on the client's own connection, chosen by the transport in its play record. Ending a
 * session ties the pieces together: it takes the record out of the play registry, builds each
 * track's BYE from the sender that the registered state source returns, sends the BYEs, then
 * closes the connection.
 */
#include "outputs/rtsp_session_io.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "outputs/rtp_continuity.h"

namespace {

std::atomic<rtsp_state_source> state_source{nullptr};

} // namespace

void rtsp_set_state_source(rtsp_state_source source) { state_source.store(source); }

rtsp_stream_state rtsp_state_of(int stream)
{
    // Loaded once, so the null test and the call see the same pointer.
    const rtsp_state_source source = state_source.load(std::memory_order_relaxed);
    return source ? source(stream) : rtsp_stream_state{};
}

rtp_sender* rtsp_track_sender(int stream, bool video)
{
    const rtsp_stream_state state = rtsp_state_of(stream);
    return video ? state.video : state.audio;
}

void rtsp_send_udp(int sock, uint32_t peer_address, int port, const uint8_t* packet, int length)
{
    // An RTCP port the client never gave is -1 and ends here, before the cast to 16 bits could
    // wrap it.
    if (port < 1 || port > 65535)
        return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(peer_address);
    to.sin_port = htons(uint16_t(port));
    sendto(sock, packet, size_t(length), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

bool rtsp_send_interleaved(accept_service& service, uint32_t session, int channel, const uint8_t* packet, int length)
{
    // The length is big-endian in two bytes: 1400 (0x578) becomes 05 78.
    const uint8_t header[4] = {'$', uint8_t(channel), uint8_t(length >> 8), uint8_t(length & 0xFF)};
    return service.offer_parts(session, header, 4, packet, length);
}

bool rtsp_send_rtcp(const rtsp_reach& server, const play_record& r, bool video, const uint8_t* packet, int length)
{
    const int port = video ? r.video_rtcp : r.audio_rtcp;
    if (r.transport != rtp_transport::interleaved_tcp) {
        const int sock = video ? server.video_rtcp_socket : server.audio_rtcp_socket;
        rtsp_send_udp(sock, r.peer_address, port, packet, length);
        return true;
    }
    // A track without a usable channel counts as sent, because false is kept for a refusal on the
    // connection.
    if (port < 0 || port > 255)
        return true;
    return server.service && rtsp_send_interleaved(*server.service, r.session, port, packet, length);
}

void rtsp_end_session(const rtsp_reach& server, int stream, uint32_t session)
{
    if (stream < 0 || stream >= 16 || !server.service)
        return;
    play_record r;
    bool playing = false;
    for (const auto& entry : play_registry::instance().snapshot(stream))
        if (entry.first == session) {
            r = entry.second;
            playing = true;
        }
    // Whoever takes the record out says goodbye: once.
    if (!playing || !play_registry::instance().remove(stream, session)) {
        server.service->close(session);
        return;
    }
    uint8_t byes[2][8];
    bool have[2] = {false, false};
    for (int video = 0; video < 2; ++video) {
        // Only audio is tested; a BYE for video that was not set up is dropped later, as its RTCP
        // number is -1.
        if (!video && r.audio_rtp == -1)
            continue;
        rtp_sender* sender = rtsp_track_sender(stream, video != 0);
        if (!sender)
            continue;
        // The lock covers building the BYE only; sending happens after its release.
        std::lock_guard<std::mutex> guard(sender->mutex);
        have[video] = sender->continuity.goodbye(byes[video]);
    }
    if (r.transport != rtp_transport::interleaved_tcp) {
        for (int video = 0; video < 2; ++video)
            if (have[video])
                rtsp_send_rtcp(server, r, video != 0, byes[video], 8);
        server.service->close(session);
        return;
    }
    // On the connection: the BYEs on their channels, then its end.
    std::vector<uint8_t> frames;
    for (int video = 0; video < 2; ++video) {
        const int channel = video ? r.video_rtcp : r.audio_rtcp;
        if (!have[video] || channel < 0 || channel > 255)
            continue;
        // Four header bytes and eight of BYE: two tracks make 24 bytes.
        frames.insert(frames.end(), {'$', uint8_t(channel), 0, 8});
        frames.insert(frames.end(), byes[video], byes[video] + 8);
    }
    server.service->send_parts_last(session, frames.data(), int(frames.size()));
}
