/*
 * Tells listeners on the network which multicast outputs they can receive, through SAP packets
 * that each carry an SDP description. sap_tick drives step, which builds each stream's description
 * from the current settings and compares it with the one last announced; a difference leads to a
 * deletion packet, a new identifier and a new packet. packets_, sdps_ and bases_ share the index 4
 * x group + stream and have no lock, so step belongs to one thread, while the atomic rebuild_ lets
 * a resend be requested from another.
 */
#include "outputs/sap_announcer.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>

#include "core/media_words.h"
#include "core/settings.h"
#include "core/system_utils.h"

namespace {

// The origin host of the o= line and the web address of the u= line: fixed texts,
// the same in every announcement.
const char* const origin_host = "encoder.local";
const char* const info_url = "http://encoder.local/";

std::string dots_to_underscores(std::string text)
{
    for (char& c : text)
        if (c == '.')
            c = '_';
    return text;
}

} // namespace

sap_announcer& sap_announcer::instance()
{
    // Allocated and not deleted, so it stays valid for a timer that still runs while the process
    // exits.
    static sap_announcer* announcer = new sap_announcer;
    return *announcer;
}

sap_announcer::sap_announcer()
{
    for (int32_t& b : bases_)
        b = 100;
    if (!socket_.open(nullptr, 0, false))
        return;
    socket_.set_buffer_size(int(g_system_config.udp_sock_buf_size));
    socket_.set_destination(group_address, group_port, 255);
}

void sap_announcer::send(const orla::shared_buffer& packet)
{
    if (packet.buf->size > 0)
        socket_.send(packet.buf->data, int(packet.buf->size));
}

// The rebuild request is taken by the exchange before resend is looked at, so it is used up even
// on a step that resends anyway; the other order would leave it for a needless resend at the next
// step.
void sap_announcer::step(bool enabled, bool resend)
{
    // A new turn resends at once what it still announces.
    resend = rebuild_.exchange(false) || resend;
    for (int g = 0; g < 4; ++g) {
        for (int st = 0; st < 4; ++st) {
            const int i = 4 * g + st;
            // Disabled and nothing to announce both give an empty text, so this one comparison
            // covers start, change and stop. The o= line contains the base, so bases_[i] must
            // still be the one sdps_[i] was built with, or an unchanged stream would look changed.
            const std::string sdp = enabled ? sap_build_sdp(bases_[i], g, st) : std::string();
            if (sdp == sdps_[i]) {
                if (resend)
                    send(packets_[i]);
                continue;
            }
            // Changed or stopped: the old announcement is withdrawn first.
            if (packets_[i].buf->size > 0) {
                // Built from the stored description and before the base moves: the settings have
                // already changed, and the deletion has to carry the identifier that was
                // announced.
                orla::shared_buffer deletion = sap_build_packet(bases_[i], g, st, true, sdps_[i]);
                send(deletion);
                // A step of 16, the number of streams, keeps identifiers apart: stream 5 goes from
                // 105 to 121, which no other stream can reach from its own base.
                bases_[i] += 16;
            }
            sdps_[i].clear();
            packets_[i] = orla::shared_buffer();
            if (!enabled)
                continue;
            // The new one under a new identifier (when the base moved, so did its o= line).
            sdps_[i] = sap_build_sdp(bases_[i], g, st);
            packets_[i] = sap_build_packet(bases_[i], g, st, false, sdps_[i]);
            send(packets_[i]);
        }
    }
}

void sap_init()
{
    if (g_system_config.sap_enable)
        sap_announcer::instance().request_rebuild();
}

void sap_tick()
{
    static unsigned calls = 0;
    ++calls;
    sap_announcer::instance().step(g_system_config.sap_enable != 0, calls % 5 == 0);
}

std::string sap_build_sdp(int32_t message_base, int group, int stream)
{
    if (group < 0 || group > 3 || stream < 0 || stream > 3)
        return std::string();
    const stream_config& st = g_group_config[group].stream[stream];
    // Only MPEG-TS, over UDP or RTP, has a media description; the private
    // packets' format has none, so it is not announced.
    const uint32_t mode = g_system_config.rtp_multicast;
    if (!st.multicast_enable || (mode != multicast_udp_ts && mode != multicast_rtp_ts))
        return std::string();
    const std::string cat = dots_to_underscores(get_eth0_ip());
    const std::string port = std::to_string(st.multicast_port);
    std::string sdp;
    auto line = [&sdp](const std::string& text) { sdp += text + "\r\n"; };
    line("v=0");
    // The number equals the packet's message identifier: base 100, group 1 and stream 2 give 106.
    // The version can stay 1 because a changed description gets a new number instead.
    line("o=Encoder " + std::to_string(message_base + 4 * group + stream) + " 1 IN IP4 " + origin_host);
    line("s=" + settings_text(st.sap_name));
    line(std::string("u=") + info_url);
    line("c=IN IP4 " + settings_text(st.multicast_ip) + "/255");
    line("t=0 0");
    line("a=tool:Encoder 1.77");
    line("a=type:broadcast");
    line("a=charset:UTF-8");
    line("a=cat:" + cat);
    line("a=x-plgroup:" + cat);
    if (mode == multicast_udp_ts) {
        line("m=video " + port + " udp mpeg");
    } else {
        line("m=video " + port + " RTP/AVP 33");
        line("a=rtpmap:33 MP2T/90000");
    }
    return sdp;
}

orla::shared_buffer sap_build_packet(int32_t message_base, int group, int stream, bool deletion)
{
    return sap_build_packet(message_base, group, stream, deletion, sap_build_sdp(message_base, group, stream));
}

orla::shared_buffer sap_build_packet(int32_t message_base, int group, int stream, bool deletion,
                                     const std::string& sdp)
{
    orla::shared_buffer packet;
    if (sdp.empty())
        return packet;
    static const char payload_type[16] = "application/sdp";
    // The header takes 24 bytes: 4 for flags, authentication length and identifier, 4 for the
    // origin address, and 16 for the payload type, whose 15 characters and closing zero fill its
    // array exactly.
    const size_t size = 24 + sdp.size();
    if (!packet.buf->reserve(uint32_t(size)))
        return orla::shared_buffer();
    uint8_t* p = packet.buf->data;
    const uint32_t id = uint32_t(message_base + 4 * group + stream);
    // 0x20 is SAP version 1 with an IPv4 origin; the added 0x04 is the message type bit that marks
    // a deletion.
    p[0] = deletion ? 0x24 : 0x20;
    p[1] = 0;
    // The low 16 bits go out low byte first: 106 becomes 0x6A, 0x00.
    p[2] = uint8_t(id & 0xFF);
    p[3] = uint8_t(id >> 8 & 0xFF);
    in_addr origin{};
    inet_pton(AF_INET, get_eth0_ip().c_str(), &origin);
    // inet_pton yields network byte order, so the bytes are copied without swapping.
    memcpy(p + 4, &origin.s_addr, 4);
    memcpy(p + 8, payload_type, 16);
    memcpy(p + 24, sdp.data(), sdp.size());
    return packet;
}
