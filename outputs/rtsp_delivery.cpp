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

#include "core/settings.h"
#include "outputs/rtp_continuity.h"
#include "outputs/rtp_key_picture.h"
#include "outputs/rtsp_multicast_groups.h"
#include "outputs/rtsp_play_registry.h"
#include "outputs/rtsp_session_io.h"
#include "outputs/rtp_ts_join.h"
#include "outputs/sdp_store.h"

namespace {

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
        rtp_sender* sender = rtsp_track_sender(stream, video != 0);
        if (!sender)
            continue;
        {
            std::lock_guard<std::mutex> guard(sender->mutex);
            ready = sender->continuity.current_report(report, rate, monotonic_us());
        }
        if (ready)
            rtsp_send_rtcp(server->reach(), r, video != 0, report, int(sizeof report));
    }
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
    const rtsp_stream_state state = rtsp_state_of(stream);
    rtp_sender* sender = video ? state.video : state.audio;
    if (!sender || !state.ts_join)
        return;
    rtp_continuity::result kept;
    {
        std::lock_guard<std::mutex> guard(sender->mutex);
        const uint32_t rate = sender->continuity.starts_new_source(packet, length, rtcp)
                                  ? sdp_store::clock_rate(stream, video != 0)
                                  : 0;
        kept = sender->continuity.rewrite(copy.data(), length, rtcp, rate, monotonic_us());
    }
    if (kept == rtp_continuity::drop)
        return;
    packet = copy.data();
    if (kept == rtp_continuity::new_source) {
        // A new muxer on the track: the clients that were described another format
        // of it are ended before its first packet; for the others a restarted
        // encoder's picture resumes at a key picture.
        const uint64_t now_described = sdp_store::track_signature(stream, video != 0);
        std::shared_ptr<rtsp_manager> server = rtsp_server();
        for (const auto& entry : play_registry::instance().snapshot(stream)) {
            const play_record& r = entry.second;
            if (server && (video || r.audio_rtp != -1) && r.described[video ? 1 : 0] != now_described) {
                printf("rtsp session %u: the description of stream %d changed, closing\n", unsigned(entry.first),
                       stream);
                rtsp_end_session(server->reach(), stream, entry.first);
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
        std::lock_guard<std::mutex> guard(state.ts_join->mutex);
        rtp_ts_join& join = state.ts_join->join;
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
                    rtsp_send_udp(sock, r.peer_address, rtp_port, p.data(), int(p.size()));
                else if (rtp_port >= 0 && rtp_port <= 255 && whole)
                    whole = rtsp_send_interleaved(service, r.session, rtp_port, p.data(), int(p.size()));
            if (!whole)
                registry.rearm_wait(stream, r.session);
            continue;
        }
        if (r.transport != rtp_transport::interleaved_tcp) {
            rtsp_send_udp(sock, r.peer_address, rtcp ? rtcp_port : rtp_port, packet, length);
            continue;
        }
        if (rtcp) {
            // Sender reports on the RTCP channel; one refused is not made up for.
            rtsp_send_rtcp(server->reach(), r, video != 0, packet, length);
            continue;
        }
        if (rtp_port < 0 || rtp_port > 255)
            continue;
        const bool taken = rtsp_send_interleaved(service, r.session, rtp_port, packet, length);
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
