// The HLS upload of a stream: each finished MPEG-TS segment is sent by HTTPS PUT to
// an HLS ingestion service, after a PUT of a short live playlist that lists the
// last three segments. One kept-alive TLS connection (server certificate verified
// against the system's trust store, server name sent), requests written by hand.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "core/shared_buffer.h"

typedef struct ssl_st SSL;

// The playlist that lists segments (durations in ms) numbered so that the newest
// carries upload_count; target is hls_splitter_time + 1.
std::string hls_upload_playlist(int upload_count, int target, const std::deque<uint32_t>& durations_ms);

class hls_publisher {
public:
    hls_publisher() = default;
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
    // A copy of the status text of the last reply ("200 OK" and the like).
    std::string status() const;

private:
    bool connected() const { return socket_ > 0 || tls_; }
    int tls_read(char* buffer, int size);
    int tls_write_all(const char* data, int length);
    void tls_shutdown();
    // Reads one reply and updates the status; false when the reply refuses.
    bool read_reply(const char* label);
    void set_status(const std::string& text);
    std::string request_header(const std::string& file, size_t length, const char* type) const;

    std::mutex lock_;
    int id_ = 0;
    int socket_ = 0;
    SSL* tls_ = nullptr;
    std::string server_;
    int port_ = 0;
    std::string page_;
    int upload_count_ = 0;
    mutable std::mutex status_mutex_;
    std::string status_;
    std::deque<orla::shared_buffer> segments_;
};
