#include "web/http_live_streams.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "web/web_send.h"
#include "web/web_settings.h"

namespace {

const char k_mjpeg_header[] =
    "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nContent-Type: multipart/x-mixed-replace;boundary=mjpeg88888888\r\n"
    "Access-Control-Allow-Origin: *\r\nServer: Nodu\r\nConnection: keep-alive\r\n\r\n";
const char k_ts_header[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n"
    "Access-Control-Allow-Origin: *\r\nServer: Nodu\r\n\r\n";
const char k_segment_header[] =
    "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n"
    "Access-Control-Allow-Origin: *\r\nConnection: keep-alive\r\n\r\n";
const char k_playlist_header[] =
    "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %d\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
    "Cache-Control: no-cache, must-revalidate\r\nAccess-Control-Allow-Origin: *\r\nPramga: no-cache\r\n"
    "Connection: keep-alive\r\n\r\n";
const char k_jpeg_header[] =
    "HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: image/jpeg\r\nCache-Control: no-cache\r\n"
    "Access-Control-Allow-Origin: *\r\nServer: Nodu\r\n\r\n";
const char k_mjpeg_part_header[] = "--mjpeg88888888\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n";
const char k_fmp4_header[] =
    "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: video/mp4; charset=utf-8\r\n"
    "Keep-Alive: timeout=15, max=100\r\n\r\n";
const char k_flv_header[] =
    "HTTP/1.1 200 OK\r\nContent-Type: video/flv\r\nServer: Nodu\r\nConnection: close\r\nPragma: no-cache\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate\r\nAccess-Control-Allow-Origin: *\r\n\r\n";

std::string format_length(const char* format, size_t length)
{
    char text[512];
    snprintf(text, sizeof(text), format, int(length));
    return text;
}

bool copy_into(orla::shared_buffer& packet, const uint8_t* data, size_t length)
{
    return packet.buf->assign(data, uint32_t(length));
}

template <typename Set>
std::set<uint32_t> copy_sessions(std::recursive_mutex& mutex, const Set& set)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return std::set<uint32_t>(set.begin(), set.end());
}

// The HLS limits from the settings and the free memory.
hls_limits hls_current_limits()
{
    hls_limits limits;
    limits.buffer_number = web_setting_hls_buffer_number();
    limits.splitter_time = web_setting_hls_splitter_time();
    limits.free_mb = web_free_memory_mb();
    return limits;
}

} // namespace

http_stream::http_stream(http_service* service, accept_service* sender) : service_(service), sender_(sender)
{
    for (int n = 0; n < http_stream_count; ++n)
        hls_[n] = std::make_unique<hls_playlist>(n);
}

void http_stream::register_routes(const std::array<stream_uris, http_stream_count>& uris)
{
    using member = bool (http_stream::*)(int, uint64_t, http_reply&);
    for (int id = 0; id < http_stream_count; ++id) {
        const stream_uris& u = uris[id];
        const std::pair<const std::string*, std::pair<member, route_owner>> routes[] = {
            {&u.ts, {&http_stream::request_ts, route_owner::stream_guarded}},
            {&u.jpg, {&http_stream::request_jpg, route_owner::stream}},
            {&u.mjpg, {&http_stream::request_mjpg, route_owner::stream}},
            {&u.hls, {&http_stream::request_hls, route_owner::stream_guarded}},
            {&u.flv, {&http_stream::request_flv, route_owner::stream}},
            {&u.priv, {&http_stream::request_private, route_owner::stream}},
            {&u.fmp4, {&http_stream::request_fmp4, route_owner::stream}},
        };
        for (const auto& r : routes) {
            member handler = r.second.first;
            service_->add_route(
                *r.first,
                [this, id, handler](const std::string&, http_params, http_reply& reply, const std::string&,
                                    const std::string&, uint64_t session, int, uint32_t) {
                    return (this->*handler)(id, session, reply);
                },
                r.second.second);
        }
    }
    service_->add_substring_route(".ts", [this](const std::string& path, http_params, http_reply& reply,
                                                const std::string&, const std::string&, uint64_t session, int,
                                                uint32_t) { return request_segment(path, session, reply); });
}

bool http_stream::join_set(client_set& set, uint64_t session, const char* header, http_reply& reply)
{
    reply.first = "octet";
    web_send_parts(sender_, session, header);
    std::lock_guard<std::recursive_mutex> lock(set.mutex);
    set.sessions.insert(uint32_t(session));
    return true;
}

bool http_stream::request_ts(int stream, uint64_t session, http_reply& reply)
{
    printf("request_ts:%d\n", stream);
    return join_set(ts_[stream], session, k_ts_header, reply);
}

