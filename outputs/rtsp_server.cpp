/*
 * Ties each RTSP connection to a user object and ends sessions that are outdated, silent or
 * stalled. The accept service reports connections, bytes and closings through the on_ methods,
 * which look users up in a map under users_mutex_ and work on them through shared pointers after
 * letting go of it. The periodic check first compares descriptions, then looks at signs of life.
 * The free functions at the end manage the one server instance under server_mutex and work on
 * their own shared pointer, so a stop in between does not destroy it under them.
 */
#include "outputs/rtsp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "core/system_utils.h"
#include "outputs/rtsp_play_registry.h"
#include "outputs/rtsp_request.h"
#include "outputs/sdp_store.h"
#include "outputs/stream_state.h"

namespace {

constexpr int udp_first_base = 20080;
constexpr int udp_base_limit = 20180;

std::mutex server_mutex;
std::shared_ptr<rtsp_manager> server;

} // namespace

rtsp_manager::rtsp_manager() : service_(new_accept_service()) {}

// The service goes first and is waited for in full: its dispatch thread calls
// into the users destroyed after it.
rtsp_manager::~rtsp_manager()
{
    service_.reset();
    for (udp_target& t : udp_sockets_)
        t.close();
}

bool rtsp_manager::listen(int first_port, int second_port)
{
    // Set before start(), so that the first connection already finds its handler.
    service_->set_handler(this);
    // Equal ports are passed on as one port and 0, so the same port is not asked for twice.
    if (!service_->start(first_port, second_port == first_port ? 0 : second_port))
        return false;
    bind_udp_block();
    return true;
}

// Looks for four consecutive free ports, in the order video RTP, video RTCP, audio RTP, audio
// RTCP. Blocks start at 20080, 20084 and so on; the last is 20176, since 20176 + 4 reaches the
// limit, and the search ends there whatever the outcome.
void rtsp_manager::bind_udp_block()
{
    int base = udp_first_base;
    for (;; base += 4) {
        bool all = true;
        // open() stands before "&& all" so that it runs for all four ports even after one has
        // failed.
        for (int i = 0; i < 4; ++i)
            all = udp_sockets_[i].open(nullptr, base + i, false) && all;
        if (all || base + 4 >= udp_base_limit)
            break;
    }
    for (udp_target& t : udp_sockets_)
        t.set_buffer_size(int(g_system_config.rtsp_udp_sock_buf_size));
    udp_base_port_ = base;
}

void rtsp_manager::close_all() { service_->close_all_between_requests(); }

void rtsp_manager::stop() { service_->stop(); }

void rtsp_manager::on_accept(unsigned session, int port)
{
    printf("on_rtsp_accept %d, port:%d\n", int(session), port);
    auto user = std::make_shared<rtsp_user>(service_.get(), session, udp_base_port_);
    // The count goes up only when the map took the user, which keeps it equal to the size of the
    // map.
    std::lock_guard<std::recursive_mutex> guard(users_mutex_);
    if (users_.emplace(session, user).second)
        ++user_count_;
}

void rtsp_manager::on_close(unsigned session)
{
    printf("on_rtsp_close %d\n", int(session));
    // The user is taken out of the map under the lock but released after it, so release() runs
    // without users_mutex_ held.
    std::shared_ptr<rtsp_user> user;
    {
        std::lock_guard<std::recursive_mutex> guard(users_mutex_);
        auto found = users_.find(session);
        if (found != users_.end()) {
            user = found->second;
            users_.erase(found);
            --user_count_;
        }
    }
    if (user)
        user->release();
    else
        play_registry::instance().remove_all(session);
}

void rtsp_manager::on_receive(unsigned session, orla::shared_buffer* packet)
{
    std::shared_ptr<rtsp_user> user;
    {
        std::lock_guard<std::recursive_mutex> guard(users_mutex_);
        auto found = users_.find(session);
        if (found == users_.end())
            return;
        user = found->second;
    }
    // Remembered before parsing, to tell afterwards whether these bytes completed a request.
    const uint64_t done = user->requests_done;
    // Parsing runs without users_mutex_; the shared pointer keeps the user alive even if it leaves
    // the map meanwhile. A false result ends the connection.
    if (!user->parse(packet->buf->data, packet->buf->size, packet->aux[5])) {
        service_->close(session);
        return;
    }
    // A whole request ends the wait for one; the wait for the next starts afresh.
    if (user->requests_done != done)
        service_->set_waiting_for_request(session, false);
    service_->set_waiting_for_request(session, user->waiting_for_request());
}

