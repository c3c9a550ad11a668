#include "web/http_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "core/tcp_service.h"
#include "web/http_access.h"
#include "web/http_auth.h"
#include "web/http_origin.h"
#include "web/web_send.h"
#include "web/web_settings.h"

namespace {

// A state change asked for by a page of another site.
const char k_from_elsewhere[] = "request from another site refused";

const char k_not_found[] = "HTTP/1.1 404 Not Found\r\nAccept-Ranges: bytes\r\nContent-Length: 14\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n\r\n404 Not Found\n";

const char* content_type_of(const std::string& name)
{
    if (name.find(".htm") != std::string::npos)
        return "text/html; charset=utf-8";
    if (name.find(".css") != std::string::npos)
        return "text/css; charset=utf-8";
    if (name.find(".xml") != std::string::npos)
        return "text/xml; charset=utf-8";
    if (name.find(".js") != std::string::npos)
        return "application/x-javascript; charset=utf-8";
    if (name.find(".ini") != std::string::npos || name.find(".rar") != std::string::npos)
        return "application/octet-stream";
    return "*/*";
}

// The whole content of a regular file; false when it cannot be opened or is not
// a regular file (a directory named by a path such as "/..").
bool read_regular_file(const std::string& name, std::string& out)
{
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    out.clear();
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0)
            break;
        out.append(chunk, size_t(n));
    }
    close(fd);
    return true;
}

bool is_multipart(const std::string& content_type, const std::string& boundary)
{
    return content_type == "multipart/form-data" && !boundary.empty();
}

} // namespace

void remove_dot_dot_slash(std::string& path)
{
    for (size_t pos; (pos = path.find("../")) != std::string::npos;)
        path.erase(pos, 3);
}

bool add_leading_slash(std::string& uri)
{
    if (uri.empty())
        return false;
    if (uri[0] == '/')
        return uri.size() > 1;
    uri.insert(0, "/");
    return true;
}

http_session::http_session(uint64_t id, const http_service* service, accept_service* sender, int local_port)
    : id(id), local_port(local_port), service_(service), sender_(sender)
{
}

void http_session::send_bytes(const std::string& head, const std::string& body)
{
    // A HEAD request is answered with the head alone, whose Content-Length still
    // tells the size of the body a GET would get; head may itself hold the body.
    const bool at_once = request_read_whole();
    if (head_only_) {
        const size_t end = head.find("\r\n\r\n");
        std::string head_part = end == std::string::npos ? head : head.substr(0, end + 4);
        if (close_after_reply_)
            send_last(head_part, at_once);
        else
            web_send_parts(sender_, id, head_part);
        return;
    }
    if (close_after_reply_)
        send_last(head + body, at_once);
    else
        web_send_parts(sender_, id, head, body);
}

bool http_session::request_read_whole() const
{
    return receive_buffer.size() >= uint64_t(head_length) + body_length;
}

void http_session::close_after_queued_reply()
{
    // Nothing more to write: the close is queued behind the handler's reply.
    if (close_after_reply_)
        send_last(std::string(), request_read_whole());
}

void http_session::send_last(const std::string& bytes, bool at_once)
{
    if (at_once)
        web_send_parts_closing(sender_, id, bytes);
    else
        web_send_parts_last(sender_, id, bytes);
    closing_ = true;
    receive_buffer.clear();
}

void http_session::refuse(const char* status_line, bool close_after, const char* text)
{
    // A short text body says what went wrong, for people and for clients that
    // show it.
    const std::string body = std::string(text ? text : status_line) + "\n";
    std::string reply = std::string("HTTP/1.1 ") + status_line + "\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                        (close_after || close_after_reply_ ? "Connection: close\r\n" : "") + "\r\n";
    if (close_after) {
        send_last(head_only_ ? reply : reply + body);
    } else {
        send_bytes(reply, body);
    }
}

bool http_session::waiting_for_request() const
{
    return closing_ || (head_length == 0 && skip_remaining_ == 0 && !is_multipart(content_type, boundary));
}

bool http_session::reset()
{
    uint64_t used = uint64_t(head_length) + body_length;
    bool head_was_zero = head_length == 0;
    receive_buffer.erase(0, used < receive_buffer.size() ? size_t(used) : receive_buffer.size());
    bool empty = receive_buffer.empty() || head_was_zero;
    params.clear();
    malformed.clear();
    head_length = body_length = 0;
    dot_count = 0;
    boundary.clear();
    content_type.clear();
    upload_id.clear();
    method.clear();
    path.clear();
    head_only_ = false;
    close_after_reply_ = false;
    head_reader_ = http_head_reader();
    return empty;
}

