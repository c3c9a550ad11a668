// The HLS upload of a stream: each finished MPEG-TS segment is sent by HTTPS PUT to
// an HLS ingestion service, after a PUT of a short live playlist that lists the
// last three segments. One kept-alive TLS connection (server certificate verified
// against the system's trust store, server name sent), requests written by hand.
// The numbering of the segments goes on across reconnects and restarts of the
// stream, so that the service's playlist never goes back; a segment that starts a
// new stream (or follows lost ones) is listed after a discontinuity.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "core/shared_buffer.h"

typedef struct ssl_st SSL;

// One segment listed in the playlist: its duration and whether a discontinuity
// comes before it.
struct hls_listed_segment {
    uint32_t duration_ms = 0;
    bool discontinuity = false;
};

// The playlist that lists segments numbered so that the newest carries
// upload_count; target is hls_splitter_time + 1; discontinuity_sequence counts the
// discontinuities that have left the list (its line only when above 0).
std::string hls_upload_playlist(int upload_count, int target, const std::deque<hls_listed_segment>& segments,
                                int discontinuity_sequence);
// The same with no discontinuity.
std::string hls_upload_playlist(int upload_count, int target, const std::deque<uint32_t>& durations_ms);

class hls_publisher {
public:
    hls_publisher() = default;
    // A publisher of stream (0-15) that goes on with the numbering where the
    // stream's previous publisher left it.
    explicit hls_publisher(int stream);
    ~hls_publisher();
    hls_publisher(const hls_publisher&) = delete;
    hls_publisher& operator=(const hls_publisher&) = delete;

    // 0 connected now; 1 already connected; -1 not an https:// URL with a path, or
    // no socket; -2 server name not resolved; -3 TCP connect failed; -4 TLS failed
    // (handshake, certificate or server name not accepted).
    int connect(const std::string& url);
    // 0 playlist and segment sent; 1 not connected; -1 failed (send error, an
    // incomplete segment, or a refusing reply).
    int send_segment(const orla::shared_buffer& segment);
    void close();
    // A copy of the status: the status text of the last reply ("201 Created" and
    // the like), or why the last attempt failed ("TLS failed: ...", "no answer", ...).
    std::string status() const;

private:
    bool connected() const { return socket_ > 0 || tls_; }
    int tls_read(char* buffer, int size);
    int tls_write_all(const char* data, int length);
    void tls_shutdown();
    enum class reply { accepted, not_accepted, refused };
    // Reads one reply and updates the status: accepted on any 2xx; refused on 401,
    // 404 or no reply at all (the connection is then of no further use).
    reply read_reply(const char* label);
    void set_status(const std::string& text);
    void fail(const std::string& text);
    std::string request_header(const std::string& file, size_t length, const char* type) const;
    void save_numbering();

    std::mutex lock_;
    int id_ = 0;
    int socket_ = 0;
    SSL* tls_ = nullptr;
    std::string server_;
    int port_ = 0;
    std::string page_;
    int stream_ = -1;
    int upload_count_ = 0;
    int discontinuity_sequence_ = 0;
    // The next segment follows lost ones or a new publisher of a running count.
    bool pending_discontinuity_ = false;
    mutable std::mutex status_mutex_;
    std::string status_;
    std::deque<hls_listed_segment> segments_;
};
