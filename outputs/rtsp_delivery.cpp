// rtsp_send_packet: each RTP/RTCP packet of a stream goes once to its multicast
// group, or to every client in its play list, over the server's UDP sockets or
// inside interleaved frames on the client's RTSP connection. It runs on the
// muxers' thread and never waits: UDP sends do not block, and interleaved frames
// are queued on the connection, whose own thread writes them. A client that
// starts playing gets a sender report of each track first, then video from the
// first packet of a key picture on; with MPEG-TS over RTP from the program tables
// in front of one (rtp_ts_join). When a new muxer starts on a track whose
// description changed, the clients described the old one are ended (an RTCP BYE,
// then the connection) before its first packet.
#include "outputs/rtsp_server.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/settings.h"
#include "outputs/muxer_manager.h"
#include "outputs/rtp_continuity.h"
#include "outputs/rtp_key_picture.h"
#include "outputs/rtsp_multicast_groups.h"
#include "outputs/rtsp_play_registry.h"
#include "outputs/rtp_ts_join.h"
#include "outputs/sdp_store.h"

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

// False when the connection's queue is over its packet or byte bound.
bool send_interleaved(accept_service& service, uint32_t session, int channel, const uint8_t* packet, int length)
{
    const uint8_t header[4] = {'$', uint8_t(channel), uint8_t(length >> 8), uint8_t(length & 0xFF)};
    return service.offer_parts(session, header, 4, packet, length);
}

// The one RTP sender of a stream's track that the clients see through every
// restart of the stream's muxers; it lives in the stream's record of outputs.
rtp_sender& track_sender(int stream, bool video)
{
    return muxer_manager::instance().outputs(stream).rtsp_sender(video);
}

int64_t monotonic_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool any_waiting(const play_registry::play_list& clients)
{
    for (const auto& entry : clients)
        if (entry.second.wait_key_frame)
            return true;
    return false;
}

// The RTCP packet to one client on a track: to its RTCP port over the server's
// socket, or on its RTCP channel. False when its connection's queue refused it.
bool send_rtcp(rtsp_manager& server, const play_record& r, bool video, const uint8_t* packet, int length)
{
    const int port = video ? r.video_rtcp : r.audio_rtcp;
    if (r.transport != rtp_transport::interleaved_tcp) {
        send_udp(server.udp_socket(video ? 1 : 3), r.peer_address, port, packet, length);
        return true;
    }
    if (port < 0 || port > 255)
        return true;
    return send_interleaved(server.service(), r.session, port, packet, length);
}

} // namespace

void rtsp_send_start_reports(int stream, const play_record& r)
{
    if (stream < 0 || stream >= 16)
        return;
    std::shared_ptr<rtsp_manager> server = rtsp_server();
    if (!server)
        return;
    for (int video = 0; video < 2; ++video) {
        if (!video && r.audio_rtp == -1)
            continue;
        uint8_t report[28];
        bool ready;
        const uint32_t rate = sdp_store::clock_rate(stream, video != 0);
        {
            rtp_sender& sender = track_sender(stream, video != 0);
            std::lock_guard<std::mutex> guard(sender.mutex);
            ready = sender.continuity.current_report(report, rate, monotonic_us());
        }
        if (ready)
            send_rtcp(*server, r, video != 0, report, int(sizeof report));
    }
}

void rtsp_end_session(int stream, uint32_t session)
{
    if (stream < 0 || stream >= 16)
        return;
    std::shared_ptr<rtsp_manager> server = rtsp_server();
    if (!server)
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
        server->service().close(session);
        return;
    }
    uint8_t byes[2][8];
    bool have[2] = {false, false};
    for (int video = 0; video < 2; ++video) {
        if (!video && r.audio_rtp == -1)
            continue;
        rtp_sender& sender = track_sender(stream, video != 0);
        std::lock_guard<std::mutex> guard(sender.mutex);
        have[video] = sender.continuity.goodbye(byes[video]);
    }
    if (r.transport != rtp_transport::interleaved_tcp) {
        for (int video = 0; video < 2; ++video)
            if (have[video])
                send_rtcp(*server, r, video != 0, byes[video], 8);
        server->service().close(session);
        return;
    }
    // On the connection: the BYEs on their channels, then its end.
    std::vector<uint8_t> frames;
    for (int video = 0; video < 2; ++video) {
        const int channel = video ? r.video_rtcp : r.audio_rtcp;
        if (!have[video] || channel < 0 || channel > 255)
            continue;
        frames.insert(frames.end(), {'$', uint8_t(channel), 0, 8});
        frames.insert(frames.end(), byes[video], byes[video] + 8);
    }
    server->service().send_parts_last(session, frames.data(), int(frames.size()));
}

