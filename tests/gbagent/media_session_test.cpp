// Media sessions over loopback: the room's sessions over UDP and TCP, a repeated
// call for the same channel, and a TCP receiver that stops reading.
#include "gbagent/media_session.h"
#include "gbagent/media_tcp_link.h"
#include "loopback_peer.h"
#include "netutil/ipv4_text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes frame_of(size_t length, uint8_t nal_header)
{
    bytes f(length, 0x33);
    f[0] = f[1] = f[2] = 0;
    f[3] = 1;
    f[4] = nal_header;
    return f;
}

bytes p_frame(size_t length)
{
    return frame_of(length, 0x41);
}

bytes key_frame(size_t length)
{
    return frame_of(length, 0x65);
}

sip_session udp_call(const udp_peer& receiver, const std::string& channel)
{
    sip_session record;
    record.remote_ip = ip_string_to_uint("127.0.0.1");
    record.remote_video_port = receiver.port();
    record.remote_audio_port = receiver.port();
    record.channel_id = channel;
    record.peer_id = "34020000002000000001";
    return record;
}

uint16_t sequence_of(const std::string& packet)
{
    return uint16_t(uint8_t(packet[2]) << 8 | uint8_t(packet[3]));
}

TEST(media_session, udp_calls_of_a_channel_replace_each_other)
{
    udp_peer receiver;
    room agent_room;
    bytes frame = p_frame(3000);
    EXPECT_EQ(agent_room.pushvideo(frame.data(), int(frame.size()), 0, 0), 0);  // nobody listens

    sip_session first = udp_call(receiver, "34020000001320000001");
    first.sip_call_id = "first-call";
    EXPECT_EQ(agent_room.session_join(first), 0);
    EXPECT_NE(first.local_video_port, 0);
    EXPECT_NE(first.local_audio_port, 0);
    EXPECT_NE(first.local_audio_port, first.local_video_port);
    // The call's media starts with a key frame: what comes before it is held back.
    bytes block(160, 0xD5);
    agent_room.pushvideo(frame.data(), int(frame.size()), 0, 0);
    agent_room.pushaudio(block.data(), 160, 0, 0);
    bytes key = key_frame(3000);
    agent_room.pushvideo(key.data(), int(key.size()), 0, 0);
    agent_room.pushvideo(frame.data(), int(frame.size()), 0, 0);
    std::string packet;
    std::vector<std::string> got;
    while (got.size() < 6 && receiver.receive(packet, 5000))
        got.push_back(packet);
    ASSERT_EQ(got.size(), 6u);  // 3070 bytes of key unit (1400 + 1400 + 270), then 3028 (1400 + 1400 + 228)
    EXPECT_EQ(sequence_of(got[0]), 0);
    // Pack header, then the system header and the stream map.
    EXPECT_EQ(got[0].substr(12 + 14, 4), std::string("\0\0\1\xBB", 4));
    EXPECT_EQ(got[0].substr(12 + 32, 4), std::string("\0\0\1\xBC", 4));
    EXPECT_EQ(got[2].size(), 282u);
    EXPECT_EQ(got[5].size(), 240u);
    EXPECT_EQ(sequence_of(got[5]), 5);

    // The same channel called again: a new session, its sequence from 0, and the
    // first one's sockets closed.
    sip_session second = udp_call(receiver, "34020000001320000001");
    second.sip_call_id = "second-call";
    agent_room.session_join(second);
    EXPECT_EQ(agent_room.size(), 1u);
    int port = first.local_video_port;
    simple_udp probe;
    EXPECT_EQ(probe.bind(nullptr, port), 1) << "the first session still holds its port";
    bytes small_key = key_frame(100);
    agent_room.pushvideo(small_key.data(), int(small_key.size()), 0, 0);
    agent_room.pushaudio(block.data(), 160, 0, 0);
    ASSERT_TRUE(receiver.receive(packet, 5000));
    EXPECT_EQ(sequence_of(packet), 0);
    ASSERT_TRUE(receiver.receive(packet, 5000));
    EXPECT_EQ(packet.size(), 200u);
    EXPECT_EQ(sequence_of(packet), 1);

    // The first call's end leaves the second call's session alone.
    EXPECT_EQ(agent_room.session_out(first), -1);
    EXPECT_EQ(agent_room.size(), 1u);
    sip_session other = udp_call(receiver, "unknown");
    EXPECT_EQ(agent_room.session_out(other), -1);
    EXPECT_EQ(agent_room.session_out(second), 0);
    EXPECT_EQ(agent_room.size(), 0u);
}

