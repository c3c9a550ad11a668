// Live streams over HTTP for the 16 encoder streams: MPEG-TS, FLV, MJPEG, JPEG
// snapshot, HLS playlist and segments, private packets and fMP4. A request on a
// stream route queues a fixed response header and joins the stream's client set;
// the pipeline's feeds then copy the set under its lock and queue each unit, built
// once and shared, on every client, never waiting for one. Each connection's queue
// is bounded in packets and bytes (tcp_service.h): a TS, FLV, fMP4 or private
// reader that loses a unit there goes on at the next key frame (live_readers.h);
// a new TS reader starts at the tables in front of the last key picture
// (live_ts_start.h);
// an MJPEG reader loses whole pictures only; a reply that cannot be queued whole
// ends its connection. A route whose output is off or whose stream's encoder
// failed refuses its viewers (live_route_state.h).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "core/shared_buffer.h"
#include "outputs/fmp4_unit_kind.h"
#include "web/hls_store.h"
#include "web/http_service.h"
#include "web/live_readers.h"
#include "web/live_route_state.h"
#include "web/live_ts_start.h"

class accept_service;

const int http_stream_count = 16;

// The seven live URIs of one stream, from the settings.
struct stream_uris {
    std::string ts, jpg, mjpg, hls, flv, priv, fmp4;
};

// The segment route's reading of a path ending in "<stream>_<sequence>.ts" (any
// directory before it, the numbers read as atoi does); false when the path names
// no segment of the streams 0-15.
bool hls_segment_path(const std::string& path, int& stream, int32_t& sequence);

class http_stream {
public:
    http_stream(http_service* service, accept_service* sender);

    // Enters the seven exact routes of every stream (an existing path keeps its
    // handler) and the ".ts" segment route.
    void register_routes(const std::array<stream_uris, http_stream_count>& uris);

    bool request_ts(int stream, uint64_t session, http_reply& reply);
    bool request_jpg(int stream, uint64_t session, http_reply& reply);
    bool request_mjpg(int stream, uint64_t session, http_reply& reply);
    bool request_hls(int stream, uint64_t session, http_reply& reply);
    bool request_flv(int stream, uint64_t session, http_reply& reply);
    bool request_private(int stream, uint64_t session, http_reply& reply);
    bool request_fmp4(int stream, uint64_t session, http_reply& reply);
    // head_only: the segment's head alone (a HEAD request).
    bool request_segment(const std::string& path, uint64_t session, http_reply& reply, bool head_only = false);

    void push_ts(int stream, const uint8_t* data, size_t length);
    void push_private(int stream, const uint8_t* data, size_t length);
    void push_mjpeg(int stream, const uint8_t* data, size_t length);
    void push_flv(int stream, const uint8_t* data, size_t length, int flag);
    void push_fmp4(int stream, const uint8_t* data, size_t length, fmp4_unit_kind kind);
    void push_hls_segment(int stream, const orla::shared_buffer& segment);

    // Ends the connections of the viewers whose route now refuses them: their
    // output was switched off or their stream's encoder failed to start.
    void end_refused_viewers();

    void remove_session(uint64_t session);
    // True while the session receives one of the live streams.
    bool has_viewer(uint64_t session);

    // Client counts of stream 0 for the status report (read without locks).
    size_t ts_clients() const { return ts_[0].sessions.size(); }
    size_t flv_clients() const { return flv_[0].sessions.size(); }
    size_t private_clients() const { return private_[0].sessions.size(); }

private:
    using live_handler = bool (http_stream::*)(int, uint64_t, http_reply&);
    // A HEAD request on a live route of the kind: the GET's head alone (its
    // refusal's when the route or the viewers' share refuses), as the whole reply.
    bool request_head(int stream, live_handler handler, live_route_kind kind, uint64_t session, http_reply& reply);

    struct client_set {
        std::recursive_mutex mutex;
        std::set<uint32_t> sessions;
    };
    struct picture_slot {
        std::recursive_mutex mutex;
        orla::shared_buffer picture;
    };
    struct ts_start_point {
        std::mutex mutex;
        live_ts_start point;
    };
    struct header_cache {
        std::mutex mutex;
        std::map<int, orla::shared_buffer> headers;
    };

    // A viewer over the process's share of the connection bound for viewers
    // (tcp_viewer_limit) is answered 503, so that viewers never take the room
    // kept for the pages and API requests; true when refused. admit: the session
    // counts as a viewer from now on (else it is only asked whether it would).
    bool refuse_viewer(uint64_t session, http_reply& reply, bool admit = true);

    // Answers a viewer that the route refuses (live_route_state.h); false when
    // the route serves.
    bool refused(int stream, live_route_kind kind, uint64_t session, http_reply& reply);
    bool join_set(client_set& set, uint64_t session, const char* header, http_reply& reply);
    bool join_readers(live_reader_map& readers, uint64_t session, const std::string& header, reader_step step,
                      http_reply& reply);
    // Queues a reply (or a live route's header) on the session; a connection that
    // cannot take it is closed: its client does not read what it asked for, and
    // the reply would be lost or cut short.
    bool reply_or_close(uint64_t session, const orla::shared_buffer& packet);
    bool reply_or_close(uint64_t session, const std::string& head, const uint8_t* body = nullptr,
                        size_t body_length = 0);
    // A new FLV header block whose tags differ from the cached one's goes, without its
    // file header, to the clients already streaming.
    void resend_flv_header_tags(int stream, const uint8_t* data, size_t length);
    // TS readers whose queue is past half its bounds where a new picture starts
    // in the chunk get the chunk up to there and go on at the next key frame: their
    // loss falls between pictures, not inside one. They leave `streaming`.
    void cut_lagging_ts_readers(int stream, std::vector<uint32_t>& streaming, const uint8_t* data, size_t length,
                                bool audio_only);
    void cache_header(header_cache& cache, int stream, const uint8_t* data, size_t length);
    orla::shared_buffer cached_header(header_cache& cache, int stream);
    // One FLV tag or fMP4 fragment to a stream's readers. Where a reader may start
    // (resumes), a reader that has just joined gets the cached header block or init
    // segment (start) ahead of the unit, and one that lost data start's bytes from
    // resume_from on.
    void deliver_unit(live_reader_map& readers, const uint8_t* data, size_t length, bool resumes,
                      const orla::shared_buffer& start, size_t resume_from);

    http_service* service_;
    accept_service* sender_;
    live_reader_map ts_[http_stream_count];
    ts_start_point ts_starts_[http_stream_count];
    live_reader_map private_[http_stream_count];
    client_set mjpeg_[http_stream_count];
    live_reader_map flv_[http_stream_count];
    live_reader_map fmp4_[http_stream_count];
    header_cache flv_headers_;
    header_cache fmp4_inits_;
    std::unique_ptr<hls_playlist> hls_[http_stream_count];
    picture_slot pictures_[http_stream_count];
};
