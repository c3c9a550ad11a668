/*
 * Serves live video over HTTP in several formats and passes each new unit to the clients reading
 * it. The request handlers refuse a client, answer it once (JPEG, HLS) or queue a response head
 * and enter the session in the set of its stream and format. The push methods work on a snapshot
 * of that set: readers wait for a place to start, then stream, and after falling behind resume at
 * a later starting place. Each set has its own mutex, and remove_session() has to run when a
 * connection ends, or its id stays behind.
 */
#include "web/http_live_streams.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/tcp_service.h"
#include "outputs/flv_splitter.h"
#include "outputs/fmp4_splitter.h"
#include "web/live_resume_points.h"
#include "web/live_route_state.h"
#include "web/web_send.h"
#include "web/web_settings.h"

namespace {

// The boundary named here must equal the one that k_mjpeg_part_header writes after its two dashes,
// or clients cannot tell the parts apart.
const char k_mjpeg_header[] =
    "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nContent-Type: multipart/x-mixed-replace;boundary=mjpeg88888888\r\n"
    "Access-Control-Allow-Origin: *\r\nServer: Nodu\r\nConnection: keep-alive\r\n\r\n";
const char k_ts_header[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n"
    "Access-Control-Allow-Origin: *\r\nServer: Nodu\r\n\r\n";
// Texts with %d are formats for format_length(); the heads without it are queued as they stand, so
// a percent sign must not be added to one kind as if it were the other.
const char k_segment_header[] =
    "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n"
    "Access-Control-Allow-Origin: *\r\nConnection: keep-alive\r\n\r\n";
const char k_playlist_header[] =
    "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %d\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
    "Cache-Control: no-cache, must-revalidate\r\nAccess-Control-Allow-Origin: *\r\nPragma: no-cache\r\n"
    "Connection: keep-alive\r\n\r\n";
const char k_private_header[] = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nContent-Type: \r\n"
                                "Access-Control-Allow-Origin: *\r\n\r\n";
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

// The result is cut at 511 characters, which would lose the empty line that ends a head; a head
// that grows has to stay below that.
std::string format_length(const char* format, size_t length)
{
    char text[512];
    snprintf(text, sizeof(text), format, int(length));
    return text;
}

// 9 bytes of file header and 4 of tag size: the tags of a cached header block begin at offset 13.
constexpr size_t flv_file_header_size = 13; // FLV header and PreviousTagSize0

bool copy_into(orla::shared_buffer& packet, const uint8_t* data, size_t length)
{
    return packet.buf->assign(data, uint32_t(length));
}

// The copy lets the caller send without holding the set's lock. A session that leaves in the
// meantime can still be in the copy.
template <typename Set>
std::set<uint32_t> copy_sessions(std::recursive_mutex& mutex, const Set& set)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return std::set<uint32_t>(set.begin(), set.end());
}

// The HLS limits from the settings and the free memory.
hls_limits hls_current_limits()
{
    // Read anew for each segment by push_hls_segment(), so a changed setting counts from the next
    // segment on.
    hls_limits limits;
    limits.buffer_number = web_setting_hls_buffer_number();
    limits.splitter_time = web_setting_hls_splitter_time();
    limits.free_mb = web_free_memory_mb();
    return limits;
}

// The two overloads let end_refused_viewers() walk both kinds of set with one loop: plain ids for
// MJPEG, and pairs of id and step for the other formats.
uint32_t live_session_id(uint32_t session) { return session; }
uint32_t live_session_id(const std::pair<const uint32_t, reader_step>& entry) { return entry.first; }

} // namespace

http_stream::http_stream(http_service* service, accept_service* sender) : service_(service), sender_(sender)
{
    for (int n = 0; n < http_stream_count; ++n)
        hls_[n] = std::make_unique<hls_playlist>(n);
}

