// Generated pipelines of requests against the in-process web server over real
// loopback sockets: random line ends (bare CR, bare LF, folded lines), Content-Length
// and Transfer-Encoding forms, oversized heads, and bodies that hold the text of a
// request to a marker route. A reference reader written from RFC 7230's framing
// rules says which replies each stream must get, in which order, and where the
// connection must close; the marker route counts how often it really ran.
// HTTP_FRAMING_SEED=N repeats a run, HTTP_FRAMING_COUNT=N sets the number of streams.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "tests/web/web_test_support.h"
#include "web/http_session.h"
#include "web/web_manager.h"

namespace {

std::atomic<int> g_marker_runs{0};

// The request every stream ends with, so that a stream the server reads through
// ends with a reply that tells where its reading stopped.
const char k_last_request[] = "GET /plain?last=1 HTTP/1.1\r\nHost: unit\r\n\r\n";

// ---- The reference reader -------------------------------------------------------

// One reply the server owes: its status and, for a 200, which route answered.
struct owed_reply {
    int status;
    std::string route;
    bool operator==(const owed_reply& o) const { return status == o.status && route == o.route; }
};

struct expectation {
    std::vector<owed_reply> replies;
    bool closes = false;    // the connection closes after the last reply
    bool undecided = false; // a request begins with an empty line (RFC 7230 3.5 lets a
                            // server ignore it or not): the stream judges nothing
    int marker_runs = 0;
};

bool is_tchar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
}

std::string_view trim_ows(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The comma-separated elements of a list header, OWS taken off, lower case.
std::vector<std::string> list_elements(std::string_view value)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= value.size()) {
        size_t comma = value.find(',', at);
        if (comma == std::string_view::npos)
            comma = value.size();
        out.push_back(lower(trim_ows(value.substr(at, comma - at))));
        at = comma + 1;
    }
    return out;
}

