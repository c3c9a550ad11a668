// The HLS upload of a stream: each finished MPEG-TS segment is sent by HTTPS PUT to
// an HLS ingestion service and, once the service has stored it (2xx), a short live
// playlist that lists the newest stored segments. One kept-alive TLS connection
// (server certificate verified against the system's trust store, server name
// sent), requests written by hand. The numbering of the segments goes on across
// reconnects, restarts of the stream and restarts of the unit, so that nothing an
// earlier run uploaded is overwritten and the service's playlist never goes back; a
// segment that starts a new stream (or follows lost ones) is listed after a
// discontinuity.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/shared_buffer.h"
#include "outputs/hls_playlist_window.h"

typedef struct ssl_st SSL;

// The playlist text of a window, segment n named "test<n>.ts".
std::string hls_upload_playlist(const hls_playlist_window& window);

// Where a stream's upload stands, kept by the stream's record of outputs from one
// upload run to the next: the listed segments and their numbering, and what the
// numbering file that carries it over a restart of the unit holds.
struct hls_upload_state {
    std::mutex mutex;
    hls_playlist_window window;
    // Numbers below this one are reserved in the file; -1 until the file was read.
    int64_t reserved = -1;
    // The timeline the file holds: the newest that a playlist may have listed.
    int64_t stored_timeline = 0;
};

// The numbering file of a stream: "/nodu/hls_upload<stream>", holding the next free
// segment number and the discontinuity sequence number of the newest segment that a
// playlist may have listed (its timeline), so that a restart of the unit begins the
// next timeline. Replaced atomically, before a playlist lists a number or a
// timeline that it does not hold yet. Reads false when there is none.
bool hls_read_upload_numbering(int stream, int64_t& next_number, int64_t& discontinuity_sequence);
bool hls_write_upload_numbering(int stream, int64_t next_number, int64_t discontinuity_sequence);

// The parts of an HLS upload URL: https://[USER[:PASS]@]HOST[:PORT]/PATH[?QUERY].
struct hls_upload_url {
    std::string server;
    int port = 443;
    std::string page;        // the path and its query, from the '/' after the host
    std::string user;        // percent-decoded; empty without user information
    std::string password;    // percent-decoded
    bool has_user = false;
};
// Splits url as connect reads it: "" when the upload can open it, else why not (not
// https://, no host, a port outside 1-65535, no path, a user name holding ':'). The
// host ends at the first '/' or '?' after "https://"; the query stays in the page.
std::string parse_hls_upload_url(const std::string& url, hls_upload_url& out);

class hls_publisher {
public:
    // A publisher of no stream (numbering kept by itself, from 0, never saved).
    hls_publisher();
    // A publisher of stream (0-15) that goes on with the numbering of state (the
    // stream's), or where the numbering file says an earlier run of the unit
    // stopped.
    hls_publisher(int stream, std::shared_ptr<hls_upload_state> state);
    ~hls_publisher();
    hls_publisher(const hls_publisher&) = delete;
    hls_publisher& operator=(const hls_publisher&) = delete;

    // The URL's user information ("https://USER:PASS@host/..."), percent-decoded,
    // is sent as Basic credentials and never printed. 0 connected now; 1 already
    // connected; -1 not an https:// URL with a path, a user name holding ':', or
    // no socket; -2 server name not resolved; -3 TCP connect failed; -4 TLS failed
    // (handshake, certificate or server name not accepted).
    int connect(const std::string& url);
    // 0 segment and playlist sent (or the segment not accepted: it is not listed and
    // the next one takes its number); 1 not connected; -1 failed (send error, an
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
    // Sends one PUT with its body; false (status set) when it was not sent whole.
    bool put(const std::string& file, const char* type, const uint8_t* body, size_t length, const char* what);
    // Makes sure that the numbering file holds number as reserved and the window's
    // newest timeline, before either is used; called with the state's lock held.
    void store_numbering(int64_t number);

    std::mutex lock_;
    int id_ = 0;
    int socket_ = 0;
    SSL* tls_ = nullptr;
    std::string server_;
    int port_ = 0;
    std::string page_;
    // Base64 of "user:password" of the URL's user information, sent as Basic
    // credentials with every request; empty without user information.
    std::string credentials_;
    int stream_ = -1;
    std::shared_ptr<hls_upload_state> state_;
    // The next segment follows lost ones, or an earlier publisher of the numbering.
    bool pending_discontinuity_ = false;
    mutable std::mutex status_mutex_;
    std::string status_;
};