// The routes keep a pointer to this object, so it has to live as long as the service may call
// them.
void http_stream::register_routes(const std::array<stream_uris, http_stream_count>& uris)
{
    for (int id = 0; id < http_stream_count; ++id) {
        const stream_uris& u = uris[id];
        const struct {
            const std::string* uri;
            live_handler handler;
            live_route_kind kind;
        } routes[] = {
            {&u.ts, &http_stream::request_ts, live_route_kind::ts},
            {&u.jpg, &http_stream::request_jpg, live_route_kind::jpg},
            {&u.mjpg, &http_stream::request_mjpg, live_route_kind::mjpg},
            {&u.hls, &http_stream::request_hls, live_route_kind::hls},
            {&u.flv, &http_stream::request_flv, live_route_kind::flv},
            {&u.priv, &http_stream::request_private, live_route_kind::priv},
            {&u.fmp4, &http_stream::request_fmp4, live_route_kind::fmp4},
        };
        for (const auto& r : routes) {
            // Copied out of the table because the lambda outlives it: routes is gone at the end of
            // each pass.
            const live_handler handler = r.handler;
            const live_route_kind kind = r.kind;
            service_->add_route(
                *r.uri,
                [this, id, handler, kind](const http_route_request& request, http_reply& reply) {
                    // A HEAD request takes this way out before the handler runs, so it can never
                    // enter a session in a set of readers.
                    if (request.head_only)
                        return request_head(id, handler, kind, request.session_id, reply);
                    return (this->*handler)(id, request.session_id, reply);
                },
                route_owner::stream);
        }
    }
    // One route serves the segments of all streams; request_segment() reads the stream and the
    // sequence number from the path itself.
    service_->add_substring_route(".ts", [this](const http_route_request& request, http_reply& reply) {
        return request_segment(request.path, request.session_id, reply, request.head_only);
    });
}

// A connection that does not take the packet is closed, since the client would otherwise wait for
// a reply that is not coming. The result tells the caller whether a further packet may follow.
bool http_stream::reply_or_close(uint64_t session, const orla::shared_buffer& packet)
{
    if (sender_->offer(unsigned(session), packet))
        return true;
    sender_->close(unsigned(session));
    return false;
}

// Head and body are joined into one packet, so they are taken or refused together and a client is
// not left with a head whose body was turned away.
bool http_stream::reply_or_close(uint64_t session, const std::string& head, const uint8_t* body,
                                 size_t body_length)
{
    orla::shared_buffer packet;
    if (!live_join_packet(packet, reinterpret_cast<const uint8_t*>(head.data()), head.size(), body, body_length))
        return false;
    return reply_or_close(session, packet);
}

// Returns true when the viewer was turned away and reply holds the 503, so callers stop there.
// With admit false it only asks whether there is room, which suits a HEAD request that will hold
// no place.
bool http_stream::refuse_viewer(uint64_t session, http_reply& reply, bool admit)
{
    if (admit ? sender_->admit_viewer(unsigned(session)) : sender_->viewer_room(unsigned(session)))
        return false;
    reply.first = http_error_reply;
    reply.second = "503 Service Unavailable";
    return true;
}

// An empty refusal text means that the route is open. Otherwise the text is the whole reply and is
// queued here, so the caller must return without adding a head of its own.
bool http_stream::refused(int stream, live_route_kind kind, uint64_t session, http_reply& reply)
{
    const std::string refusal = live_route_refusal(stream, kind);
    if (refusal.empty())
        return false;
    reply.first = http_reply_already_sent;
    reply_or_close(session, refusal);
    return true;
}

bool http_stream::join_set(client_set& set, uint64_t session, const char* header, http_reply& reply)
{
    if (refuse_viewer(session, reply))
        return true;
    reply.first = http_reply_streaming;
    // As for the other live readers: the head queued and the client entered under
    // the set's lock, so no picture passes the head or is missed after it.
    bool queued = false;
    {
        std::lock_guard<std::recursive_mutex> lock(set.mutex);
        queued = sender_->offer_parts(unsigned(session), header, int(strlen(header)));
        // Entered even if the head was not queued; the close below then leads to its removal, as
        // for the other readers.
        set.sessions.insert(uint32_t(session));
    }
    if (!queued)
        sender_->close(unsigned(session));
    return true;
}