// What a server that follows RFC 7230 owes for the bytes of one connection. The
// rules, in the order a message is read:
// - 3.5, 3.2.4: the head's lines end with CR LF; a bare CR or LF, or a line after the
//   request line that begins with a blank (obs-fold, or a blank before the first
//   header), makes it invalid: 400 and the connection closes, since another peer could
//   read its lines otherwise. So does a blank between a field name and its colon.
// - The server reads at most http_max_head_length of a head: a longer one gets 431 and
//   the close.
// - 3.3.3: a Transfer-Encoding beside a Content-Length, or one whose last coding is not
//   chunked: 400 and the close; chunked last: the server implements no transfer coding,
//   501 (3.3.1) and the close. Content-Length values that are not all digits or that
//   differ: 400 and the close; equal duplicates are one length (3.3.2 lets a server
//   take them so), a list in one field is refused as invalid (3.3.2 allows either).
// - A body longer than http_max_body_length gets 413 before it arrives and is skipped.
// - The reply comes once the whole message is in; an invalid request line (3.1.1; the
//   method a token, one SP each side of the target, "HTTP/1.x") gets 400, an HTTP/1.1
//   request without a Host 400 (5.4; this server takes two of them, and a field line
//   without a colon, as they come), a method that is not GET, HEAD or POST 501; the
//   body that the head framed soundly is skipped and the next request follows.
// - 6.1, 6.3: "Connection: close", or HTTP/1.0 without "keep-alive", closes after the
//   reply.
expectation expect_replies(const std::string& bytes)
{
    expectation e;
    const size_t readable_head = http_max_head_length + 4;
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.compare(at, 2, "\r\n") == 0) {
            e.undecided = true;
            return e;
        }
        // The head's lines, as far as they end with CR LF, up to the empty one.
        std::vector<std::string_view> lines;
        const size_t window_end = std::min(bytes.size(), at + readable_head);
        size_t head_end = std::string::npos;
        bool broken = false;
        for (size_t i = at; i < window_end;) {
            // A folded line is known as soon as it starts.
            if (!lines.empty() && (bytes[i] == ' ' || bytes[i] == '\t')) {
                broken = true;
                break;
            }
            size_t j = i;
            while (j < window_end && bytes[j] != '\r' && bytes[j] != '\n')
                ++j;
            if (j == window_end || (bytes[j] == '\r' && j + 1 == window_end))
                break; // the line has not ended yet
            if (bytes[j] == '\n' || bytes[j + 1] != '\n') {
                broken = true;
                break;
            }
            const std::string_view line(bytes.data() + i, j - i);
            i = j + 2;
            if (line.empty()) {
                head_end = i;
                break;
            }
            lines.push_back(line);
        }
        if (broken) {
            e.replies.push_back({400, ""});
            e.closes = true;
            return e;
        }
        if (head_end == std::string::npos) {
            if (bytes.size() - at > http_max_head_length) {
                e.replies.push_back({431, ""});
                e.closes = true;
            }
            return e; // a head still to come
        }
        // The header fields.
        std::vector<std::string> lengths, codings;
        bool blank_before_colon = false, close = false, keep_alive = false;
        int hosts = 0;
        for (size_t n = 1; n < lines.size(); ++n) {
            const size_t colon = lines[n].find(':');
            if (colon == std::string_view::npos)
                continue;
            const std::string_view name = lines[n].substr(0, colon);
            const std::string_view value = trim_ows(lines[n].substr(colon + 1));
            if (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                blank_before_colon = true;
            const std::string key = lower(name);
            if (key == "content-length")
                lengths.emplace_back(value);
            else if (key == "transfer-encoding")
                codings.emplace_back(value);
            else if (key == "host")
                ++hosts;
            else if (key == "connection")
                for (const std::string& token : list_elements(value)) {
                    close = close || token == "close";
                    keep_alive = keep_alive || token == "keep-alive";
                }
        }
        const auto refuse_and_close = [&e](int status) {
            e.replies.push_back({status, ""});
            e.closes = true;
            return e;
        };
        if (blank_before_colon)
            return refuse_and_close(400);
        if (!codings.empty()) {
            const std::vector<std::string> last = list_elements(codings.back());
            return refuse_and_close(lengths.empty() && last.back() == "chunked" ? 501 : 400);
        }
        uint64_t length = 0;
        for (const std::string& value : lengths) {
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value != lengths[0])
                return refuse_and_close(400);
        }
        if (!lengths.empty())
            for (char c : lengths[0])
                length = std::min<uint64_t>(length * 10 + uint64_t(c - '0'), uint64_t(1) << 40);
        // The request line: METHOD SP target SP version.
        std::vector<std::string_view> parts;
        for (size_t i = 0, sp; i <= lines[0].size(); i = sp + 1) {
            sp = std::min(lines[0].find(' ', i), lines[0].size());
            parts.push_back(lines[0].substr(i, sp - i));
        }
        // The version is the line's last word, whether or not the line is valid.
        const std::string_view version = parts.back();
        close = close || (version == "HTTP/1.0" && !keep_alive);
        const auto answer = [&](int status, const std::string& route) {
            e.replies.push_back({status, route});
            if (close)
                e.closes = true;
            return !close;
        };
        if (length > http_max_body_length) {
            // Refused before the body arrives; the body (longer than anything sent
            // here) is skipped.
            answer(413, "");
            return e;
        }
        if (bytes.size() - head_end < length)
            return e; // the body is still to come
        at = head_end + size_t(length);
        const bool valid_line = parts.size() == 3 && !parts[0].empty() &&
                                std::all_of(parts[0].begin(), parts[0].end(), is_tchar) && !parts[1].empty() &&
                                parts[1][0] == '/' && (version == "HTTP/1.1" || version == "HTTP/1.0");
        bool open;
        if (!valid_line || (version == "HTTP/1.1" && hosts == 0)) {
            open = answer(400, "");
        } else if (parts[0] != "GET" && parts[0] != "POST") {
            open = answer(501, "");
        } else {
            const std::string_view path = parts[1].substr(0, parts[1].find('?'));
            if (path == "/marker")
                ++e.marker_runs;
            open = answer(200, std::string(path.substr(1)));
        }
        if (!open)
            return e;
    }
    return e;
}

// ---- The generator --------------------------------------------------------------

class stream_maker {
public:
    explicit stream_maker(uint32_t seed) : rng_(seed) {}

    // One to three requests, then the last request.
    std::string next()
    {
        std::string stream;
        for (int n = pick(1, 3); n > 0; --n)
            stream += request();
        return stream + k_last_request;
    }

