#include "outputs/hls_publisher.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/settings.h"
#include "outputs/loggable_url.h"

namespace {

// The ingestion service's upload host, sent whatever server the URL names.
constexpr const char* upload_host = "a.upload.youtube.com";
constexpr const char* file_stem = "test";
constexpr int reply_bytes = 8192;
constexpr int write_piece_bytes = 16384;
constexpr int io_timeout_s = 10;

// The page as it may be printed: its query carries the stream key.
std::string shown_page(const std::string& page)
{
    size_t query = page.find('?');
    return query == std::string::npos ? page : page.substr(0, query + 1) + "***";
}

bool is_ip_literal(const std::string& host)
{
    in_addr v4;
    in6_addr v6;
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// A TLS client session on socket that verifies the server's certificate against the
// system's trust store and its name (or address) against server, and sends the server
// name; null when the handshake or the verification fails.
SSL* tls_client(int socket, const std::string& server)
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context)
        return nullptr;
    SSL_CTX_set_default_verify_paths(context);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL* tls = SSL_new(context);
    // The session keeps the context alive.
    SSL_CTX_free(context);
    if (!tls)
        return nullptr;
    bool named = is_ip_literal(server)
                     ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), server.c_str()) == 1
                     : SSL_set_tlsext_host_name(tls, server.c_str()) == 1 && SSL_set1_host(tls, server.c_str()) == 1;
    if (named && SSL_set_fd(tls, socket) == 1 && SSL_connect(tls) == 1)
        return tls;
    long verify = SSL_get_verify_result(tls);
    char reason[256] = "";
    ERR_error_string_n(ERR_peek_last_error(), reason, sizeof reason);
    printf("hls upload: TLS with %s failed: %s (%s)\n", server.c_str(),
           verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "handshake", reason);
    ERR_clear_error();
    SSL_free(tls);
    return nullptr;
}

// The text between the first space and the first "\r\n" of a reply; false when the
// reply lacks either.
bool status_of(const std::string& reply, std::string& status)
{
    size_t space = reply.find(' ');
    size_t end = reply.find("\r\n");
    if (space == std::string::npos || end == std::string::npos || end <= space)
        return false;
    status = reply.substr(space + 1, end - space - 1);
    return true;
}

} // namespace

std::string hls_upload_playlist(int upload_count, int target, const std::deque<uint32_t>& durations_ms)
{
    std::string text = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(upload_count) +
                       "\n#EXT-X-TARGETDURATION:" + std::to_string(target) + "\n";
    int number = upload_count - int(durations_ms.size()) + 1;
    for (uint32_t duration : durations_ms)
        text += "#EXTINF:" + std::to_string(duration / 1000) + ",\n" + file_stem + std::to_string(number++) + ".ts\n";
    return text;
}

hls_publisher::~hls_publisher() { close(); }

int hls_publisher::connect(const std::string& url)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (connected())
        return 1;
    if (url.compare(0, 8, "https://") != 0)
        return -1;
    std::string rest = url.substr(8);
    size_t slash = rest.find('/');
    if (slash == std::string::npos)
        return -1;
    page_ = rest.substr(slash);
    server_ = rest.substr(0, slash);
    port_ = 443;
    size_t colon = server_.find(':');
    if (colon != std::string::npos) {
        port_ = atoi(server_.c_str() + colon + 1);
        server_.erase(colon);
    }
    printf("url=%s\n", loggable_url(url).c_str());
    printf("server=%s\n", server_.c_str());
    printf("port=%d\n", port_);
    printf("page=%s\n", shown_page(page_).c_str());

    // A peer that goes away must fail the write, not end the program.
    static const bool sigpipe_ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;

    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        socket_ = 0;
        puts("create socket error!");
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* resolved = nullptr;
    if (getaddrinfo(server_.c_str(), nullptr, &hints, &resolved) != 0 || !resolved) {
        printf("gethostbyname(%s) error!\n", server_.c_str());
        ::close(socket_);
        socket_ = 0;
        return -2;
    }
    sockaddr_in address = *reinterpret_cast<sockaddr_in*>(resolved->ai_addr);
    freeaddrinfo(resolved);
    address.sin_port = htons(uint16_t(port_));
    timeval timeout{io_timeout_s, 0};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        puts("connect server error!");
        ::close(socket_);
        socket_ = 0;
        return -3;
    }
    tls_ = tls_client(socket_, server_);
    if (!tls_) {
        puts("ssl_init error!");
        ::close(socket_);
        socket_ = 0;
        return -4;
    }
    return 0;
}