bool http_stream::join_readers(live_reader_map& readers, uint64_t session, const std::string& header,
                               reader_step step, http_reply& reply)
{
    if (refuse_viewer(session, reply))
        return true;
    reply.first = http_reply_streaming;
    // The head is queued and the reader entered under the readers' lock: a unit
    // delivered meanwhile waits for both, so it never passes the head, and a
    // client that has read the head gets every unit pushed after it. A connection
    // that cannot take the head is closed, and its close takes it out again.
    bool queued = false;
    {
        std::lock_guard<std::recursive_mutex> lock(readers.mutex);
        queued = sender_->offer_parts(unsigned(session), header.data(), int(header.size()));
        live_reader_join(readers, uint32_t(session), step);
    }
    if (!queued)
        sender_->close(unsigned(session));
    return true;
}

bool http_stream::request_head(int stream, live_handler handler, live_route_kind kind, uint64_t session,
                               http_reply& reply)
{
    // A route that refuses its viewers answers a HEAD with the same refusal (the
    // session sends its head alone), and so does a stream when the viewers hold
    // their whole share of the connections.
    const std::string refusal = live_route_refusal(stream, kind);
    if (!refusal.empty()) {
        reply.first = http_reply_whole;
        reply.second = refusal;
        return true;
    }
    // JPEG and HLS requests are answered once and hold no place among the viewers, so the share of
    // connections does not apply to them.
    const bool joins = kind != live_route_kind::jpg && kind != live_route_kind::hls;
    if (joins && refuse_viewer(session, reply, false))
        return true;
    // Else the head that the GET's handler queues before the stream, alone; the
    // client joins no stream.
    std::string head;
    if (handler == &http_stream::request_ts) {
        head = k_ts_header;
    } else if (handler == &http_stream::request_flv) {
        head = k_flv_header;
    } else if (handler == &http_stream::request_mjpg) {
        head = k_mjpeg_header;
    } else if (handler == &http_stream::request_fmp4) {
        head = k_fmp4_header;
    } else if (handler == &http_stream::request_private) {
        head = k_private_header;
    } else if (handler == &http_stream::request_hls) {
        // Only the length of the text is used. Without a playlist the route returns false, just as
        // request_hls() does for a GET.
        const std::string text = hls_[stream]->playlist();
        if (text.empty())
            return false;
        head = format_length(k_playlist_header, text.size());
    } else {
        // push_mjpeg() replaces the picture from its side, so its size is read under the same
        // lock.
        std::lock_guard<std::recursive_mutex> lock(pictures_[stream].mutex);
        head = format_length(k_jpeg_header, pictures_[stream].picture.buf->size);
    }
    reply.first = http_reply_whole;
    reply.second = head;
    return true;
}

bool http_stream::request_ts(int stream, uint64_t session, http_reply& reply)
{
    printf("request_ts:%d\n", stream);
    if (refused(stream, live_route_kind::ts, session, reply))
        return true;
    // A waiting reader gets no chunks until push_ts() has a held start for it, so its first bytes
    // after the head are ones a decoder can begin with.
    return join_readers(ts_[stream], session, k_ts_header, reader_step::waiting, reply);
}

bool http_stream::request_mjpg(int stream, uint64_t session, http_reply& reply)
{
    printf("request_mjpg:%d\n", stream);
    if (refused(stream, live_route_kind::mjpg, session, reply))
        return true;
    return join_set(mjpeg_[stream], session, k_mjpeg_header, reply);
}

bool http_stream::request_flv(int stream, uint64_t session, http_reply& reply)
{
    printf("request_flv:%d\n", stream);
    if (refused(stream, live_route_kind::flv, session, reply))
        return true;
    // The reader waits until push_flv() delivers a unit that can be joined at, which then comes
    // with the cached header block in front.
    return join_readers(flv_[stream], session, k_flv_header, reader_step::waiting, reply);
}

bool http_stream::request_fmp4(int stream, uint64_t session, http_reply& reply)
{
    printf("request_fmp4:%d\n", stream);
    if (refused(stream, live_route_kind::fmp4, session, reply))
        return true;
    return join_readers(fmp4_[stream], session, k_fmp4_header, reader_step::waiting, reply);
}

bool http_stream::request_private(int stream, uint64_t session, http_reply& reply)
{
    printf("request_private:%d\n", stream);
    if (refused(stream, live_route_kind::priv, session, reply))
        return true;
    // The session's ordinary empty reply, queued here so that it precedes the packets.
    return join_readers(private_[stream], session, k_private_header, reader_step::streaming, reply);
}

