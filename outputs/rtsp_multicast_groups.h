// The RTSP server's multicast groups: for each stream in multicast mode, the four
// sockets (video RTP/RTCP, audio RTP/RTCP) towards its rtsp_multicast_ip and how
// many playing clients use them. Joined and left on the server's dispatch thread,
// sent to from the muxers' thread; a mutex keeps a send off a closing socket.
#pragma once

#include <mutex>
#include <string>

#include "outputs/udp_target.h"

class rtsp_multicast_groups {
public:
    static rtsp_multicast_groups& instance();

    // 0 joined and opened, 1 already joined (a reference added), -1 the stream is
    // not in multicast mode, -2 group or stream out of range, -3 neither the video
    // nor the audio pair of ports is complete (both above 0).
    int join(int group, int stream, int video_rtp, int video_rtcp, int audio_rtp, int audio_rtcp);
    // Drops one reference; the last one closes the sockets. 0, or -2 out of range.
    int leave(int group, int stream);
    // One packet to the group: 0 sent or nothing to send it with, -1 the stream is
    // not joined, -2 out of range.
    int send(int group, int stream, bool is_video, bool is_rtcp, const uint8_t* bytes, int length);

    // For the status of a stream and tests.
    int references(int group, int stream);
    udp_target socket_of(int group, int stream, int index);

private:
    rtsp_multicast_groups() = default;
    struct entry {
        bool joined = false;
        int references = 0;
        udp_target sockets[4];
        // What the open sockets point at.
        std::string address;
        int ports[4] = {0, 0, 0, 0};
    };
    static bool in_range(int group, int stream) { return group >= 0 && group < 4 && stream >= 0 && stream < 4; }
    static void close(entry& e);
    // Opens or reopens the pairs this join asks for, and moves pairs already open
    // to a changed address.
    static void point(entry& e, const std::string& address, const int ports[4]);

    std::mutex mutex_;
    entry entries_[4][4];
};