void http_session::send_reply(const http_reply& reply)
{
    // A single byte range is honoured (206, or 416 when it starts beyond the end);
    // anything else gets the whole body.
    const std::string& body = reply.second;
    uint64_t first = 0, last = 0;
    const http_range range = get_byte_range(receive_buffer.substr(0, head_length), body.size(), first, last);
    std::string status = "200 OK", content_range;
    if (range == http_range::single) {
        status = "206 Partial Content";
        content_range = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                        std::to_string(body.size()) + "\r\n";
    } else if (range == http_range::unsatisfiable) {
        status = "416 Range Not Satisfiable";
        content_range = "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n";
    }
    const std::string part = range == http_range::single ? body.substr(size_t(first), size_t(last - first + 1))
                             : range == http_range::unsatisfiable ? std::string()
                                                                  : body;
    send_bytes("HTTP/1.1 " + status + "\r\nAccept-Ranges: bytes\r\n" + content_range +
                   "Content-Length: " + std::to_string(part.size()) + "\r\nContent-Type: " + reply.first +
                   "\r\nAccess-Control-Allow-Origin: *\r\n\r\n",
               part);
}

void http_session::send_file(const std::string& request_path)
{
    std::string name = web_root_dir() + "/web/" + request_path;
    if (web_setting_firmware_download() && (name == "/tmp//web//up.rar" || name == "/tmp//web//up.bin"))
        name = "/nodu/obj.rar";
    if (request_path.find(".m3u8") != std::string::npos) {
        if (web_setting_is_fmp4_playlist(request_path))
            name = "/tmp/fmp4/" + request_path;
    } else if (http_is_fmp4_file(request_path)) {
        name = "/tmp/fmp4/" + request_path;
    }
    std::string content;
    if (!read_regular_file(name, content)) {
        printf("not find file %s\n", http_loggable_url(name).c_str());
        send_bytes(k_not_found);
        return;
    }
    printf("send file %s\n", http_loggable_url(name).c_str());
    send_reply({content_type_of(name), content});
}

http_session::step http_session::skip_body()
{
    // Refuse the body unread: what is buffered goes now, the rest as it arrives.
    uint64_t buffered = receive_buffer.size() > head_length ? receive_buffer.size() - head_length : 0;
    if (buffered < body_length) {
        skip_remaining_ = body_length - buffered;
        receive_buffer.clear();
        head_length = body_length = 0;
        reset();
        return step::wait;
    }
    return reset() ? step::wait : step::next;
}

bool http_session::authorized(bool& stale)
{
    stale = false;
    std::string u, p;
    if (find_param(params, http_user_param, u) && find_param(params, http_pass_param, p) && check_credentials(u, p)) {
        user = u;
        password = p;
        return true;
    }
    return http_check_auth_header(receive_buffer.substr(0, head_length), method, user, password, stale);
}