bool http_stream::request_jpg(int stream, uint64_t session, http_reply& reply)
{
    if (refused(stream, live_route_kind::jpg, session, reply))
        return true;
    reply.first = http_reply_already_sent;
    // The picture is copied under the lock and queued after it, so push_mjpeg() is held up only
    // for the time of the copy. The length in the head is taken from the copy and therefore fits
    // the body even if a new picture arrives in between.
    orla::shared_buffer copy;
    {
        std::lock_guard<std::recursive_mutex> lock(pictures_[stream].mutex);
        const orla::buffer& picture = *pictures_[stream].picture.buf;
        if (picture.size > 0 && !copy.buf->assign(picture.data, picture.size))
            return true; // no memory for the copy: nothing is sent
    }
    reply_or_close(session, format_length(k_jpeg_header, copy.buf->size), copy.buf->data, copy.buf->size);
    return true;
}

bool http_stream::request_hls(int stream, uint64_t session, http_reply& reply)
{
    if (refused(stream, live_route_kind::hls, session, reply))
        return true;
    reply.first = http_reply_already_sent;
    // Length and body come from this one text, so they agree even when a segment is added while
    // the reply is built.
    std::string text = hls_[stream]->playlist();
    if (text.empty())
        return false;
    reply_or_close(session, format_length(k_playlist_header, text.size()),
                   reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return true;
}

// Splits a segment path into stream and sequence number, searching from the end. In
// "/live/1_57.ts" the last slash is at 5, the underscore at 7 and the suffix at 10, which gives
// name "1" and sequence text "57", so stream 1 and sequence 57. The outputs are written only when
// the result is true.
bool hls_segment_path(const std::string& path, int& stream, int32_t& sequence)
{
    size_t slash = path.rfind('/');
    size_t underscore = path.rfind('_');
    size_t suffix = path.rfind(".ts");
    if (underscore == std::string::npos || suffix == std::string::npos)
        return false;
    size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    // The underscore has to be in the last path component and before the suffix: "/a_b/7.ts" is
    // refused because its underscore lies in a directory name.
    if (underscore < name_start || suffix < underscore + 1)
        return false;
    std::string name = path.substr(name_start, underscore - name_start);
    std::string sequence_text = path.substr(underscore + 1, suffix - underscore - 1);
    if (name.empty() || sequence_text.empty())
        return false;
    // Decimal with the atoi rules (leading digits, 0 when none), without overflow.
    long long index = strtoll(name.c_str(), nullptr, 10);
    // Only 0 to 15 pass: "15_3.ts" is taken, while "16_3.ts" and "-1_3.ts" are refused before the
    // value is narrowed to int.
    if (index < 0 || index > 15)
        return false;
    stream = int(index);
    sequence = int32_t(strtoll(sequence_text.c_str(), nullptr, 10));
    return true;
}

bool http_stream::request_segment(const std::string& path, uint64_t session, http_reply& reply, bool head_only)
{
    reply.first = http_reply_already_sent;
    int index = 0;
    int32_t sequence = 0;
    if (!hls_segment_path(path, index, sequence))
        return false;
    orla::shared_buffer segment;
    // No segment is found for a sequence number that the playlist object does not hold, and the
    // route then returns false without queueing anything.
    if (!hls_[index]->find_segment(int64_t(sequence), segment))
        return false;
    // The segment is queued as it is stored, shared; should the connection take
    // the header but not the segment, closing it tells the client its body is cut.
    if (head_only) {
        reply.first = http_reply_whole;
        reply.second = format_length(k_segment_header, segment.buf->size);
        return true;
    }
    // The segment is offered only after its header was taken; otherwise the connection is closed
    // already.
    if (reply_or_close(session, format_length(k_segment_header, segment.buf->size)))
        reply_or_close(session, segment);
    return true;
}

// Feeds the held start, then serves the three groups of readers in turn: those streaming get the
// chunk, those resuming get it from a key frame on, those waiting get the held start. The groups
// are fixed at the beginning, so a reader that changes its step during the call is not served
// twice.
void http_stream::push_ts(int stream, const uint8_t* data, size_t length)
{
    const bool audio_only = web_setting_audio_only();
    orla::shared_buffer start;
    bool have_start = false;
    live_reader_groups readers = live_readers_of(ts_[stream]);
    {
        // Fed whether or not anyone reads: a reader that joins later starts at once.
        std::lock_guard<std::mutex> lock(ts_starts_[stream].mutex);
        live_ts_start& point = ts_starts_[stream].point;
        // Fed before the start is copied, so that the copy already contains this chunk and new
        // readers can go on with the next one without a gap or a repeat.
        point.feed(data, length, audio_only);
        const std::vector<uint8_t>& held = point.start();
        // Copied only if someone waits and a start is held. Until then waiting readers stay as
        // they are and are tried again with the next chunk.
        have_start = !readers.waiting.empty() && !held.empty() && copy_into(start, held.data(), held.size());
    }
    if (readers.empty())
        return;
    // Has to come before the chunk is offered: it takes lagging readers out of readers.streaming.
    // They are not in the resuming group of this snapshot either, so the earliest they can go on
    // is the next chunk.
    if (!readers.streaming.empty())
        cut_lagging_ts_readers(stream, readers.streaming, data, length, audio_only);
    orla::shared_buffer chunk;
    if (!readers.streaming.empty() && copy_into(chunk, data, length))
        live_readers_offer(sender_, ts_[stream], readers.streaming, chunk);
    // A reader that lost chunks goes on at the next key frame's first packet.
    const size_t from = readers.resuming.empty() ? length : ts_resume_offset(data, length, audio_only);
    // An offset equal to length means that no key frame starts in this chunk. With 1316 bytes and
    // a key frame at 376, a resuming reader gets the last 940 bytes.
    live_readers_resume(sender_, ts_[stream], readers.resuming, from < length, web_setting_drop_threshold(),
                        [&](orla::shared_buffer& rest) { return copy_into(rest, data + from, length - from); });
    // A reader that has just joined gets the held group of pictures, which ends
    // with this chunk, and streams from then on.
    if (have_start)
        live_readers_offer(sender_, ts_[stream], readers.waiting, start);
}

// Stops lagging readers at the start of a frame instead of in the middle of one. If a frame starts
// at 564 in a chunk of 1316 bytes, they still get the 564 bytes that finish the frame before and
// lose the other 752.
void http_stream::cut_lagging_ts_readers(int stream, std::vector<uint32_t>& streaming, const uint8_t* data,
                                         size_t length, bool audio_only)
{
    const size_t frame = ts_frame_offset(data, length, audio_only);
    // No frame starts in this chunk, so there is no clean place to cut and every reader goes on
    // with it.
    if (frame == length)
        return;
    std::vector<uint32_t> lagging = live_readers_take_lagging(sender_, streaming, web_setting_drop_threshold());
    if (lagging.empty())
        return;
    orla::shared_buffer before;
    if (frame > 0 && copy_into(before, data, frame))
        for (uint32_t session : lagging)
            sender_->offer(session, before);
    // Set after the last bytes were offered. From the next push on, these readers are in the
    // resuming group and wait for a key frame.
    live_readers_set(ts_[stream], lagging, reader_step::resuming);
    // Counts one drop for each reader that is cut, not the chunks it misses afterwards.
    tcp_count_dropped(uint32_t(lagging.size()));
}

// Private readers enter as streaming, so there is no waiting group to serve. A resuming reader
// goes on with a whole packet, which is why the callback hands out the same shared packet instead
// of a new copy.
void http_stream::push_private(int stream, const uint8_t* data, size_t length)
{
    live_reader_groups readers = live_readers_of(private_[stream]);
    orla::shared_buffer packet;
    if (readers.empty() || !copy_into(packet, data, length))
        return;
    live_readers_offer(sender_, private_[stream], readers.streaming, packet);
    live_readers_resume(sender_, private_[stream], readers.resuming,
                        private_packet_resumes(data, length, web_setting_audio_only()), web_setting_drop_threshold(),
                        [&](orla::shared_buffer& same) {
                            same = packet;
                            return true;
                        });
}

// The picture is stored even when nobody reads the MJPEG stream, because the JPEG route answers
// from it. If the copy fails, the picture before stays in place and the viewers miss this one.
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
    // Each picture is one whole part: a reader that cannot take one loses that
    // picture and goes on with the next.
    std::string part = format_length(k_mjpeg_part_header, length);
    // The final CR LF ends the part, so that the next boundary begins on a line of its own; it is
    // not counted in the part's Content-Length.
    web_send_many(sender_, sessions, part.data(), part.size(), data, length, "\r\n", 2);
}

