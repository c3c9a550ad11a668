// rtsp_send_packet: each RTP/RTCP packet of a stream goes once to its multicast
// group, or to every client in its play list, over the server's UDP sockets or
// inside interleaved frames on the client's RTSP connection. It runs on the
// muxers' thread and never waits: UDP sends do not block, and interleaved frames
// are queued on the connection, whose own thread writes them.
#include "outputs/rtsp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/settings.h"
#include "outputs/rtp_key_picture.h"
#include "outputs/rtsp_multicast_groups.h"
#include "outputs/rtsp_play_registry.h"

namespace {

void send_udp(int sock, uint32_t peer_address, int port, const uint8_t* packet, int length)
{
    if (port < 1 || port > 65535)
        return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(peer_address);
    to.sin_port = htons(uint16_t(port));
    sendto(sock, packet, size_t(length), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

} // namespace

void rtsp_send_packet(int stream, int video, const uint8_t* packet, int length)
{
    if (stream < 0 || stream >= 16 || !packet || length <= 0 || length > 0xFFFF)
        return;
    const stream_config& st = g_group_config[stream / 4].stream[stream % 4];
    const bool rtcp = rtp_is_rtcp(packet, length);
    if (st.rtsp_enable == 2) {
        rtsp_multicast_groups::instance().send(stream / 4, stream % 4, video != 0, rtcp, packet, length);
        return;
    }
    play_registry& registry = play_registry::instance();
    const play_registry::play_list clients = registry.snapshot(stream);
    if (clients.empty())
        return;
    std::shared_ptr<rtsp_manager> server = rtsp_server();
    if (!server)
        return;
    accept_service& service = server->service();
    uint8_t header[4] = {'$', 0, uint8_t(length >> 8), uint8_t(length & 0xFF)};
    int key = -1;  // whether the packet begins a key picture, read once when asked

    for (const auto& entry : clients) {
        const play_record& r = entry.second;
        int rtp_port, rtcp_port, sock;
        if (video) {
            if (r.wait_key_frame && !rtcp) {
                if (key < 0)
                    key = rtp_starts_key_picture(st.venc_codec, packet, length) ? 1 : 0;
                if (!key)
                    continue;
                registry.clear_wait(stream, r.session);
            }
            rtp_port = r.video_rtp;
            rtcp_port = r.video_rtcp;
            sock = server->udp_socket(rtcp ? 1 : 0);
        } else {
            if (r.audio_rtp == -1)
                continue;
            rtp_port = r.audio_rtp;
            rtcp_port = r.audio_rtcp;
            sock = server->udp_socket(rtcp ? 3 : 2);
        }
        if (r.transport != 0) {
            send_udp(sock, r.peer_address, rtcp ? rtcp_port : rtp_port, packet, length);
            continue;
        }
        if (rtcp || rtp_port < 0 || rtp_port > 255)
            continue;
        header[1] = uint8_t(rtp_port);
        if (!service.offer_parts(r.session, header, 4, packet, length)) {
            // The client reads slower than the stream comes (its queue is over
            // its packet or byte bound): what would follow a dropped packet cannot
            // be decoded, so its video waits for the next key picture (TS over RTP
            // has no such point and is just dropped).
            if (video && !g_system_config.ts_over_rtsp)
                registry.rearm_wait(stream, r.session);
        }
    }
}
