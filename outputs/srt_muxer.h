// An SRT output of a stream, as listener (any number of callers connect to the
// stream's srt_port and each receives the stream) or as caller (pushing the stream
// to the server of srt_publish_uri), sending the stream's MPEG-TS chunks in
// 1316-byte messages. One object serves one role, and says in a status text why a
// connection was refused or failed (wrong or missing passphrase, no answer, refused).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace boost { class thread; }

// The parts of an srt:// caller URL.
struct srt_caller_url {
    std::string host;
    std::string port;
    std::string streamid;
    std::string passphrase;
};
// Parses url as the caller open does; 0 when it names a host and a port 1-65535, -1
// when it does not, -2 when it is not an srt:// URL (or is empty).
int parse_srt_caller_url(const std::string& url, srt_caller_url& out);

class srt_muxer {
public:
    enum mode { listener = 0, caller = 1 };
    static constexpr int message_bytes = 1316;

    srt_muxer();
    ~srt_muxer();
    srt_muxer(const srt_muxer&) = delete;
    srt_muxer& operator=(const srt_muxer&) = delete;

    // Listener mode listens on port (url unused); caller mode connects to url (port
    // unused). 0 on success, -1 on failure. Called on a closed object.
    int open(int stream, mode m, const std::string& url, int port);
    // 0 sent (or no client to send to), -1 a send failed, -2 nothing is open.
    int write(const uint8_t* data, int length);
    // Closes everything the object holds; safe on a closed object.
    void close();
    // The caller state: 0 while connected, else -1.
    int state() const { return caller_state_.load(); }
    // Caller: "connected", or why the last connection failed or ended ("wrong
    // passphrase", "no passphrase", "no answer", "refused: ...", "connection lost").
    // Listener: "listening, N callers", and the last caller it refused with the
    // reason ("refused 10.0.0.9:40000: wrong passphrase"). Empty before any open.
    std::string status() const;
    // The number of callers accepted by the listener (for the status and tests).
    size_t client_count();
    // The time to live of each message sent (ms, -1 without limit, the default);
    // benchmarks set a limit to compare with it.
    static void set_message_ttl_ms(int ttl_ms);

private:
    int open_listener(int port);
    int open_caller(const std::string& url);
    int send_to(int socket, const uint8_t* data, int length);
    void accept_thread();
    // Why a socket that the listener accepted may not receive the stream (its
    // passphrase does not match the listener's); empty when it may.
    std::string refusal_of(int socket) const;
    void set_caller_status(const std::string& text);

    std::atomic<int> id_{-1};
    std::atomic<int> listener_{0};
    std::atomic<int> listener_port_{0};
    // Listener opens that found the port still held or failed to bind: the wait is
    // told once, and after a failed bind the next try comes after a pause.
    std::atomic<bool> waiting_for_port_{false};
    std::atomic<int> bind_failures_{0};
    std::atomic<int64_t> next_bind_ms_{0};
    std::shared_ptr<boost::thread> accept_thread_;
    std::atomic<bool> running_{false};
    mutable std::recursive_mutex clients_mutex_;
    std::set<int> clients_;
    std::atomic<int> caller_{0};
    std::atomic<int> caller_state_{-1};
    // Set on open (the listener's passphrase) and read by the accept thread.
    bool listener_keyed_ = false;
    mutable std::mutex status_mutex_;
    std::string caller_status_;
    std::string listener_refusal_;
};