// The copy is made before the lock is taken, so readers of the cache wait only for the exchange.
// If it fails, the former header stays cached.
void http_stream::cache_header(header_cache& cache, int stream, const uint8_t* data, size_t length)
{
    orla::shared_buffer header;
    if (!copy_into(header, data, length))
        return;
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.headers[stream] = header;
}

// Gives an empty buffer while no header has come for the stream; callers test its size.
orla::shared_buffer http_stream::cached_header(header_cache& cache, int stream)
{
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.headers.find(stream);
    return it == cache.headers.end() ? orla::shared_buffer() : it->second;
}

// Shared by FLV and fMP4. Streaming readers get the unit alone. When the unit can be started at,
// waiting readers get all of start before it, and resuming ones get start from resume_from on.
// With an FLV block of 513 bytes and resume_from 13, a new reader gets 513 bytes and a resuming
// one 500, each followed by the unit.
void http_stream::deliver_unit(live_reader_map& readers, const uint8_t* data, size_t length, bool resumes,
                               const orla::shared_buffer& start, size_t resume_from)
{
    live_reader_groups groups = live_readers_of(readers);
    orla::shared_buffer unit;
    if (groups.empty() || !copy_into(unit, data, length))
        return;
    live_readers_offer(sender_, readers, groups.streaming, unit);
    const orla::buffer& lead = *start.buf;
    // Limits the skip to what start holds: with no header cached the size is 0, and lead.size -
    // skip would otherwise wrap round.
    const size_t skip = std::min<size_t>(resume_from, lead.size);
    live_readers_resume(sender_, readers, groups.resuming, resumes, web_setting_drop_threshold(),
                        [&](orla::shared_buffer& again) {
                            return live_join_packet(again, lead.data + skip, lead.size - skip, data, length);
                        });
    orla::shared_buffer first;
    // The groups were read at the top, so readers moved on by this offer do not also get the unit
    // as streaming ones.
    if (resumes && !groups.waiting.empty() && live_join_packet(first, lead.data, lead.size, data, length))
        live_readers_offer(sender_, readers, groups.waiting, first);
}

