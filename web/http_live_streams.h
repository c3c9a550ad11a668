// Live streams over HTTP for the 16 encoder streams: MPEG-TS, FLV, MJPEG, JPEG
// snapshot, HLS playlist and segments, private packets and fMP4. A request on a
// stream route queues a fixed response header and joins the stream's client set;
// the pipeline's feeds then copy the set under its lock and queue each unit, built
// once and shared, on every client, never waiting for one.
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
#include "web/hls_store.h"
#include "web/http_service.h"

class accept_service;

const int http_stream_count = 16;

// The seven live URIs of one stream, from the settings.
struct stream_uris {
    std::string ts, jpg, mjpg, hls, flv, priv, fmp4;
};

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
    bool request_segment(const std::string& path, uint64_t session, http_reply& reply);

    void push_ts(int stream, const uint8_t* data, size_t length);
    void push_private(int stream, const uint8_t* data, size_t length);
    void push_mjpeg(int stream, const uint8_t* data, size_t length);
    void push_flv(int stream, const uint8_t* data, size_t length, int flag);
    void push_fmp4(int stream, const uint8_t* data, size_t length, int kind);
    void push_hls_segment(int stream, const orla::shared_buffer& segment);

    void remove_session(uint64_t session);
    // True while the session receives one of the live streams.
    bool has_viewer(uint64_t session);

    // Client counts of stream 0 for the status report (read without locks).
    size_t ts_clients() const { return ts_[0].sessions.size(); }
    size_t flv_clients() const { return flv_[0].sessions.size(); }
    size_t private_clients() const { return private_[0].sessions.size(); }

private:
    struct client_set {
        std::recursive_mutex mutex;
        std::set<uint32_t> sessions;
    };
    // Session -> 1 while waiting for the stream header, 0 while streaming.
    struct client_map {
        std::recursive_mutex mutex;
        std::unordered_map<uint32_t, uint32_t> sessions;
    };
    struct picture_slot {
        std::recursive_mutex mutex;
        orla::shared_buffer picture;
    };
    struct header_cache {
        std::mutex mutex;
        std::map<int, orla::shared_buffer> headers;
    };

    bool join_set(client_set& set, uint64_t session, const char* header, http_reply& reply);
    void send_to_set(client_set& set, const uint8_t* data, size_t length);
    // A new FLV header block whose tags differ from the cached one's goes, without its
    // file header, to the clients already streaming.
    void resend_flv_header_tags(int stream, const uint8_t* data, size_t length);
    void push_tagged(client_map& clients, header_cache& cache, int stream, const uint8_t* data, size_t length,
                     bool is_header, bool releases);
    bool join_map(client_map& clients, uint64_t session);

    http_service* service_;
    accept_service* sender_;
    client_set ts_[http_stream_count];
    client_set private_[http_stream_count];
    client_set mjpeg_[http_stream_count];
    client_map flv_[http_stream_count];
    client_map fmp4_[http_stream_count];
    header_cache flv_headers_;
    header_cache fmp4_inits_;
    std::unique_ptr<hls_playlist> hls_[http_stream_count];
    picture_slot pictures_[http_stream_count];
};
