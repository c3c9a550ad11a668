#include "outputs/hls_publisher.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/atomic_file.h"
#include "core/secret_params.h"
#include "core/settings.h"
#include "core/settings_files.h"
#include "core/text_utils.h"
#include "netutil/base64.h"

namespace {

constexpr const char* file_stem = "test";
constexpr int reply_bytes = 8192;
constexpr int write_piece_bytes = 16384;
constexpr int io_timeout_s = 10;
constexpr int stream_count = 16;
constexpr size_t listed_segments = 3;
// Numbers reserved in the numbering file at a time: one write per so many segments,
// and a restart of the unit skips at most so many numbers.
constexpr int64_t reserved_numbers = 100;

std::string numbering_path(int stream) { return std::string(base_dir()) + "hls_upload" + std::to_string(stream); }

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
SSL* tls_client(int socket, const std::string& server, std::string& why)
{
    why = "TLS failed: no TLS context";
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
    const char* what = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "handshake";
    printf("hls upload: TLS with %s failed: %s (%s)\n", server.c_str(), what, reason);
    why = std::string("TLS failed: ") + what;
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

std::string hls_upload_playlist(const hls_playlist_window& window)
{
    return window.text([](int64_t number) { return file_stem + std::to_string(number) + ".ts"; });
}

bool hls_read_upload_numbering(int stream, int64_t& next_number, int64_t& discontinuity_sequence)
{
    FILE* file = fopen(numbering_path(stream).c_str(), "r");
    if (!file)
        return false;
    long long next = -1, sequence = -1;
    const bool read = fscanf(file, "%lld %lld", &next, &sequence) == 2 && next >= 0 && sequence >= 0;
    fclose(file);
    if (!read) {
        printf("hls upload: %s is not a numbering\n", numbering_path(stream).c_str());
        return false;
    }
    next_number = next;
    discontinuity_sequence = sequence;
    return true;
}

bool hls_write_upload_numbering(int stream, int64_t next_number, int64_t discontinuity_sequence)
{
    const std::string text = std::to_string(next_number) + " " + std::to_string(discontinuity_sequence) + "\n";
    return replace_file_atomically(numbering_path(stream), text, 0644);
}

hls_publisher::hls_publisher() : state_(std::make_shared<hls_upload_state>()) {}

hls_publisher::hls_publisher(int stream, std::shared_ptr<hls_upload_state> state)
    : stream_(stream >= 0 && stream < stream_count ? stream : -1),
      state_(state ? std::move(state) : std::make_shared<hls_upload_state>())
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (state_->reserved < 0 && stream_ >= 0) {
        // The unit's first upload of the stream since it started: the numbering goes
        // on from the numbers that an earlier run reserved.
        int64_t next = 0, sequence = 0;
        if (hls_read_upload_numbering(stream_, next, sequence))
            state_->window.resume_at(next, sequence);
        state_->reserved = state_->window.next_number();
        state_->stored_timeline = state_->window.newest_timeline();
    }
    // What this publisher sends follows an earlier run's segments.
    pending_discontinuity_ = state_->window.next_number() > 0;
}

hls_publisher::~hls_publisher() { close(); }

void hls_publisher::store_numbering(int64_t number)
{
    const int64_t timeline = state_->window.newest_timeline();
    if (stream_ < 0 || (number < state_->reserved && timeline <= state_->stored_timeline))
        return;
    // A block of numbers at a time: one write per so many segments, and at each new
    // timeline, so that a restart never reuses a number or a timeline.
    const int64_t reserved = number < state_->reserved ? state_->reserved : number + reserved_numbers;
    if (!hls_write_upload_numbering(stream_, reserved, timeline)) {
        printf("hls upload: numbering not saved in %s\n", numbering_path(stream_).c_str());
        return;
    }
    state_->reserved = reserved;
    state_->stored_timeline = timeline;
}

std::string parse_hls_upload_url(const std::string& url, hls_upload_url& out)
{
    out = hls_upload_url();
    if (url.compare(0, 8, "https://") != 0) return "not an https:// URL";
    const std::string rest = url.substr(8);
    const size_t end = rest.find_first_of("/?");
    if (end == std::string::npos || rest[end] != '/') return "no path in the URL";
    out.page = rest.substr(end);
    out.server = rest.substr(0, end);
    // User information ends at the authority's last '@' (one in the password is
    // sent encoded); its user name ends at the first ':'.
    const size_t at = out.server.rfind('@');
    if (at != std::string::npos) {
        const std::string user_info = out.server.substr(0, at);
        out.server.erase(0, at + 1);
        const size_t separator = user_info.find(':');
        out.user = percent_decode(user_info.substr(0, separator));
        out.password =
            separator == std::string::npos ? std::string() : percent_decode(user_info.substr(separator + 1));
        out.has_user = true;
        if (out.user.find(':') != std::string::npos) return "a user name holding ':' cannot be sent";
    }
    const size_t colon = out.server.find(':');
    if (colon != std::string::npos) {
        const std::string port = out.server.substr(colon + 1);
        out.server.erase(colon);
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(port) < 1 || std::stoi(port) > 65535)
            return "port not 1-65535";
        out.port = std::stoi(port);
    }
    if (out.server.empty()) return "no host in the URL";
    return "";
}