// Ends sessions whose stream no longer matches the description they were given. Stream numbers
// count across groups, four to each: stream 6 is group 1, stream 2. For a stream still served, a
// first mismatch only raises the counter to 1 and the second closes the session; a match in
// between sets it back to 0. A stream not served ends its sessions at the first check.
int rtsp_manager::end_outdated_sessions()
{
    // Copied out so that the closing below runs without users_mutex_ held.
    std::vector<std::pair<uint32_t, std::shared_ptr<rtsp_user>>> described;
    {
        std::lock_guard<std::recursive_mutex> guard(users_mutex_);
        for (const auto& entry : users_)
            if (entry.second->described_stream.load() >= 0)
                described.push_back(entry);
    }
    uint64_t current[16] = {};
    bool known[16] = {};
    int ended = 0;
    for (const auto& entry : described) {
        rtsp_user& user = *entry.second;
        const int stream = user.described_stream.load();
        if (stream < 0 || stream >= 16)
            continue;
        // The signature is fetched once per stream and pass, so all sessions of a stream are
        // judged against the same value.
        if (!known[stream]) {
            current[stream] = sdp_store::signature(stream);
            known[stream] = true;
        }
        // A stream that no longer serves RTSP, or whose encoder failed to start
        // (it sends nothing), ends its sessions.
        const bool served = g_group_config[stream / 4].stream[stream % 4].rtsp_enable != 0 &&
                            stream_state_of(stream) != stream_state::failed;
        if (served && current[stream] == user.described_signature.load()) {
            user.outdated_seconds = 0;
            continue;
        }
        // A new turn of the pipeline empties the description until its muxers open
        // again: no track is no verdict yet.
        if (served && current[stream] == 0)
            continue;
        // A change must hold for two checks: the muxers of a stream open one by one.
        if (served && ++user.outdated_seconds < 2)
            continue;
        printf("rtsp session %u: the description of stream %d changed, closing\n", unsigned(entry.first), stream);
        // Takes the session out of later passes, which skip negative streams, in case its closing
        // is still under way.
        user.described_stream = -1;
        // A playing session is ended through its stream; one that was only described has no play
        // record and just has its connection closed.
        const int playing = play_registry::instance().stream_of(entry.first);
        if (playing >= 0)
            rtsp_end_session(reach(), playing, entry.first);
        else
            service_->close(entry.first);
        ++ended;
    }
    return ended;
}

void rtsp_manager::take_udp_reports(int64_t now_ms)
{
    // Sockets 1 and 3 are the RTCP ports of video and audio, where players of unicast UDP send
    // their reports.
    for (int index : {1, 3}) {
        const int sock = udp_sockets_[index].socket;
        if (sock < 0)
            continue;
        // Bounded: a flood of datagrams cannot hold the timer's thread.
        for (int n = 0; n < 256; ++n) {
            uint8_t report[1500];
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            const ssize_t got = recvfrom(sock, report, sizeof report, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &from_length);
            // With MSG_DONTWAIT an empty socket gives -1 at once, which ends the loop. An empty
            // datagram gives 0 and is turned down by the length check in rtsp_valid_rtcp().
            if (got < 0)
                break;
            if (from.sin_family != AF_INET || !rtsp_valid_rtcp(report, size_t(got)))
                continue;
            // Converted to host order, the order in which play records keep peer_address.
            const uint32_t address = ntohl(from.sin_addr.s_addr);
            const int port = ntohs(from.sin_port);
            const bool video = index == 1;
            std::lock_guard<std::recursive_mutex> guard(users_mutex_);
            for (const auto& entry : users_) {
                rtsp_user& user = *entry.second;
                if (user.transport != rtp_transport::unicast_udp)
                    continue;
                const int stream = play_registry::instance().stream_of(entry.first);
                if (stream < 0)
                    continue;
                // Address and port must both match, because several clients can share one address.
                // A report from any other source does not prolong a session.
                for (const auto& r : play_registry::instance().snapshot(stream))
                    if (r.first == entry.first && r.second.peer_address == address &&
                        (video ? r.second.video_rtcp : r.second.audio_rtcp) == port)
                        user.heard_ms = now_ms;
            }
        }
    }
}