bool http_stream::request_mjpg(int stream, uint64_t session, http_reply& reply)
{
    printf("request_mjpg:%d\n", stream);
    return join_set(mjpeg_[stream], session, k_mjpeg_header, reply);
}

bool http_stream::join_map(client_map& clients, uint64_t session)
{
    std::lock_guard<std::recursive_mutex> lock(clients.mutex);
    clients.sessions.emplace(uint32_t(session), 1u);
    return true;
}

bool http_stream::request_flv(int stream, uint64_t session, http_reply& reply)
{
    reply.first = "octet";
    web_send_parts(sender_, session, k_flv_header);
    printf("request_flv:%d\n", stream);
    return join_map(flv_[stream], session);
}

bool http_stream::request_fmp4(int stream, uint64_t session, http_reply& reply)
{
    reply.first = "octet";
    web_send_parts(sender_, session, k_fmp4_header);
    printf("request_fmp4:%d\n", stream);
    return join_map(fmp4_[stream], session);
}

bool http_stream::request_private(int stream, uint64_t session, http_reply& reply)
{
    printf("request_private:%d\n", stream);
    // The session's ordinary empty reply, queued here so that it precedes the packets.
    return join_set(private_[stream], session,
                    "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nContent-Type: \r\n"
                    "Access-Control-Allow-Origin: *\r\n\r\n",
                    reply);
}

bool http_stream::request_jpg(int stream, uint64_t session, http_reply& reply)
{
    reply.first = "octet";
    orla::shared_buffer copy;
    {
        std::lock_guard<std::recursive_mutex> lock(pictures_[stream].mutex);
        const orla::buffer& picture = *pictures_[stream].picture.buf;
        if (picture.size > 0 && !copy.buf->assign(picture.data, picture.size))
            return true; // no memory for the copy: nothing is sent
    }
    web_send_parts(sender_, session, format_length(k_jpeg_header, copy.buf->size));
    if (copy.buf->size > 0)
        web_send_packet(sender_, session, copy);
    return true;
}

bool http_stream::request_hls(int stream, uint64_t session, http_reply& reply)
{
    reply.first = "octet";
    std::string text = hls_[stream]->playlist();
    if (text.empty())
        return false;
    web_send_parts(sender_, session, format_length(k_playlist_header, text.size()));
    web_send_parts(sender_, session, text);
    return true;
}

bool http_stream::request_segment(const std::string& path, uint64_t session, http_reply& reply)
{
    reply.first = "octet";
    size_t slash = path.rfind('/');
    size_t underscore = path.rfind('_');
    size_t suffix = path.rfind(".ts");
    if (underscore == std::string::npos || suffix == std::string::npos)
        return false;
    size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    if (underscore < name_start || suffix < underscore + 1)
        return false;
    std::string name = path.substr(name_start, underscore - name_start);
    std::string sequence_text = path.substr(underscore + 1, suffix - underscore - 1);
    if (name.empty() || sequence_text.empty())
        return false;
    // Decimal with the atoi rules (leading digits, 0 when none), without overflow.
    long long index = strtoll(name.c_str(), nullptr, 10);
    int32_t sequence = int32_t(strtoll(sequence_text.c_str(), nullptr, 10));
    if (index < 0 || index > 15)
        return false;
    orla::shared_buffer segment;
    if (!hls_[index]->find_segment(int64_t(sequence), segment))
        return false;
    web_send_parts(sender_, session, format_length(k_segment_header, segment.buf->size));
    web_send_packet(sender_, session, segment);
    return true;
}

void http_stream::send_to_set(client_set& set, const uint8_t* data, size_t length)
{
    std::set<uint32_t> sessions = copy_sessions(set.mutex, set.sessions);
    if (!sessions.empty())
        web_send_many(sender_, sessions, data, length);
}

void http_stream::push_ts(int stream, const uint8_t* data, size_t length) { send_to_set(ts_[stream], data, length); }

void http_stream::push_private(int stream, const uint8_t* data, size_t length)
{
    send_to_set(private_[stream], data, length);
}

void http_stream::push_mjpeg(int stream, const uint8_t* data, size_t length)
{
    orla::shared_buffer picture;
    if (!copy_into(picture, data, length))
        return;
    {
        std::lock_guard<std::recursive_mutex> lock(pictures_[stream].mutex);
        pictures_[stream].picture = picture;
    }
    std::set<uint32_t> sessions = copy_sessions(mjpeg_[stream].mutex, mjpeg_[stream].sessions);
    if (sessions.empty())
        return;
    std::string part = format_length(k_mjpeg_part_header, length);
    web_send_many(sender_, sessions, part.data(), part.size(), data, length, "\r\n", 2);
}

