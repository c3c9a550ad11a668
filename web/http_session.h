// One connection of the web server: the bytes received and not yet consumed, cut
// into requests, checked against the access policy and the credentials, handed to
// the routes or served as a web UI file, and answered on the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "web/http_head.h"
#include "web/http_request.h"
#include "web/http_service.h"

class accept_service;

// Limits applied before anything is buffered: a head longer than this (from its
// request line to its empty line) is refused with 431 (414 while still in the
// request target) and the connection closed; a body longer than the body limit is refused
// with 413 and skipped unread.
const uint32_t http_max_head_length = 16 * 1024;
const uint32_t http_max_body_length = 1024 * 1024;
const uint32_t http_max_upload_length = 256u * 1024 * 1024;

class http_session {
public:
    http_session(uint64_t id, const http_service* service, accept_service* sender, int local_port);

    // The request loop for newly received bytes; local_ip is the connection's
    // local IPv4 address in host byte order.
    void on_receive(const uint8_t* data, size_t length, uint32_t local_ip);

    // True between requests and while a head is incomplete; false while a body is
    // read or skipped. A request that is complete ends the wait before it is
    // handled.
    bool waiting_for_request() const;

    // Drops the finished request; true when nothing is left in the buffer.
    bool reset();

    void send_reply(const http_reply& reply);
    void send_file(const std::string& path);

    uint64_t id;
    std::string receive_buffer;
    std::string method, path;
    http_params params;
    // The pieces of the request's parameters that were no name=value pair.
    std::vector<std::string> malformed;
    uint32_t head_length = 0, body_length = 0;
    std::string content_type, boundary, upload_id;
    std::string user, password;
    int dot_count = 0;
    int local_port;

private:
    enum class step { wait, next, stop };
    step handle_one(uint32_t local_ip);
    bool authorized(bool& stale);
    // Answers with the status and a short text body (text, or the status line).
    void refuse(const char* status_line, bool close_after, const char* text = nullptr);
    // Queues a reply (head may hold the body too) in the request's manner: the head
    // alone for HEAD, and the close right after it when the client asked for it.
    void send_bytes(const std::string& head, const std::string& body = std::string());
    // Sends bytes as the connection's last; at_once: it closes as soon as they are
    // written, else after a quiet period (a client still sending a refused body
    // would otherwise meet a reset that can cost it the reply).
    void send_last(const std::string& bytes, bool at_once = false);
    // For a reply that a handler queued itself: the close the client asked for
    // follows it.
    void close_after_queued_reply();
    // Whether the whole request (head and body) has been received: a client that
    // asked for the close and sent all of it can be closed at once after the reply.
    bool request_read_whole() const;
    step skip_body();
    // The upload's reply and progress for each arrival of its bytes; once the
    // whole body is in, the file is saved and the request dropped.
    step on_upload_data();
    bool save_upload();
    // One progress byte of the upload reply, or with finish all those still owed.
    void send_dot(bool finish);

    const http_service* service_;
    accept_service* sender_;
    // The head of the next request, read as far as its bytes have arrived.
    http_head_reader head_reader_;
    // Bytes of a refused body still to be skipped as they arrive.
    uint64_t skip_remaining_ = 0;
    // Set once the connection is being closed: further bytes are ignored.
    bool closing_ = false;
    // For the request being answered: HEAD (the reply's head alone) and the
    // client's "Connection: close" (the connection closes after the reply).
    bool head_only_ = false;
    bool close_after_reply_ = false;
};

// Removes every "../" from the path, repeating until none is left.
void remove_dot_dot_slash(std::string& path);
// Used by the output setter on URI values (see there).
bool add_leading_slash(std::string& uri);