std::string hls_publisher::request_header(const std::string& file, size_t length, const char* type) const
{
    return "PUT " + page_ + "/" + file + " HTTP/1.1\r\n" + "Host: " + upload_host + "\r\n" +
           "Content-Length: " + std::to_string(length) + "\r\n" + "Content-Type: " + type + "\r\n" +
           "Accept: */*\r\n" + "Accept-Encoding: gzip, deflate, br\r\n" + "Connection: keep-alive\r\n" +
           "User-Agent: lumbrook/VT520/3.08\r\n\r\n";
}

int hls_publisher::send_segment(const orla::shared_buffer& segment)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (socket_ == 0 || !tls_)
        return 1;
    if (segments_.size() > 2)
        segments_.pop_front();
    segments_.push_back(segment);
    std::deque<uint32_t> durations;
    for (const auto& kept : segments_)
        durations.push_back(kept.aux[0]);
    // The segments' own target when their maker set one (it stays for the stream's life).
    const int target = segment.aux[2] ? int(segment.aux[2]) : int(g_system_config.hls_splitter_time) + 1;
    const std::string playlist = hls_upload_playlist(upload_count_, target, durations);

    const std::string list_file = std::string(file_stem) + ".m3u8";
    std::string list_header = request_header(list_file, playlist.size(), "text/plain");
    std::string request = list_header + playlist;
    if (tls_write_all(request.data(), int(request.size())) < 0) {
        puts("send list error");
        return -1;
    }
    std::string shown = list_header;
    shown.replace(4, page_.size(), shown_page(page_));
    printf("send list:%s", (shown + playlist).c_str());
    if (!read_reply("list response"))
        return -1;

    const std::string ts_file = file_stem + std::to_string(upload_count_) + ".ts";
    const uint32_t length = segment.buf ? segment.buf->size : 0;
    std::string header = request_header(ts_file, length, "application/octet-stream");
    std::vector<char> combined(header.begin(), header.end());
    if (length)
        combined.insert(combined.end(), segment.buf->data, segment.buf->data + length);
    shown = header;
    shown.replace(4, page_.size(), shown_page(page_));
    printf("send ts:%s%d\n", shown.c_str(), int(length));
    size_t position = 0;
    while (position < combined.size()) {
        int piece = int(std::min(combined.size() - position, size_t(write_piece_bytes)));
        if (tls_write_all(combined.data() + position, piece) < 0) {
            printf("send ts error, alldata=%d, pos=%d\n", int(combined.size()), int(position));
            break;
        }
        position += size_t(piece);
    }
    if (!read_reply("ts response"))
        return -1;
    const std::string now = status();
    if (now.find("200") != std::string::npos || now.find("202") != std::string::npos)
        ++upload_count_;
    return position == combined.size() ? 0 : -1;
}

bool hls_publisher::read_reply(const char* label)
{
    std::vector<char> reply(reply_bytes + 1, 0);
    int got = tls_read(reply.data(), reply_bytes);
    if (got <= 0)
        return true;
    std::string text(reply.data(), size_t(got));
    printf("%s:%s\n", label, text.c_str());
    if (text.find("HTTP") == std::string::npos)
        return true;
    std::string status;
    if (status_of(text, status))
        set_status(status);
    const std::string now = this->status();
    return now.find("401") == std::string::npos && now.find("404") == std::string::npos;
}

int hls_publisher::tls_read(char* buffer, int size)
{
    return tls_ ? SSL_read(tls_, buffer, size) : -1;
}

int hls_publisher::tls_write_all(const char* data, int length)
{
    int done = 0;
    while (done < length) {
        int wrote = tls_ ? SSL_write(tls_, data + done, length - done) : -1;
        if (wrote <= 0)
            return -1;
        done += wrote;
    }
    return 0;
}

void hls_publisher::tls_shutdown()
{
    if (!tls_)
        return;
    SSL_shutdown(tls_);
    SSL_free(tls_);
    tls_ = nullptr;
}

void hls_publisher::close()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (socket_ == 0 || !tls_)
        return;
    tls_shutdown();
    ::close(socket_);
    socket_ = 0;
    set_status(std::string());
    id_ = -1;
    server_.clear();
    port_ = 0;
    upload_count_ = 0;
    segments_.clear();
}

void hls_publisher::set_status(const std::string& text)
{
    std::lock_guard<std::mutex> guard(status_mutex_);
    status_ = text;
}

std::string hls_publisher::status() const
{
    std::lock_guard<std::mutex> guard(status_mutex_);
    return status_;
}