void http_stream::push_tagged(client_map& clients, header_cache& cache, int stream, const uint8_t* data,
                              size_t length, bool is_header, bool releases)
{
    if (is_header) {
        orla::shared_buffer header;
        if (!copy_into(header, data, length))
            return;
        std::lock_guard<std::mutex> lock(cache.mutex);
        cache.headers[stream] = header;
        return;
    }
    if (releases) {
        std::set<uint32_t> waiting;
        {
            std::lock_guard<std::recursive_mutex> lock(clients.mutex);
            for (auto& c : clients.sessions) {
                if (c.second == 1) {
                    c.second = 0;
                    waiting.insert(c.first);
                }
            }
        }
        if (!waiting.empty()) {
            orla::shared_buffer header;
            bool cached = false;
            {
                std::lock_guard<std::mutex> lock(cache.mutex);
                auto it = cache.headers.find(stream);
                if (it != cache.headers.end()) {
                    header = it->second;
                    cached = true;
                }
            }
            if (cached)
                web_send_many(sender_, waiting, header.buf->data, header.buf->size);
        }
    }
    std::set<uint32_t> streaming;
    {
        std::lock_guard<std::recursive_mutex> lock(clients.mutex);
        for (const auto& c : clients.sessions)
            if (c.second == 0)
                streaming.insert(c.first);
    }
    if (!streaming.empty())
        web_send_many(sender_, streaming, data, length);
}

// After a restart of the stream a new muxer starts with a new header block. When its
// tags differ from the cached ones (new parameter sets after a size or codec change,
// new metadata), the clients already streaming get them too, ahead of the new
// muxer's first key frame: their decoders need the new sequence headers. The FLV
// file header itself is not repeated inside their stream.
void http_stream::resend_flv_header_tags(int stream, const uint8_t* data, size_t length)
{
    constexpr size_t file_header = 13;
    if (length <= file_header)
        return;
    {
        std::lock_guard<std::mutex> lock(flv_headers_.mutex);
        auto it = flv_headers_.headers.find(stream);
        if (it == flv_headers_.headers.end())
            return;
        const orla::buffer& cached = *it->second.buf;
        if (cached.size == length && memcmp(cached.data, data, length) == 0)
            return;
    }
    std::set<uint32_t> streaming;
    {
        std::lock_guard<std::recursive_mutex> lock(flv_[stream].mutex);
        for (const auto& c : flv_[stream].sessions)
            if (c.second == 0)
                streaming.insert(c.first);
    }
    if (!streaming.empty())
        web_send_many(sender_, streaming, data + file_header, length - file_header);
}

void http_stream::push_flv(int stream, const uint8_t* data, size_t length, int flag)
{
    if (flag == 3)
        resend_flv_header_tags(stream, data, length);
    push_tagged(flv_[stream], flv_headers_, stream, data, length, flag == 3,
                flag == 1 || web_setting_audio_only());
}

void http_stream::push_fmp4(int stream, const uint8_t* data, size_t length, int kind)
{
    push_tagged(fmp4_[stream], fmp4_inits_, stream, data, length, kind == 3, true);
}

void http_stream::push_hls_segment(int stream, const orla::shared_buffer& segment)
{
    hls_[stream]->add_segment(segment, hls_current_limits());
}

bool http_stream::has_viewer(uint64_t session)
{
    uint32_t id = uint32_t(session);
    for (int n = 0; n < http_stream_count; ++n) {
        for (client_set* set : {&ts_[n], &private_[n], &mjpeg_[n]}) {
            std::lock_guard<std::recursive_mutex> lock(set->mutex);
            if (set->sessions.count(id))
                return true;
        }
        for (client_map* map : {&flv_[n], &fmp4_[n]}) {
            std::lock_guard<std::recursive_mutex> lock(map->mutex);
            if (map->sessions.count(id))
                return true;
        }
    }
    return false;
}

void http_stream::remove_session(uint64_t session)
{
    uint32_t id = uint32_t(session);
    for (int n = 0; n < http_stream_count; ++n) {
        for (client_set* set : {&ts_[n], &private_[n], &mjpeg_[n]}) {
            std::lock_guard<std::recursive_mutex> lock(set->mutex);
            set->sessions.erase(id);
        }
        for (client_map* map : {&flv_[n], &fmp4_[n]}) {
            std::lock_guard<std::recursive_mutex> lock(map->mutex);
            map->sessions.erase(id);
        }
    }
}