void rtsp_send_packet(int stream, int video, const uint8_t* packet, int length)
{
    if (stream < 0 || stream >= 16 || !packet || length <= 0 || length > 0xFFFF)
        return;
    const stream_config& st = g_group_config[stream / 4].stream[stream % 4];
    const bool rtcp = rtp_is_rtcp(packet, length);
    // The muxers' packets go out under the track's one sender: a copy rewritten.
    thread_local std::vector<uint8_t> copy;
    copy.assign(packet, packet + length);
    rtp_continuity::result kept;
    {
        rtp_sender& sender = track_sender(stream, video != 0);
        std::lock_guard<std::mutex> guard(sender.mutex);
        const uint32_t rate = sender.continuity.starts_new_source(packet, length, rtcp)
                                  ? sdp_store::clock_rate(stream, video != 0)
                                  : 0;
        kept = sender.continuity.rewrite(copy.data(), length, rtcp, rate, monotonic_us());
    }
    if (kept == rtp_continuity::drop)
        return;
    packet = copy.data();
    if (kept == rtp_continuity::new_source) {
        // A new muxer on the track: the clients that were described another format
        // of it are ended before its first packet; for the others a restarted
        // encoder's picture resumes at a key picture.
        const uint64_t now_described = sdp_store::track_signature(stream, video != 0);
        for (const auto& entry : play_registry::instance().snapshot(stream)) {
            const play_record& r = entry.second;
            if ((video || r.audio_rtp != -1) && r.described[video ? 1 : 0] != now_described) {
                printf("rtsp session %u: the description of stream %d changed, closing\n", unsigned(entry.first),
                       stream);
                rtsp_end_session(stream, entry.first);
            }
        }
        if (video)
            play_registry::instance().rearm_all(stream);
    }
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
    int key = -1;  // whether the packet begins a key picture, read once when asked
    // MPEG-TS over RTP: what a client that starts at this packet is sent instead.
    std::vector<std::vector<uint8_t>> ts_start;
    if (video && !rtcp && g_system_config.ts_over_rtsp.load(std::memory_order_relaxed) != 0) {
        rtp_ts_joiner& joiner = muxer_manager::instance().outputs(stream).rtsp_ts_joiner();
        std::lock_guard<std::mutex> guard(joiner.mutex);
        rtp_ts_join& join = joiner.join;
        if (!any_waiting(clients)) {
            join.reset();
            key = 0;
        } else {
            key = join.feed(packet, length, g_system_config.audio_only == 1) ? 1 : 0;
            if (key)
                ts_start = join.start();
        }
    }

    for (const auto& entry : clients) {
        const play_record& r = entry.second;
        int rtp_port, rtcp_port, sock;
        bool starts = false;  // the client's first video packet
        if (video) {
            if (r.wait_key_frame && !rtcp) {
                if (key < 0)
                    key = rtp_starts_key_picture(payload_type(st.venc_codec.load()), packet, length) ? 1 : 0;
                if (!key)
                    continue;
                registry.clear_wait(stream, r.session);
                starts = true;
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
        // A client's first packet comes after a sender report of each track, so
        // that it maps both tracks to one clock from the start.
        if (r.reports_due && !rtcp && registry.take_reports_due(stream, r.session))
            rtsp_send_start_reports(stream, r);
        if (starts && !ts_start.empty()) {
            bool whole = true;
            for (const std::vector<uint8_t>& p : ts_start)
                if (r.transport != rtp_transport::interleaved_tcp)
                    send_udp(sock, r.peer_address, rtp_port, p.data(), int(p.size()));
                else if (rtp_port >= 0 && rtp_port <= 255 && whole)
                    whole = send_interleaved(service, r.session, rtp_port, p.data(), int(p.size()));
            if (!whole)
                registry.rearm_wait(stream, r.session);
            continue;
        }
        if (r.transport != rtp_transport::interleaved_tcp) {
            send_udp(sock, r.peer_address, rtcp ? rtcp_port : rtp_port, packet, length);
            continue;
        }
        if (rtcp) {
            // Sender reports on the RTCP channel; one refused is not made up for.
            send_rtcp(*server, r, video != 0, packet, length);
            continue;
        }
        if (rtp_port < 0 || rtp_port > 255)
            continue;
        const bool taken = send_interleaved(service, r.session, rtp_port, packet, length);
        // A client that does not read at all is ended by the server's session
        // check, which watches its socket rather than these refusals.
        if (!taken) {
            // The client reads slower than the stream comes (its queue is over its
            // packet or byte bound): what would follow a dropped packet cannot be
            // decoded, so its video waits for the next key picture (with MPEG-TS
            // over RTP, for the tables in front of one).
            if (video)
                registry.rearm_wait(stream, r.session);
        }
    }
}