    // Where a stream is cut for sending (none: sent whole), and the pause after
    // each piece but the last.
    struct sending {
        std::vector<size_t> cuts;
        std::vector<int> pauses_us;
    };
    sending plan(size_t size)
    {
        sending s;
        if (size < 2 || chance(50))
            return s;
        for (int n = pick(1, 6); n > 0; --n)
            s.cuts.push_back(size_t(pick(1, int(size) - 1)));
        std::sort(s.cuts.begin(), s.cuts.end());
        s.cuts.erase(std::unique(s.cuts.begin(), s.cuts.end()), s.cuts.end());
        for (size_t n = 0; n < s.cuts.size(); ++n)
            s.pauses_us.push_back(chance(70) ? 0 : pick(50, 1500));
        return s;
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    bool chance(int percent) { return pick(1, 100) <= percent; }
    template <size_t N>
    const char* one_of(const char* const (&choices)[N])
    {
        return choices[pick(0, int(N) - 1)];
    }

    std::string line_end()
    {
        if (chance(97))
            return "\r\n";
        static const char* const odd[] = {"\n", "\r", "\r\n ", "\r\n\t"};
        return one_of(odd);
    }

    std::string request_line()
    {
        if (chance(88)) {
            const char* method = chance(50) ? "GET" : "POST";
            const std::string target = chance(15) ? "/marker?top=1" : "/plain?n=" + std::to_string(pick(0, 99));
            return std::string(method) + " " + target + (chance(10) ? " HTTP/1.0" : " HTTP/1.1");
        }
        static const char* const bad[] = {
            "GET  /plain HTTP/1.1", "GET /plain",          "GET /plain http/1.1", "GET /pl ain HTTP/1.1",
            "PUT /plain HTTP/1.1",  "get /plain HTTP/1.1", "G@T /plain HTTP/1.1", "GET /plain HTTP/1.1 ",
            "GET\t/plain HTTP/1.1", "/plain HTTP/1.1",
        };
        return one_of(bad);
    }

    // A form, or a request to the marker route after a short form.
    std::string body(size_t& inner_at)
    {
        inner_at = std::string::npos;
        if (chance(40))
            return "a=" + std::to_string(pick(0, 999)) + "&b=2";
        std::string prefix = chance(50) ? "" : "x=" + std::to_string(pick(0, 9)) + "&";
        inner_at = prefix.size();
        return prefix + (chance(70) ? "GET /marker?from=body HTTP/1.1\r\nHost: unit\r\n\r\n"
                                    : "POST /marker?from=body HTTP/1.1\r\nHost: unit\r\nContent-Length: 0\r\n\r\n");
    }

    std::string length_field(const std::string& text, size_t inner_at)
    {
        const std::string name = chance(20) ? "content-length" : "Content-Length";
        const std::string right = std::to_string(text.size());
        switch (pick(0, 12)) {
        case 0:
        case 1:
            return ""; // a body without a length: none, for the server
        case 2:
        case 3:
        case 4: {
            // Short: the rest is read as what follows, right up to the request in it.
            size_t length = inner_at != std::string::npos && chance(50) ? inner_at : size_t(pick(0, int(text.size())));
            return name + ": " + std::to_string(length);
        }
        case 5: return name + ": " + std::to_string(text.size() + size_t(pick(1, 60)));
        case 6: return name + ": " + right + "\r\n" + name + ": " + right;
        case 7: return name + ": " + right + "\r\nContent-Length: " + std::to_string(text.size() + 1);
        case 8: {
            static const char* const odd[] = {"abc", "5x", "0x10", "", " ", "5, 5", "+5", "1 2", "-1"};
            return name + ": " + one_of(odd);
        }
        case 9: {
            static const char* const large[] = {"99999999999999999999", "1048577", "4294967296", "2000000"};
            return name + ": " + one_of(large);
        }
        case 10: return name + ": 00" + right;
        case 11: return name + (chance(50) ? " : " : "\t: ") + right;
        default: return name + ":" + right + " ";
        }
    }

    std::string request()
    {
        std::vector<std::string> fields = {"Host: unit"};
        size_t inner_at = std::string::npos;
        std::string text = chance(25) ? std::string() : body(inner_at);
        std::string length = length_field(text, inner_at);
        if (!length.empty())
            fields.push_back(length);
        if (chance(6)) {
            static const char* const codings[] = {"chunked", "gzip", "gzip, chunked", "chunked, gzip", "identity",
                                                  "CHUNKED"};
            fields.push_back(std::string(chance(85) ? "Transfer-Encoding: " : "Transfer-Encoding : ") +
                             one_of(codings));
        }
        if (chance(5))
            fields.push_back(chance(50) ? "Connection: close" : "Connection: keep-alive, Close");
        else if (chance(5))
            fields.push_back("Connection: keep-alive");
        for (int n = pick(0, 2); n > 0; --n)
            fields.push_back("X-Pad-" + std::to_string(n) + (chance(2) ? " : v " : ": v ") + std::to_string(pick(0, 9)));
        if (chance(2))
            fields.push_back("X-Big: " + std::string(size_t(pick(17000, 20000)), 'a'));
        std::shuffle(fields.begin(), fields.end(), rng_);
        std::string out = request_line() + line_end();
        for (const std::string& f : fields)
            out += f + line_end();
        return out + (chance(98) ? "\r\n" : "\n") + text;
    }

    std::mt19937 rng_;
};

// ---- The client -----------------------------------------------------------------

struct reply {
    int status = 0;
    std::string body;
};

// Takes one reply off the front of bytes: 1 taken, 0 not whole yet, -1 malformed
// (said in error). Every reply has an HTTP/1.1 status line and a Content-Length.
int take_reply(std::string& bytes, reply& r, std::string& error)
{
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (bytes.size() >= 12 && bytes.compare(0, 9, "HTTP/1.1 ") != 0) {
            error = "not an HTTP/1.1 status line";
            return -1;
        }
        return 0;
    }
    const std::string head = bytes.substr(0, end + 2);
    const size_t line_end = head.find("\r\n");
    if (head.compare(0, 9, "HTTP/1.1 ") != 0 || line_end < 14 || head[12] != ' ' ||
        head.find_first_not_of("0123456789", 9) != 12 || head.find_first_of("\r\n") != line_end) {
        error = "malformed status line";
        return -1;
    }
    r.status = std::stoi(head.substr(9, 3));
    size_t length = std::string::npos;
    for (size_t at = line_end + 2; at < head.size();) {
        const size_t next = head.find("\r\n", at);
        const std::string field = head.substr(at, next - at);
        if (field.find(':') == std::string::npos) {
            error = "header line without a colon";
            return -1;
        }
        if (lower(field.substr(0, field.find(':'))) == "content-length") {
            if (length != std::string::npos) {
                error = "two Content-Length fields";
                return -1;
            }
            length = size_t(std::stoul(std::string(trim_ows(std::string_view(field).substr(field.find(':') + 1)))));
        }
        at = next + 2;
    }
    if (length == std::string::npos) {
        error = "reply without Content-Length";
        return -1;
    }
    if (bytes.size() < end + 4 + length)
        return 0;
    r.body = bytes.substr(end + 4, length);
    bytes.erase(0, end + 4 + length);
    return 1;
}