// After a restart of the stream a new muxer starts with a new header block. When its
// tags differ from the cached ones (new parameter sets after a size or codec change,
// new metadata), the clients already streaming get them too, ahead of the new
// muxer's first key frame: their decoders need the new sequence headers. The FLV
// file header itself is not repeated inside their stream.
void http_stream::resend_flv_header_tags(int stream, const uint8_t* data, size_t length)
{
    // A block of 13 bytes or fewer holds no tags to repeat.
    if (length <= flv_file_header_size)
        return;
    orla::shared_buffer cached = cached_header(flv_headers_, stream);
    // An empty cache means the first header of the stream, which readers get when they join. The
    // sizes are compared first so that memcmp stays within both blocks.
    if (cached.buf->size == 0 || (cached.buf->size == length && memcmp(cached.buf->data, data, length) == 0))
        return;
    live_reader_groups readers = live_readers_of(flv_[stream]);
    orla::shared_buffer tags;
    // Only streaming readers need this; waiting and resuming ones get the new tags from the cache
    // together with their next starting unit.
    if (!readers.streaming.empty() && copy_into(tags, data + flv_file_header_size, length - flv_file_header_size))
        live_readers_offer(sender_, flv_[stream], readers.streaming, tags);
}

void http_stream::push_flv(int stream, const uint8_t* data, size_t length, int flag)
{
    if (flag == flv_unit_header) {
        // The order matters: the comparison needs the old block, which cache_header() replaces.
        resend_flv_header_tags(stream, data, length);
        cache_header(flv_headers_, stream, data, length);
        return;
    }
    // A reader joins or goes on at a key frame, with the header block's tags (the
    // sequence headers) ahead of it; with audio only at any tag. The header tags
    // carry that tag's time: a player takes the first tag's time as its start.
    const bool resumes = flag == flv_unit_key_video || web_setting_audio_only();
    orla::shared_buffer header = cached_header(flv_headers_, stream);
    orla::shared_buffer restamped;
    // The times are rewritten in a copy, because the cached block is shared and serves later units
    // too. If the copy cannot be made, the block goes out with the times it came with.
    if (resumes && header.buf->size > flv_file_header_size &&
        copy_into(restamped, header.buf->data, header.buf->size)) {
        flv_restamp_tags(restamped.buf->data + flv_file_header_size, restamped.buf->size - flv_file_header_size,
                         flv_tag_time(data, length));
        header = restamped;
    }
    deliver_unit(flv_[stream], data, length, resumes, header, flv_file_header_size);
}

