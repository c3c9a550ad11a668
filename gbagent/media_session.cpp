/*
 * Carries pushed frames from the room to the network. The room hands a frame to each session, the
 * session passes it to its packetizer, and the finished RTP packets come back through on_rtp_video
 * and on_rtp_audio, which send them. A session must be opened before it is pushed to, since open
 * registers it as the packetizer's handler and sets the remote address.
 */
#include "gbagent/media_session.h"

#include "gbagent/agent_log.h"
#include "netutil/ipv4_text.h"

#include <vector>

int session::open(sip_session& record)
{
    rtp_.set_handler(this);
    tcp_ = record.tcp;
    peer_id_ = record.peer_id;
    sip_call_id_ = record.sip_call_id;
    remote_ip_ = record.remote_ip;
    remote_audio_port_ = record.remote_audio_port;
    remote_video_port_ = record.remote_video_port;
    // The payload type the answer names for PS (a record without one keeps 96).
    if (record.video_payload_type > 0)
        rtp_.set_pt(record.video_payload_type);
    if (!record.ssrc_text.empty())
        rtp_.set_ssrc(record.ssrc);
    if (tcp_) {
        // A failed connection is only logged: the record then gets port 0, the session still joins
        // the room, and send_packet refuses its packets.
        const std::string address = uint_to_ip_string(remote_ip_);
        if (!tcp_socket_.connect(address, remote_video_port_))
            log_info("media connect %s:%d failed", address.c_str(), remote_video_port_);
        record.local_video_port = tcp_socket_.local_port();  // the answer names our end
        return 0;
    }
    int port = 0;
    if (audio_socket_.open(nullptr, port))
        record.local_audio_port = port;
    // Cleared again, so that the video socket does not ask for the port the audio socket has just
    // taken.
    port = 0;
    if (video_socket_.open(nullptr, port))
        record.local_video_port = port;
    return 0;
}

int session::close()
{
    tcp_socket_.close();
    audio_socket_.close();
    video_socket_.close();
    return 0;
}

int session::send_video(void* data, int length, unsigned ts)
{
    // Once keyed_ is set the frame is no longer examined, and frames of either kind pass.
    if (!keyed_ && !ps_key_frame(static_cast<unsigned char*>(data), length))
        return 0;
    keyed_ = true;
    return rtp_.push_video_data(static_cast<unsigned char*>(data), static_cast<unsigned>(length), ts);
}

int session::send_audio(void* data, int length, unsigned ts)
{
    if (!keyed_)
        return 0;
    return rtp_.push_audio_data(static_cast<unsigned char*>(data), static_cast<unsigned>(length), ts);
}

int session::on_rtp_video(void* packet, unsigned length, bool)
{
    if (tcp_) {
        tcp_socket_.send_packet(packet, length);
        return 0;
    }
    return video_socket_.send_to(packet, static_cast<int>(length), remote_ip_, remote_video_port_) ? 1 : 0;
}

int session::on_rtp_audio(void* packet, unsigned length)
{
    return audio_socket_.send_to(packet, static_cast<int>(length), remote_ip_, remote_audio_port_) ? 1 : 0;
}

int room::session_join(sip_session& record)
{
    log_info("room in");
    // Drops the room's reference to the earlier session before the new one opens. The new session
    // is inserted only after open, so pushes do not meet one half set up.
    sessions_.erase(record.channel_id);
    auto joined = std::make_shared<session>();
    joined->open(record);
    sessions_.insert(record.channel_id, joined);
    return 0;
}

int room::session_out(sip_session& record)
{
    log_info("room out");
    // A later call for the channel replaced this one's session: that one stays.
    // Sessions join and leave on the SIP event thread only.
    std::shared_ptr<session> current;
    // If call B has replaced call A on a channel, the end of A finds B's Call-ID, returns -1 and
    // leaves B sending. current is read only when find succeeded.
    if (sessions_.find(record.channel_id, current) != 0 || current->sip_call_id() != record.sip_call_id)
        return -1;
    return sessions_.erase(record.channel_id);
}

int room::pushvideo(void* data, int length, unsigned ts, unsigned)
{
    // The shared pointers copied here keep each session alive until the loop ends, even if it is
    // erased from the room meanwhile.
    std::vector<std::shared_ptr<session>> all;
    sessions_.get_all_val(all);
    for (auto& one : all)
        one->send_video(data, length, ts);
    return 0;
}

int room::pushaudio(void* data, int length, unsigned ts, unsigned)
{
    std::vector<std::shared_ptr<session>> all;
    sessions_.get_all_val(all);
    for (auto& one : all)
        one->send_audio(data, length, ts);
    return 0;
}