struct received {
    std::vector<reply> replies;
    bool closed = false;
    std::string rest; // bytes after the last whole reply
    std::string error;
};

// Reads replies until wanted are in (or, with until_close, until the server closes);
// then, for an open connection, takes what else is there already.
received read_replies(int fd, size_t wanted, bool until_close)
{
    received got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto take_all = [&got] {
        reply r;
        int taken;
        while ((taken = take_reply(got.rest, r, got.error)) == 1)
            got.replies.push_back(r);
        return taken >= 0;
    };
    char buf[65536];
    for (;;) {
        if (!take_all())
            return got;
        if (!until_close && got.replies.size() >= wanted)
            break;
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now())
                                 .count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            got.error = "no more bytes within 20 s";
            return got;
        }
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            got.closed = true;
            take_all();
            return got;
        }
        got.rest.append(buf, size_t(n));
    }
    // Anything already there after the owed replies of an open connection (a stream
    // read through ends with the last request, whose reply is the last owed).
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            got.closed = true;
        else
            got.rest.append(buf, size_t(n));
    }
    return got;
}

void send_in_pieces(int fd, const std::string& bytes, const stream_maker::sending& plan)
{
    size_t from = 0;
    for (size_t i = 0; i <= plan.cuts.size(); ++i) {
        const size_t to = i < plan.cuts.size() ? plan.cuts[i] : bytes.size();
        // A refused connection may be gone before the rest is sent.
        if (!send_all(fd, bytes.substr(from, to - from)))
            return;
        from = to;
        if (i < plan.cuts.size() && plan.pauses_us[i] > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(plan.pauses_us[i]));
    }
}