void http_stream::push_fmp4(int stream, const uint8_t* data, size_t length, fmp4_unit_kind kind)
{
    if (kind == fmp4_unit_init) {
        cache_header(fmp4_inits_, stream, data, length);
        return;
    }
    // A reader joins (after the init segment) or goes on at a fragment that starts
    // with a key frame; the init segment it has already.
    orla::shared_buffer init = cached_header(fmp4_inits_, stream);
    // Passing the whole size of the init segment as resume_from makes a resuming reader skip all
    // of it and get the fragment alone, while a waiting reader gets both.
    deliver_unit(fmp4_[stream], data, length, fmp4_fragment_starts_with_key(data, length), init, init.buf->size);
}

void http_stream::push_hls_segment(int stream, const orla::shared_buffer& segment)
{
    hls_[stream]->add_segment(segment, hls_current_limits());
}

// Tells whether the session is in one of the sets of readers; clients of the JPEG and HLS routes
// are not entered in any. The sets are locked one after another, so the answer can be outdated by
// the time it is used.
bool http_stream::has_viewer(uint64_t session)
{
    uint32_t id = uint32_t(session);
    for (int n = 0; n < http_stream_count; ++n) {
        {
            std::lock_guard<std::recursive_mutex> lock(mjpeg_[n].mutex);
            if (mjpeg_[n].sessions.count(id))
                return true;
        }
        for (live_reader_map* readers : {&ts_[n], &private_[n], &flv_[n], &fmp4_[n]}) {
            std::lock_guard<std::recursive_mutex> lock(readers->mutex);
            if (readers->sessions.count(id))
                return true;
        }
    }
    return false;
}

// Runs through all the sets, since the caller does not say which one holds the session. Erasing an
// id that is not there does nothing, so a repeated call is harmless. A format added later has to
// be listed here, in has_viewer() and in end_refused_viewers(), or its readers are missed.
void http_stream::remove_session(uint64_t session)
{
    uint32_t id = uint32_t(session);
    for (int n = 0; n < http_stream_count; ++n) {
        {
            std::lock_guard<std::recursive_mutex> lock(mjpeg_[n].mutex);
            mjpeg_[n].sessions.erase(id);
        }
        for (live_reader_map* map : {&ts_[n], &private_[n], &flv_[n], &fmp4_[n]}) {
            std::lock_guard<std::recursive_mutex> lock(map->mutex);
            map->sessions.erase(id);
        }
    }
}

// Ends viewers whose route has begun to refuse after they joined. The ids are first collected from
// each set under its lock, and the connections are closed afterwards.
void http_stream::end_refused_viewers()
{
    std::vector<uint32_t> ending;
    auto collect = [&](auto& set, int stream, live_route_kind kind) {
        // An empty refusal means that the route still serves, so its viewers are left alone. This
        // is asked before the set is locked.
        if (live_route_refusal(stream, kind).empty())
            return;
        std::lock_guard<std::recursive_mutex> lock(set.mutex);
        for (const auto& entry : set.sessions)
            ending.push_back(live_session_id(entry));
    };
    for (int n = 0; n < http_stream_count; ++n) {
        collect(ts_[n], n, live_route_kind::ts);
        collect(flv_[n], n, live_route_kind::flv);
        collect(private_[n], n, live_route_kind::priv);
        collect(fmp4_[n], n, live_route_kind::fmp4);
        collect(mjpeg_[n], n, live_route_kind::mjpg);
    }
    // Closed outside the sets' locks; each close takes the session out of its set.
    for (uint32_t session : ending) {
        printf("live viewer %u ended: its stream stopped\n", unsigned(session));
        sender_->close(session);
    }
}