TEST(media_session, tcp_packets_travel_behind_their_length)
{
    tcp_listener listener;
    room agent_room;
    sip_session record;
    record.tcp = 1;
    record.remote_ip = ip_string_to_uint("127.0.0.1");
    record.remote_video_port = listener.port();
    record.channel_id = "34020000001320000001";
    agent_room.session_join(record);
    int fd = listener.accept_one(5000);
    ASSERT_GE(fd, 0);
    // The record names our end of the connection, for the call's answer.
    sockaddr_in device_end{};
    socklen_t size = sizeof device_end;
    ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&device_end), &size), 0);
    EXPECT_EQ(record.local_video_port, ntohs(device_end.sin_port));
    bytes frame = key_frame(1400 - 70);  // a unit of 1400 bytes: one packet of 1412
    agent_room.pushvideo(frame.data(), int(frame.size()), 0, 0);
    uint8_t prefix[2];
    ASSERT_TRUE(tcp_listener::read_exact(fd, prefix, 2, 5000));
    EXPECT_EQ(prefix[0], 0x05);
    EXPECT_EQ(prefix[1], 0x84);
    bytes packet(1412);
    ASSERT_TRUE(tcp_listener::read_exact(fd, packet.data(), packet.size(), 5000));
    EXPECT_EQ(packet[1], 0xE0);
    EXPECT_EQ(bytes(packet.begin() + 12 + 70, packet.end()), frame);
    close(fd);
}

TEST(media_session, a_receiver_that_stops_reading_never_stalls_the_sender)
{
    tcp_listener listener;
    media_tcp_link link;
    ASSERT_EQ(link.connect("127.0.0.1", listener.port()), 1);
    int fd = listener.accept_one(5000);
    ASSERT_GE(fd, 0);
    bytes packet(1400);
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = uint8_t(i);
    // Far more than socket buffers and backlog hold; the loop must finish.
    const int count = 40000;
    int sent = 0;
    for (int i = 0; i < count; ++i)
        sent += link.send_packet(packet.data(), unsigned(packet.size())) ? 1 : 0;
    EXPECT_GT(link.dropped(), 0u);
    EXPECT_LE(link.backlog(), media_tcp_link::backlog_limit);
    EXPECT_EQ(unsigned(sent) + link.dropped(), unsigned(count));

    // What reaches the receiver is still whole packets behind their lengths (the
    // last one may be cut by the close).
    link.close();
    bytes stream;
    uint8_t chunk[65536];
    while (tcp_listener::read_exact(fd, chunk, 1, 2000)) {
        stream.push_back(chunk[0]);
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0)
            stream.insert(stream.end(), chunk, chunk + n);
    }
    size_t at = 0;
    int whole = 0;
    while (at + 2 + packet.size() <= stream.size()) {
        ASSERT_EQ(stream[at] << 8 | stream[at + 1], 1400);
        ASSERT_TRUE(std::equal(packet.begin(), packet.end(), stream.begin() + long(at) + 2));
        at += 2 + packet.size();
        ++whole;
    }
    EXPECT_LT(stream.size() - at, 2 + packet.size());
    EXPECT_GT(whole, 0);
    close(fd);
}

TEST(media_session, tcp_connect_gives_up)
{
    media_tcp_link link;
    tcp_listener closed;
    int port = closed.port();
    EXPECT_EQ(link.connect("127.0.0.1", 0), 0);
    EXPECT_EQ(link.connect("no.such.host.invalid", port), 0);
    // Nobody at this LAN address: the connect ends at its time-out.
    EXPECT_EQ(link.connect("192.168.1.77", 9, 300), 0);
    EXPECT_FALSE(link.connected());
    EXPECT_FALSE(link.send_packet("x", 1));
}

} // namespace
