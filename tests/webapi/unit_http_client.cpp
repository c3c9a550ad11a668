#include "tests/webapi/unit_http_client.h"

#include "core/text_utils.h"
#include "web/md5.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

const char* const realm = "qarn";

// A header's value in the head (name compared without regard to case); empty when absent.
std::string header_value(const std::string& head, const std::string& name)
{
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (head.size() - at > name.size() && strncasecmp(head.c_str() + at, name.c_str(), name.size()) == 0 &&
            head[at + name.size()] == ':') {
            size_t start = at + name.size() + 1;
            while (start < head.size() && head[start] == ' ') ++start;
            return head.substr(start, head.find("\r\n", start) - start);
        }
    }
    return "";
}

std::string quoted_field(const std::string& header, const std::string& name)
{
    const std::string needle = name + "=\"";
    const size_t at = header.find(needle);
    if (at == std::string::npos) return "";
    const size_t start = at + needle.size();
    return header.substr(start, header.find('"', start) - start);
}

} // namespace

unit_http_client::unit_http_client(int port, std::string user, std::string password)
    : port_(port), user_(std::move(user)), password_(std::move(password))
{
}

unit_http_client::~unit_http_client() { close_connection(); }

void unit_http_client::close_connection()
{
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    buffer_.clear();
}

std::string unit_http_client::credential_pairs() const
{
    return "user=" + url_encode(user_) + "&pass=" + url_encode(password_);
}

unit_http_client::reply unit_http_client::get(const std::string& path, const std::string& query, credentials how)
{
    std::string pairs = query;
    if (how == credentials::params) pairs = credential_pairs() + (query.empty() ? "" : "&" + query);
    return send("GET", pairs.empty() ? path : path + "?" + pairs, "", how);
}

unit_http_client::reply unit_http_client::post(const std::string& path, const std::string& body, credentials how)
{
    std::string pairs = body;
    if (how == credentials::params) pairs = credential_pairs() + (body.empty() ? "" : "&" + body);
    return send("POST", path, pairs, how);
}

std::string unit_http_client::authorization(const std::string& method, const std::string& target)
{
    char nc[9];
    snprintf(nc, sizeof nc, "%08x", ++nonce_count_);
    const std::string cnonce = "0a4f113b";
    const std::string ha1 = md5_hex(user_ + ":" + realm + ":" + password_);
    const std::string ha2 = md5_hex(method + ":" + target);
    const std::string response = md5_hex(ha1 + ":" + nonce_ + ":" + nc + ":" + cnonce + ":auth:" + ha2);
    return "Authorization: Digest username=\"" + user_ + "\", realm=\"" + realm + "\", nonce=\"" + nonce_ +
           "\", uri=\"" + target + "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\", response=\"" + response +
           "\"\r\n";
}

unit_http_client::reply unit_http_client::send(const std::string& method, const std::string& target,
                                               const std::string& body, credentials how)
{
    reply out;
    // A first Digest request, and one whose nonce the server no longer takes, is
    // answered with a challenge: taken, and the request sent again once with it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (how == credentials::digest && !nonce_.empty()) request += authorization(method, target);
        if (method == "POST")
            request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n";
        request += "\r\n" + body;
        if (!exchange(request, out)) return out;
        if (out.status != 401 || how != credentials::digest) return out;
        const std::string challenge = header_value(out.head, "WWW-Authenticate");
        const std::string fresh = quoted_field(challenge, "nonce");
        const bool retry = nonce_.empty() || challenge.find("stale=true") != std::string::npos;
        if (fresh.empty() || !retry) return out;
        nonce_ = fresh;
        nonce_count_ = 0;
    }
    return out;
}

bool unit_http_client::exchange(const std::string& request, reply& out)
{
    // A kept connection that the server closed while idle is noticed before the
    // request goes out, and a new one is opened. One that it closes while the
    // request goes out (RFC 7230 6.3.1) ends without a byte of a reply: the unit
    // takes no request after it decided to close a connection, and answers every
    // request it took before closing, so the request is sent again once on a new
    // connection. A connection of its own that ends without a reply is reported:
    // the unit took the request and lost its answer, or never read it.
    if (fd_ >= 0) {
        pollfd p{fd_, POLLIN, 0};
        char byte;
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR) || recv(fd_, &byte, 1, MSG_PEEK) <= 0))
            close_connection();
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        out = reply{};
        failure_.clear();
        const bool reused = fd_ >= 0;
        if (fd_ < 0) {
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(uint16_t(port_));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                close_connection();
                continue;
            }
            int one = 1;
            setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // A setter that rebuilds the pipeline may take long on a busy machine.
            timeval limit{120, 0};
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        }
        size_t sent = 0;
        while (sent < request.size()) {
            const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += size_t(n);
        }
        if (sent == request.size() && read_reply(out)) {
            const std::string connection = header_value(out.head, "Connection");
            if (strcasecmp(connection.c_str(), "close") == 0) close_connection();
            return true;
        }
        const bool nothing_came = buffer_.empty() && failure_ != "no reply within 120 s";
        // What was lost, for the test's report: the head says it where no reply came.
        out.head = sent < request.size() ? "(the request could not be sent)"
                                         : "(no reply: " + failure_ + "; " + std::to_string(buffer_.size()) +
                                               " bytes of a reply came)";
        close_connection();
        if (!reused || !nothing_came) return false;
    }
    return false;
}

bool unit_http_client::read_reply(reply& out)
{
    char chunk[16384];
    auto fill = [&] {
        const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n == 0) failure_ = "the unit closed the connection";
        if (n < 0) failure_ = errno == EAGAIN || errno == EWOULDBLOCK ? "no reply within 120 s" : strerror(errno);
        if (n <= 0) return false;
        buffer_.append(chunk, size_t(n));
        return true;
    };
    size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return false;
    out.head = buffer_.substr(0, head_end);
    out.status = atoi(out.head.c_str() + out.head.find(' ') + 1);
    const std::string length = header_value(out.head, "Content-Length");
    const size_t body_length = length.empty() ? 0 : size_t(strtoull(length.c_str(), nullptr, 10));
    const size_t total = head_end + 4 + body_length;
    while (buffer_.size() < total)
        if (!fill()) return false;
    out.body = buffer_.substr(head_end + 4, body_length);
    buffer_.erase(0, total);
    return true;
}