int rtsp_manager::end_silent_sessions(int64_t now_ms)
{
    // Reports already waiting in the sockets must count before the silence is measured, or a live
    // client could be closed.
    take_udp_reports(now_ms);
    std::vector<std::pair<uint32_t, std::shared_ptr<rtsp_user>>> sessions;
    {
        std::lock_guard<std::recursive_mutex> guard(users_mutex_);
        for (const auto& entry : users_)
            if (entry.second->transport != rtp_transport::none)
                sessions.push_back(entry);
    }
    int ended = 0;
    for (const auto& entry : sessions) {
        rtsp_user& user = *entry.second;
        // Applies to every transport that was set up; the stall check further down is for
        // interleaved TCP only.
        if (now_ms - user.heard_ms.load() >= int64_t(rtsp_session_timeout_s) * 1000) {
            printf("rtsp session %u: no request or RTCP report for %d s, closing\n", unsigned(entry.first),
                   rtsp_session_timeout_s);
            service_->close(entry.first);
            ++ended;
            continue;
        }
        if (user.transport != rtp_transport::interleaved_tcp)
            continue;
        tcp_delivery d;
        if (!service_->delivery(entry.first, d))
            continue;
        // Counts what the service still queues as well as what the connection holds, so an empty
        // connection with a full queue is not taken for progress.
        const uint64_t waiting = d.held + service_->queued_bytes(entry.first);
        // Progress: nothing waits, the client acknowledged more, or (where the
        // kernel does not count acknowledged bytes) what waits went down.
        const bool progress = waiting == 0 || user.progress_ms == 0 ||
                              (d.acked_known ? d.acked != user.acked_seen : waiting < user.held_seen);
        // Saved on every check, so the next one compares with this one. Without acknowledged
        // counts, 9000 bytes waiting and then 8000 is progress; 9000 twice is not.
        user.acked_seen = d.acked;
        user.held_seen = waiting;
        if (progress) {
            user.progress_ms = now_ms;
            continue;
        }
        // progress_ms stays at the last progress, so the difference grows from check to check
        // until the limit is reached.
        if (now_ms - user.progress_ms < int64_t(rtsp_stall_limit_s) * 1000)
            continue;
        printf("rtsp session %u: took no packet for %d s, closing\n", unsigned(entry.first), rtsp_stall_limit_s);
        service_->close(entry.first);
        ++ended;
    }
    return ended;
}

void rtsp_check_sessions()
{
    if (auto s = rtsp_server()) {
        s->end_outdated_sessions();
        s->end_silent_sessions(rtsp_steady_ms());
    }
}

std::shared_ptr<rtsp_manager> rtsp_server()
{
    std::lock_guard<std::mutex> guard(server_mutex);
    return server;
}

int rtsp_server_start_on(int first_port, int second_port)
{
    std::lock_guard<std::mutex> guard(server_mutex);
    // A second start leaves the running server and its ports as they are and still returns 0.
    if (server)
        return 0;
    server = std::make_shared<rtsp_manager>();
    // A failure to listen leads to a reboot and does not show in the result, which is 0 either
    // way.
    if (!server->listen(first_port, second_port)) {
        puts("start manager failed");
        reboot_system();
    } else {
        printf("rtsp_udp_bind_port:%d\n", server->udp_base_port());
    }
    printf("rtsp:%d\n", first_port);
    return 0;
}

int rtsp_server_start()
{
    // Port 554 is always served; a setting of 8554 adds a second listener, while 554 itself gives
    // 0 for none.
    const int second = g_system_config.rtsp_port == 554 ? 0 : int(g_system_config.rtsp_port);
    return rtsp_server_start_on(554, second);
}

void rtsp_server_stop()
{
    std::shared_ptr<rtsp_manager> stopped;
    {
        std::lock_guard<std::mutex> guard(server_mutex);
        // Swapped out under the lock and stopped after it, so callers of rtsp_server() get null at
        // once instead of waiting for the stop. The object goes when its last holder lets go.
        stopped.swap(server);
    }
    if (stopped)
        stopped->stop();
}

void rtsp_close_all()
{
    if (auto s = rtsp_server())
        s->close_all();
}

int rtsp_connection_count()
{
    auto s = rtsp_server();
    return s ? s->connection_count() : 0;
}