// The stream with its line ends and long runs shown.
std::string shown(const std::string& bytes)
{
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        size_t run = 1;
        while (i + run < bytes.size() && bytes[i + run] == bytes[i])
            ++run;
        if (run > 20) {
            out += std::string(1, bytes[i]) + "{x" + std::to_string(run) + "}";
            i += run - 1;
            continue;
        }
        const char c = bytes[i];
        out += c == '\r' ? "\\r" : c == '\n' ? "\\n\n" : c == '\t' ? "\\t" : std::string(1, c);
    }
    return out;
}

std::string shown(const std::vector<owed_reply>& replies)
{
    std::string out;
    for (const owed_reply& r : replies)
        out += std::to_string(r.status) + (r.route.empty() ? "" : " " + r.route) + "; ";
    return out;
}

class http_framing : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        web_test_server::start();
        ::web_server()->routes().add_route("/plain", [](const http_route_request&, http_reply& reply) {
            reply = {"text/plain", "plain"};
            return true;
        });
        ::web_server()->routes().add_route("/marker", [](const http_route_request&, http_reply& reply) {
            g_marker_runs.fetch_add(1);
            reply = {"text/plain", "marker"};
            return true;
        });
    }
    void SetUp() override { g_system_config.http_no_auth = 1; }
    void TearDown() override { g_system_config.http_no_auth = 0; }
};

TEST_F(http_framing, generated_pipelines_are_answered_as_the_framing_rules_say)
{
    const char* given_seed = getenv("HTTP_FRAMING_SEED");
    const uint32_t seed = given_seed ? uint32_t(strtoul(given_seed, nullptr, 10)) : std::random_device{}();
    const char* given_count = getenv("HTTP_FRAMING_COUNT");
    const int count = given_count ? atoi(given_count) : 3000;
    std::cout << "seed " << seed << " (HTTP_FRAMING_SEED=" << seed << " repeats this run)" << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed) + " (HTTP_FRAMING_SEED=" + std::to_string(seed) + ")");

    stream_maker maker(seed);
    int judged = 0, closed = 0, undecided = 0, owed_markers = 0;
    for (int n = 0; n < count; ++n) {
        const std::string stream = maker.next();
        const stream_maker::sending sending = maker.plan(stream.size());
        const expectation owed = expect_replies(stream);
        if (owed.undecided) {
            ++undecided;
            continue;
        }
        ++judged;
        closed += owed.closes;
        owed_markers += owed.marker_runs;
        const int markers_before = g_marker_runs.load();

        const int fd = connect_loopback(web_test_server::port);
        ASSERT_GE(fd, 0);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        send_in_pieces(fd, stream, sending);
        const received got = read_replies(fd, owed.replies.size(), owed.closes);
        close(fd);

        std::vector<owed_reply> seen;
        for (const reply& r : got.replies)
            seen.push_back({r.status, r.status == 200 ? r.body : ""});
        const bool agrees = got.error.empty() && seen == owed.replies && got.closed == owed.closes &&
                            got.rest.empty() && g_marker_runs.load() - markers_before == owed.marker_runs;
        if (!agrees) {
            ADD_FAILURE() << "stream " << n << " of seed " << seed << " (" << sending.cuts.size() << " cuts)\n"
                          << shown(stream) << "\nowed:     " << shown(owed.replies)
                          << (owed.closes ? "then the close" : "connection open") << "\nreceived: " << shown(seen)
                          << (got.closed ? "then the close" : "connection open")
                          << (got.error.empty() ? "" : "\nerror: " + got.error)
                          << (got.rest.empty() ? "" : "\nafter the replies: " + shown(got.rest))
                          << "\nmarker runs owed " << owed.marker_runs << ", seen "
                          << g_marker_runs.load() - markers_before;
            return;
        }
        // The server still answers a plain request on a new connection (checked now
        // and then: the next stream's own last request shows it too).
        if (n % 10 == 9 || n == count - 1) {
            const std::string after = http_exchange(web_test_server::port, "GET /plain HTTP/1.1\r\nHost: unit\r\n\r\n");
            ASSERT_EQ(after.substr(0, 15), "HTTP/1.1 200 OK") << "after stream " << n << " of seed " << seed;
        }
    }
    // A body run late as a request would show here.
    EXPECT_EQ(g_marker_runs.load(), owed_markers);
    std::cout << judged << " streams judged (" << closed << " ending with the close, " << owed_markers
              << " marker runs owed), " << undecided << " left out (a request after an empty line)" << std::endl;
    EXPECT_GT(judged, count / 2);
}

} // namespace