http_session::step http_session::handle_one(uint32_t local_ip)
{
    if (receive_buffer.empty())
        return step::wait;
    if (is_multipart(content_type, boundary))
        return on_upload_data();
    if (head_length == 0) {
        // The head is judged by its grammar as its bytes arrive, the first byte that
        // breaks it ends the connection; empty lines before a request line (after a
        // body, between pipelined requests) are dropped (RFC 9112 2.2).
        const http_head_reader::verdict verdict = head_reader_.read(receive_buffer, http_max_head_length);
        if (const size_t empty_lines = head_reader_.take_empty_lines())
            receive_buffer.erase(0, empty_lines);
        if (verdict == http_head_reader::verdict::partial)
            return step::wait;
        // A head outside the grammar, or whose body length cannot be told safely,
        // cannot have its body skipped either: the connection ends with the refusal.
        const char* refusal = verdict == http_head_reader::verdict::whole
                                  ? http_head_refusal(receive_buffer.substr(0, head_reader_.length()))
                                  : http_head_verdict_status(verdict);
        if (refusal) {
            refuse(refusal, true);
            return step::stop;
        }
    }
    bool complete =
        http_request_complete(receive_buffer, head_length, body_length, content_type, boundary, upload_id);
    const bool upload = is_multipart(content_type, boundary);
    if (body_length > (upload ? http_max_upload_length : http_max_body_length)) {
        // A client that asked for the close gets it after the refusal (RFC 7230 6.6)
        // rather than its body skipped for a next request.
        close_after_reply_ = http_closes_after_reply(receive_buffer.substr(0, head_length));
        refuse("413 Payload Too Large", false);
        return closing_ ? step::stop : skip_body();
    }
    if (upload) {
        // An upload needs valid credentials in its head (no public path, no
        // parameter credentials), checked before any of the body is taken.
        http_params ignored;
        std::string upload_path;
        bool stale = false;
        std::string head = receive_buffer.substr(0, head_length);
        if (!http_parse_request(head, method, upload_path, ignored)) {
            refuse("400 Bad Request", false);
            return skip_body();
        }
        if (http_from_elsewhere(head)) {
            refuse("403 Forbidden", false, k_from_elsewhere);
            return skip_body();
        }
        if (!http_check_auth_header(head, method, user, password, stale)) {
            send_bytes(http_unauthorized_reply(stale));
            return skip_body();
        }
        path = upload_path;
        return on_upload_data();
    }
    if (!complete)
        return step::wait;
    // The whole request is in: however long its handler takes, the wait for a
    // head no longer runs (the next one starts afresh once it is answered).
    sender_->set_waiting_for_request(unsigned(id), false);
    // With a Content-Length the request ends there: pipelined bytes after it are
    // the next request, not more form fields.
    const std::string head = receive_buffer.substr(0, head_length);
    const std::string request = receive_buffer.substr(0, size_t(head_length) + body_length);
    close_after_reply_ = http_closes_after_reply(head);
    if (!http_parse_request(request, method, path, params, &malformed)) {
        refuse("400 Bad Request", true);
        return step::stop;
    }
    if (method != "GET" && method != "HEAD" && method != "POST") {
        refuse("501 Not Implemented", false);
        return closing_ ? step::stop : reset() ? step::wait : step::next;
    }
    head_only_ = method == "HEAD";
    remove_dot_dot_slash(path);
    bool stale = false;
    http_access_settings access = web_access_settings();
    route_owner owner = http_current_owner(path, service_->owner_of(path), web_setting_stream_uris(),
                                           web_setting_is_fmp4_playlist(path));
    if (http_changes_state(path, owner) && http_from_elsewhere(head)) {
        printf("refused %s from another site\n", http_loggable_url(path).c_str());
        refuse("403 Forbidden", false, k_from_elsewhere);
        return closing_ ? step::stop : reset() ? step::wait : step::next;
    }
    bool verified = false;
    if (http_needs_auth(path, owner, is_edge_browser(head), access)) {
        if (!authorized(stale)) {
            std::string refusal = http_unauthorized_reply(stale);
            if (close_after_reply_)
                refusal.replace(refusal.find("Connection: keep-alive"), 22, "Connection: close");
            send_bytes(refusal);
            return reset() ? step::wait : step::next;
        }
        verified = true;
    } else if (!get_authorization_header(head).empty()) {
        // Public paths take credentials too: the ONVIF services let a verified
        // request change the unit.
        verified = authorized(stale);
    }
    // Handlers see a user only when this request's credentials were verified.
    static const std::string none;
    http_reply reply;
    http_route_request routed{path, params, verified ? user : none, verified ? password : none, id, local_port,
                              local_ip};
    routed.head_only = head_only_;
    routed.malformed = malformed;
    if (service_->route(routed, reply)) {
        if (reply.first == http_error_reply)
            refuse(reply.second.c_str(), false);
        else if (reply.first == http_reply_whole)
            send_bytes(reply.second);
        else if (reply.first == http_reply_already_sent)
            close_after_queued_reply();
        else if (reply.first != http_reply_streaming)
            send_reply(reply);
    } else {
        send_file(path);
    }
    if (closing_)
        return step::stop;
    return reset() ? step::wait : step::next;
}

void http_session::on_receive(const uint8_t* data, size_t length, uint32_t local_ip)
{
    if (closing_)
        return;
    if (skip_remaining_ > 0) {
        size_t n = skip_remaining_ < length ? size_t(skip_remaining_) : length;
        skip_remaining_ -= n;
        data += n;
        length -= n;
    }
    receive_buffer.append(reinterpret_cast<const char*>(data), length);
    // A request that made the server stop taking requests (a reboot) is the last
    // one handled, even with more behind it in the buffer.
    while (!closing_ && handle_one(local_ip) == step::next && (!sender_ || sender_->taking_requests())) {
    }
}
