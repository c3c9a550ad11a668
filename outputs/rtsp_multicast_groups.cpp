/*
 * Keeps one entry of four UDP sockets for each of the 4 x 4 group and stream pairs and shares it
 * among clients by counting references. A join adds a reference and points the sockets, send picks
 * one of them per packet, and the leave that takes the last reference closes them. One mutex
 * covers all entries; close() and point() take no lock themselves and rely on join() and leave()
 * holding it.
 */
#include "outputs/rtsp_multicast_groups.h"

#include "core/settings.h"

rtsp_multicast_groups& rtsp_multicast_groups::instance()
{
    static rtsp_multicast_groups* groups = new rtsp_multicast_groups;
    return *groups;
}

void rtsp_multicast_groups::close(entry& e)
{
    e.joined = false;
    e.references = 0;
    for (udp_target& t : e.sockets)
        t.close();
    e.address.clear();
    for (int& p : e.ports)
        p = 0;
}

void rtsp_multicast_groups::point(entry& e, const std::string& address, const int ports[4])
{
    const uint32_t ttl = g_system_config.udp_ttl;
    for (int pair = 0; pair < 4; pair += 2) {
        // A pair counts only when both ports are above 0: ports {5000, 5001, 0, 0} ask for video
        // alone, and audio is touched only if it is already open.
        const bool wanted = ports[pair] > 0 && ports[pair + 1] > 0;
        const bool open = e.sockets[pair].socket > 0;
        if (!wanted && !open)
            continue;
        // An open pair that this join does not ask for keeps its own ports, so only a changed
        // address can move it.
        const int rtp = wanted ? ports[pair] : e.ports[pair];
        const int rtcp = wanted ? ports[pair + 1] : e.ports[pair + 1];
        // Reopening only on a change leaves the sockets undisturbed when a further client joins
        // with the same values.
        if (open && e.address == address && e.ports[pair] == rtp && e.ports[pair + 1] == rtcp)
            continue;
        for (int i = 0; i < 2; ++i) {
            udp_target& t = e.sockets[pair + i];
            t.open(nullptr, 0, false);
            if (!address.empty())
                t.set_destination(address, i == 0 ? rtp : rtcp, ttl);
        }
        e.ports[pair] = rtp;
        e.ports[pair + 1] = rtcp;
    }
    // Stored after the loop, because both pairs must be compared with the old address.
    e.address = address;
}

int rtsp_multicast_groups::join(int group, int stream, int video_rtp, int video_rtcp, int audio_rtp,
                                int audio_rtcp)
{
    if (!in_range(group, stream))
        return -2;
    if (!(video_rtp > 0 && video_rtcp > 0) && !(audio_rtp > 0 && audio_rtcp > 0))
        return -3;
    const stream_config& st = g_group_config[group].stream[stream];
    if (st.rtsp_enable != 2)
        return -1;
    const std::string address = settings_text(st.rtsp_multicast_ip);
    const int ports[4] = {video_rtp, video_rtcp, audio_rtp, audio_rtcp};
    std::lock_guard<std::mutex> guard(mutex_);
    entry& e = entries_[group][stream];
    // Counted for result 1 as well as 0, so each of these joins needs its own leave(); the
    // negative results above take no reference.
    ++e.references;
    // A changed address or port set moves the open sockets; the clients already
    // playing keep their references.
    point(e, address, ports);
    if (e.joined)
        return 1;
    e.joined = true;
    return 0;
}

int rtsp_multicast_groups::leave(int group, int stream)
{
    if (!in_range(group, stream))
        return -2;
    std::lock_guard<std::mutex> guard(mutex_);
    entry& e = entries_[group][stream];
    // A leave without a matching join finds 0 and changes nothing, so the count cannot go
    // negative.
    if (e.references > 0 && --e.references == 0)
        close(e);
    return 0;
}

int rtsp_multicast_groups::send(int group, int stream, bool is_video, bool is_rtcp, const uint8_t* bytes,
                                int length)
{
    if (!in_range(group, stream))
        return -2;
    std::lock_guard<std::mutex> guard(mutex_);
    entry& e = entries_[group][stream];
    if (!e.joined)
        return -1;
    // The index follows the order of ports in join(): audio RTCP is 1 + 2 = 3, video RTP is 0.
    e.sockets[(is_rtcp ? 1 : 0) + (is_video ? 0 : 2)].send(bytes, length);
    return 0;
}

int rtsp_multicast_groups::references(int group, int stream)
{
    if (!in_range(group, stream))
        return 0;
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_[group][stream].references;
}

udp_target rtsp_multicast_groups::socket_of(int group, int stream, int index)
{
    if (!in_range(group, stream) || index < 0 || index > 3)
        return udp_target();
    std::lock_guard<std::mutex> guard(mutex_);
    // A copy made under the lock; a later join or leave can change the entry while the caller
    // still holds the old values.
    return entries_[group][stream].sockets[index];
}