int hls_publisher::connect(const std::string& url)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (connected())
        return 1;
    hls_upload_url parts;
    const std::string problem = parse_hls_upload_url(url, parts);
    if (!problem.empty()) {
        fail(problem);
        return -1;
    }
    page_ = parts.page;
    server_ = parts.server;
    port_ = parts.port;
    credentials_ = parts.has_user ? base64_encode(parts.user + ":" + parts.password) : std::string();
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
        fail("server name not resolved");
        return -2;
    }
    sockaddr_in address = *reinterpret_cast<sockaddr_in*>(resolved->ai_addr);
    freeaddrinfo(resolved);
    address.sin_port = htons(uint16_t(port_));
    timeval timeout{io_timeout_s, 0};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        puts("connect server error!");
        ::close(socket_);
        socket_ = 0;
        fail(error == ECONNREFUSED ? "connection refused" : "no answer");
        return -3;
    }
    std::string why;
    tls_ = tls_client(socket_, server_, why);
    if (!tls_) {
        puts("ssl_init error!");
        ::close(socket_);
        socket_ = 0;
        fail(why);
        return -4;
    }
    return 0;
}

std::string hls_publisher::request_header(const std::string& file, size_t length, const char* type) const
{
    // The server that the URL names, with its port unless it is the default one.
    std::string host = server_;
    if (port_ != 443)
        host += ":" + std::to_string(port_);
    const std::string authorization = credentials_.empty() ? "" : "Authorization: Basic " + credentials_ + "\r\n";
    return "PUT " + page_ + "/" + file + " HTTP/1.1\r\n" + "Host: " + host + "\r\n" + authorization +
           "Content-Length: " + std::to_string(length) + "\r\n" + "Content-Type: " + type + "\r\n" +
           "Accept: */*\r\n" + "Accept-Encoding: gzip, deflate, br\r\n" + "Connection: keep-alive\r\n" +
           "User-Agent: lumbrook/VT520/3.08\r\n\r\n";
}

bool hls_publisher::put(const std::string& file, const char* type, const uint8_t* body, size_t length,
                        const char* what)
{
    const std::string header = request_header(file, length, type);
    std::string shown = header;
    shown.replace(4, page_.size(), shown_page(page_));
    if (!credentials_.empty())
        shown.replace(shown.find(credentials_), credentials_.size(), "***");
    const bool list = std::strcmp(type, "text/plain") == 0;
    if (list)
        printf("send list:%s%.*s", shown.c_str(), int(length), reinterpret_cast<const char*>(body));
    else
        printf("send ts:%s%d\n", shown.c_str(), int(length));
    std::vector<char> combined(header.begin(), header.end());
    if (length)
        combined.insert(combined.end(), body, body + length);
    size_t position = 0;
    while (position < combined.size()) {
        int piece = int(std::min(combined.size() - position, size_t(write_piece_bytes)));
        if (tls_write_all(combined.data() + position, piece) < 0) {
            printf("send %s error, alldata=%d, pos=%d\n", list ? "list" : "ts", int(combined.size()),
                   int(position));
            fail(what);
            return false;
        }
        position += size_t(piece);
    }
    return true;
}

int hls_publisher::send_segment(const orla::shared_buffer& segment)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (socket_ == 0 || !tls_)
        return 1;
    std::lock_guard<std::mutex> state_guard(state_->mutex);
    hls_playlist_window& window = state_->window;
    const int64_t number = window.next_number();
    store_numbering(number);

    // The segment first: a playlist names only segments that the service stored.
    const std::string ts_file = file_stem + std::to_string(number) + ".ts";
    const uint32_t length = segment.buf ? segment.buf->size : 0;
    if (!put(ts_file, "application/octet-stream", segment.buf ? segment.buf->data : nullptr, length,
             "segment not sent")) {
        pending_discontinuity_ = true;
        return -1;
    }
    const reply answer = read_reply("ts response");
    if (answer != reply::accepted) {
        // Not listed; the next segment takes this one's number, after a discontinuity.
        pending_discontinuity_ = true;
        return answer == reply::refused ? -1 : 0;
    }
    const bool starts_anew = segment.aux[1] != 0 || pending_discontinuity_;
    pending_discontinuity_ = false;
    // The segments' own target when their maker set one.
    const uint32_t maker_target = segment.aux[2] ? segment.aux[2] : g_system_config.hls_splitter_time + 1;
    window.add(segment.aux[0], starts_anew, maker_target);
    window.keep_newest(listed_segments);
    // A new timeline is stored before a playlist lists it.
    store_numbering(number);

    const std::string playlist = hls_upload_playlist(window);
    if (!put(std::string(file_stem) + ".m3u8", "text/plain", reinterpret_cast<const uint8_t*>(playlist.data()),
             playlist.size(), "playlist not sent"))
        return -1;
    return read_reply("list response") == reply::refused ? -1 : 0;
}

hls_publisher::reply hls_publisher::read_reply(const char* label)
{
    std::vector<char> buffer(reply_bytes + 1, 0);
    int got = tls_read(buffer.data(), reply_bytes);
    if (got <= 0) {
        // Nothing within the socket's time-out (or the server closed): a reply that
        // comes later would be taken for the next request's.
        printf("%s: no answer\n", label);
        fail("no answer");
        return reply::refused;
    }
    std::string text(buffer.data(), size_t(got));
    printf("%s:%s\n", label, text.c_str());
    std::string status;
    if (text.compare(0, 5, "HTTP/") != 0 || !status_of(text, status) || status.size() < 3 ||
        !isdigit(static_cast<unsigned char>(status[0]))) {
        fail("not an HTTP reply");
        return reply::not_accepted;
    }
    set_status(status);
    const int code = atoi(status.c_str());
    if (code == 401 || code == 404)
        return reply::refused;
    return code >= 200 && code <= 299 ? reply::accepted : reply::not_accepted;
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
    id_ = -1;
    server_.clear();
    credentials_.clear();
    port_ = 0;
    // The numbering goes on at the next connection; the status keeps saying why
    // the last attempt failed.
}

void hls_publisher::fail(const std::string& text)
{
    printf("hls upload: %s\n", text.c_str());
    set_status(text);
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
