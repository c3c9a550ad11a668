// Requests against the in-process web server over real loopback sockets: every byte
// value at every place of a head, and generated pipelines (line ends, field names
// that are no token, Content-Length and Transfer-Encoding forms, empty lines before
// requests, oversized heads, bodies that hold the text of a request to a marker
// route). A reference reader written from RFC 9112's grammar and framing rules says
// which replies each stream must get, in which order, and where the connection must
// close; the marker route counts how often it really ran. Then hostile heads (cut
// at every byte, 1 MB of field lines, a 100 KB request line): a clear status or the
// close, and no descriptor or thread left behind.
// HTTP_FRAMING_SEED=N repeats a run, HTTP_FRAMING_COUNT=N sets the number of streams
// (else the CI length, or ENCODERD_TEST_LENGTH=full).
#include <gtest/gtest.h>

#include <dirent.h>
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
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "tests/support/test_length.h"
#include "tests/web/web_test_support.h"
#include "web/http_session.h"
#include "web/web_manager.h"

namespace {

std::atomic<int> g_marker_runs{0};
// The marker runs of the requests whose target carries "probe=N", by N, for streams
// sent side by side.
std::mutex g_probe_runs_lock;
std::map<std::string, int> g_probe_runs;

int probe_runs(const std::string& probe)
{
    std::lock_guard<std::mutex> lock(g_probe_runs_lock);
    const auto found = g_probe_runs.find(probe);
    return found == g_probe_runs.end() ? 0 : found->second;
}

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
    bool closes = false; // the connection closes after the last reply
    int marker_runs = 0;
};

bool is_tchar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos);
}
bool is_vchar(unsigned char c) { return c > 0x20 && c < 0x7f; }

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

// RFC 9112 3: request-line = method SP request-target SP HTTP-version, with method
// a token, the target visible characters, HTTP-version "HTTP/" DIGIT "." DIGIT.
// whole: the line has ended; else only a start that can still become one is asked.
// Where a line still arriving stands within its target, in_target says.
bool request_line_fits(std::string_view line, bool whole, bool* in_target = nullptr)
{
    const size_t sp1 = line.find(' ');
    const std::string_view method = line.substr(0, sp1);
    if (!std::all_of(method.begin(), method.end(), [](char c) { return is_tchar(c); }))
        return false;
    if (sp1 == std::string_view::npos)
        return !whole;
    const size_t sp2 = line.find(' ', sp1 + 1);
    const std::string_view target = line.substr(sp1 + 1, sp2 == std::string_view::npos ? sp2 : sp2 - sp1 - 1);
    if (method.empty() || !std::all_of(target.begin(), target.end(), [](char c) { return is_vchar(c); }))
        return false;
    if (sp2 == std::string_view::npos) {
        if (in_target)
            *in_target = true;
        return !whole;
    }
    if (target.empty())
        return false;
    const std::string_view version = line.substr(sp2 + 1);
    static const std::string_view shape = "HTTP/9.9";
    if (version.size() > shape.size() || (whole && version.size() != shape.size()))
        return false;
    for (size_t i = 0; i < version.size(); ++i)
        if (shape[i] == '9' ? !(version[i] >= '0' && version[i] <= '9') : version[i] != shape[i])
            return false;
    return true;
}

// RFC 9112 5: field-line = field-name ":" OWS field-value OWS, field-name a token, the
// value of VCHAR, obs-text, SP and HTAB; the same whole/start reading.
bool field_line_fits(std::string_view line, bool whole)
{
    const size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(c); }))
        return false;
    if (colon == std::string_view::npos)
        return !whole;
    if (name.empty())
        return false;
    for (char c : line.substr(colon + 1))
        if (!is_vchar(c) && (unsigned char)c < 0x80 && c != ' ' && c != '\t')
            return false;
    return true;
}

// What a server that follows RFC 9112 owes for the bytes of one connection. The
// rules, in the order a message is read (where several faults meet, the first
// named here answers):
// - 2.2: empty lines (CR LF) before a request line are ignored.
// - 2.2, 3, 5: the head is the request line, field lines and an empty line, each
//   ending with CR LF, by the grammar above; the first byte outside it (a bare CR or
//   LF, a folded line, a field name that is no token, a control byte in a value)
//   makes it invalid: 400 and the connection closes, since another peer could read
//   the message otherwise.
// - The server reads at most http_max_head_length bytes of a head from its request
//   line on: a longer one gets 431 and the close (414 while in the target).
// - 2.3: an HTTP version other than 1.x: 505 and the close.
// - 3.2: two Host fields, or none in an HTTP/1.1 request: 400 and the close; so does
//   a target that is no path (origin-form).
// - 6.1, 6.3: a Transfer-Encoding beside a Content-Length, or one whose last coding
//   is not chunked: 400 and the close; chunked last: the server implements no
//   transfer coding, 501 and the close. Content-Length values that are not all
//   digits or that differ: 400 and the close; equal duplicates are one length (8.6
//   lets a server take them so), a list in one field is refused as invalid.
// - A body longer than http_max_body_length gets 413 before it arrives and is skipped.
// - The reply comes once the whole message is in; a method that is not GET, HEAD or
//   POST gets 501; the body that the head framed soundly is skipped and the next
//   request follows.
// - 9.3, 9.6: "Connection: close", or HTTP/1.0 without "keep-alive", closes after
//   the reply.
expectation expect_replies(const std::string& bytes)
{
    expectation e;
    const auto refuse_and_close = [&e](int status) {
        e.replies.push_back({status, ""});
        e.closes = true;
        return e;
    };
    size_t at = 0;
    while (at < bytes.size()) {
        while (bytes.compare(at, 2, "\r\n") == 0)
            at += 2;
        if (at == bytes.size() || bytes.compare(at, std::string::npos, "\r") == 0)
            return e; // nothing more, or an empty line still arriving
        // The head's lines, as far as they end with CR LF, up to the empty one.
        std::vector<std::string_view> lines;
        const size_t window_end = std::min(bytes.size(), at + http_max_head_length);
        size_t head_end = std::string::npos;
        bool in_target = false;
        for (size_t i = at; i < window_end;) {
            size_t j = i;
            while (j < window_end && bytes[j] != '\r' && bytes[j] != '\n')
                ++j;
            const std::string_view line(bytes.data() + i, j - i);
            const bool ended = j < window_end && bytes[j] == '\r' && j + 1 < window_end && bytes[j + 1] == '\n';
            const bool fits = lines.empty()   ? request_line_fits(line, ended, &in_target)
                              : line.empty() ? true // the empty line, or its CR
                                             : field_line_fits(line, ended);
            if (!fits || (j < window_end && !ended && !(bytes[j] == '\r' && j + 1 == window_end)))
                return refuse_and_close(400);
            if (!ended)
                break; // the line has not ended yet
            i = j + 2;
            if (line.empty() && !lines.empty()) {
                head_end = i;
                break;
            }
            lines.push_back(line);
        }
        if (head_end == std::string::npos) {
            if (bytes.size() - at > http_max_head_length)
                return refuse_and_close(in_target ? 414 : 431);
            return e; // a head still to come
        }
        // The request line and the header fields.
        const std::string_view request_line = lines[0];
        const size_t sp1 = request_line.find(' '), sp2 = request_line.find(' ', sp1 + 1);
        const std::string_view method = request_line.substr(0, sp1);
        const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::string_view version = request_line.substr(sp2 + 1);
        std::vector<std::string> lengths, codings;
        bool close = false, keep_alive = false;
        int hosts = 0;
        for (size_t n = 1; n < lines.size(); ++n) {
            const size_t colon = lines[n].find(':');
            const std::string key = lower(lines[n].substr(0, colon));
            const std::string_view value = trim_ows(lines[n].substr(colon + 1));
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
        if (version[5] != '1')
            return refuse_and_close(505);
        if (hosts > 1 || (hosts == 0 && version[7] != '0') || target[0] != '/')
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
        bool open;
        if (method != "GET" && method != "POST" && method != "HEAD") {
            open = answer(501, "");
        } else {
            const std::string_view path = target.substr(0, target.find('?'));
            if (path == "/marker")
                ++e.marker_runs;
            const bool served = path == "/marker" || path == "/plain";
            open = answer(served ? 200 : 404, served ? std::string(path.substr(1)) : "");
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

    // A field name with one byte that no token holds (a blank, a control byte, DEL,
    // a byte >= 0x80, a separator), where a peer that skips the line would not see it.
    std::string spoiled_name(const std::string& name)
    {
        unsigned char c;
        do
            c = (unsigned char)pick(0, 255);
        while ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~\r\n:").find(char(c)) != std::string_view::npos);
        std::string out = name;
        out.insert(size_t(pick(0, int(name.size()))), 1, char(c));
        return out;
    }

    // What may come before a request: nothing mostly, else empty lines (or a lone LF).
    std::string before_request()
    {
        if (chance(90))
            return "";
        static const char* const empty[] = {"\r\n", "\r\n", "\r\n\r\n", "\r\n\r\n\r\n", "\n"};
        return one_of(empty);
    }

    std::string request()
    {
        // A simple HTTP/1.0 client: the request line and the empty line alone.
        if (chance(4))
            return before_request() + (chance(80) ? "GET /plain?simple=1 HTTP/1.0\r\n\r\n" : "GET /marker?simple=1 HTTP/1.0\r\n\r\n");
        std::vector<std::string> fields;
        if (chance(97))
            fields.push_back("Host: unit");
        if (chance(3))
            fields.push_back(chance(50) ? "Host: unit" : "host: other");
        size_t inner_at = std::string::npos;
        std::string text = chance(25) ? std::string() : body(inner_at);
        std::string length = length_field(text, inner_at);
        if (!length.empty() && chance(4))
            length = spoiled_name(length.substr(0, length.find(':'))) + length.substr(length.find(':'));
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
        if (chance(2))
            fields.push_back("X-Value: a" + std::string(1, char(pick(0, 255))) + "b");
        std::shuffle(fields.begin(), fields.end(), rng_);
        std::string out = before_request() + request_line() + line_end();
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
        const unsigned char c = bytes[i];
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        out += c == '\r' ? "\\r" : c == '\n' ? "\\n\n" : c == '\t' ? "\\t" : c < 0x20 || c >= 0x7f ? hex : std::string(1, char(c));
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

// Sends a stream as planned and reads its replies; empty when they, the close and
// the marker runs agree with what the reference reader owes, else what differs. With
// a probe, only the marker runs of that probe count (other streams may run at once).
std::string exchange_disagreement(const std::string& stream, const stream_maker::sending& plan,
                                  const expectation& owed, const std::string& probe = std::string())
{
    const auto marker_count = [&probe] { return probe.empty() ? g_marker_runs.load() : probe_runs(probe); };
    const int markers_before = marker_count();
    const int fd = connect_loopback(web_test_server::port);
    if (fd < 0)
        return "no connection";
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    send_in_pieces(fd, stream, plan);
    const received got = read_replies(fd, owed.replies.size(), owed.closes);
    close(fd);

    std::vector<owed_reply> seen;
    for (const reply& r : got.replies)
        seen.push_back({r.status, r.status == 200 ? r.body : ""});
    const int marker_runs = marker_count() - markers_before;
    if (got.error.empty() && seen == owed.replies && got.closed == owed.closes && got.rest.empty() &&
        marker_runs == owed.marker_runs)
        return "";
    std::ostringstream out;
    out << shown(stream) << "\nowed:     " << shown(owed.replies)
        << (owed.closes ? "then the close" : "connection open") << "\nreceived: " << shown(seen)
        << (got.closed ? "then the close" : "connection open") << (got.error.empty() ? "" : "\nerror: " + got.error)
        << (got.rest.empty() ? "" : "\nafter the replies: " + shown(got.rest)) << "\nmarker runs owed "
        << owed.marker_runs << ", seen " << marker_runs;
    return out.str();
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
        ::web_server()->routes().add_route("/marker", [](const http_route_request& request, http_reply& reply) {
            g_marker_runs.fetch_add(1);
            std::string probe;
            if (find_param(request.params, "probe", probe)) {
                std::lock_guard<std::mutex> lock(g_probe_runs_lock);
                ++g_probe_runs[probe];
            }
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
    const long count = test_length::count(400, 5000, "HTTP_FRAMING_COUNT");
    std::cout << "seed " << seed << " (HTTP_FRAMING_SEED=" << seed << " repeats this run)" << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed) + " (HTTP_FRAMING_SEED=" + std::to_string(seed) + ")");

    stream_maker maker(seed);
    int closed = 0, owed_markers = 0;
    for (int n = 0; n < count; ++n) {
        const std::string stream = maker.next();
        const stream_maker::sending sending = maker.plan(stream.size());
        const expectation owed = expect_replies(stream);
        closed += owed.closes;
        owed_markers += owed.marker_runs;
        const std::string differs = exchange_disagreement(stream, sending, owed);
        if (!differs.empty()) {
            ADD_FAILURE() << "stream " << n << " of seed " << seed << " (" << sending.cuts.size() << " cuts)\n"
                          << differs;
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
    std::cout << count << " streams judged (" << closed << " ending with the close, " << owed_markers
              << " marker runs owed)" << std::endl;
}

// The probe request: a GET with a Content-Length whose body is a request to the
// marker route. '@' marks where the probe byte goes, in place of nothing (inserted)
// or of the byte the place holds in the plain request.
struct probe_place {
    const char* name;
    const char* head; // up to the Content-Length field
};

const probe_place k_probe_places[] = {
    {"an empty line before the request line", "@\nGET /plain?n=1 HTTP/1.1\r\nHost: unit\r\n"},
    {"method start", "@GET /plain?n=1 HTTP/1.1\r\nHost: unit\r\n"},
    {"method end", "GET@ /plain?n=1 HTTP/1.1\r\nHost: unit\r\n"},
    {"blank after the method", "GET@/plain?n=1 HTTP/1.1\r\nHost: unit\r\n"},
    {"target start", "GET @/plain?n=1 HTTP/1.1\r\nHost: unit\r\n"},
    {"target path", "GET /pl@ain?n=1 HTTP/1.1\r\nHost: unit\r\n"},
    {"target query", "GET /plain?n=@1 HTTP/1.1\r\nHost: unit\r\n"},
    {"blank after the target", "GET /plain?n=1@HTTP/1.1\r\nHost: unit\r\n"},
    {"version letters", "GET /plain?n=1 @TTP/1.1\r\nHost: unit\r\n"},
    {"version P", "GET /plain?n=1 HTT@/1.1\r\nHost: unit\r\n"},
    {"version slash", "GET /plain?n=1 HTTP@1.1\r\nHost: unit\r\n"},
    {"version major", "GET /plain?n=1 HTTP/@.1\r\nHost: unit\r\n"},
    {"version dot", "GET /plain?n=1 HTTP/1@1\r\nHost: unit\r\n"},
    {"version minor", "GET /plain?n=1 HTTP/1.@\r\nHost: unit\r\n"},
    {"after the version", "GET /plain?n=1 HTTP/1.1@\r\nHost: unit\r\n"},
    {"request line CR", "GET /plain?n=1 HTTP/1.1@\nHost: unit\r\n"},
    {"request line LF", "GET /plain?n=1 HTTP/1.1\r@Host: unit\r\n"},
    {"field name start", "GET /plain?n=1 HTTP/1.1\r\n@X-Probe: some value\r\nHost: unit\r\n"},
    {"field name middle", "GET /plain?n=1 HTTP/1.1\r\nX-Pr@obe: some value\r\nHost: unit\r\n"},
    {"before the colon", "GET /plain?n=1 HTTP/1.1\r\nX-Probe@: some value\r\nHost: unit\r\n"},
    {"in place of the colon", "GET /plain?n=1 HTTP/1.1\r\nX-Probe@ some value\r\nHost: unit\r\n"},
    {"after the colon", "GET /plain?n=1 HTTP/1.1\r\nX-Probe:@some value\r\nHost: unit\r\n"},
    {"field value", "GET /plain?n=1 HTTP/1.1\r\nX-Probe: some@value\r\nHost: unit\r\n"},
    {"field value end", "GET /plain?n=1 HTTP/1.1\r\nX-Probe: some value@\r\nHost: unit\r\n"},
    {"field line CR", "GET /plain?n=1 HTTP/1.1\r\nX-Probe: some value@\nHost: unit\r\n"},
    {"field line LF", "GET /plain?n=1 HTTP/1.1\r\nX-Probe: some value\r@Host: unit\r\n"},
    {"Content-Length name", "GET /plain?n=1 HTTP/1.1\r\nHost: unit\r\nContent@-Length"},
    {"before the Content-Length colon", "GET /plain?n=1 HTTP/1.1\r\nHost: unit\r\nContent-Length@"},
    {"empty line start", "GET /plain?n=1 HTTP/1.1\r\nHost: unit\r\nContent-Length: #\r\n@"},
    {"empty line CR", "GET /plain?n=1 HTTP/1.1\r\nHost: unit\r\nContent-Length: #\r\n@\n"},
    {"empty line LF", "GET /plain?n=1 HTTP/1.1\r\nHost: unit\r\nContent-Length: #\r\n\r@"},
};

// The probe request of a place with byte b; '#' stands for the body's length.
std::string probe_request(const probe_place& place, unsigned char b, const std::string& probe)
{
    const std::string body = "GET /marker?probe=" + probe + " HTTP/1.1\r\nHost: unit\r\n\r\n";
    std::string head = place.head;
    if (head.find('#') == std::string::npos)
        head += head.back() == '\n' ? "Content-Length: #\r\n\r\n" : ": #\r\n\r\n";
    head.replace(head.find('#'), 1, std::to_string(body.size()));
    head.replace(head.find('@'), 1, 1, char(b));
    return head + body;
}

// Every byte value at every place of a head, sent whole, then the last request:
// the server takes exactly what the grammar allows (a refusal is 400 and the close,
// anything else is answered and the connection goes on), and the body runs as a
// request only where the head that the grammar reads has no length for it.
TEST_F(http_framing, every_byte_at_every_place_of_a_head_is_judged_by_the_grammar)
{
    // One connection per probe, a few side by side.
    const size_t places = sizeof k_probe_places / sizeof k_probe_places[0];
    std::atomic<size_t> next{0};
    std::atomic<int> accepted{0}, refused{0};
    std::mutex failures_lock;
    std::vector<std::string> failures;
    std::map<size_t, int> failures_by_place;
    const auto run = [&] {
        for (size_t n; (n = next.fetch_add(1)) < places * 256;) {
            const probe_place& place = k_probe_places[n / 256];
            const unsigned char b = (unsigned char)(n % 256);
            const std::string stream = probe_request(place, b, std::to_string(n)) + k_last_request;
            const expectation owed = expect_replies(stream);
            (owed.replies.empty() || owed.replies[0].status != 400 ? accepted : refused) += 1;
            const std::string differs = exchange_disagreement(stream, {}, owed, std::to_string(n));
            if (!differs.empty()) {
                std::lock_guard<std::mutex> lock(failures_lock);
                if (++failures_by_place[n / 256] <= 3)
                    failures.push_back(std::string(place.name) + ", byte " + std::to_string(b) + ":\n" + differs);
            }
        }
    };
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back(run);
    for (std::thread& t : clients)
        t.join();
    for (const std::string& failure : failures)
        ADD_FAILURE() << failure;
    std::cout << accepted << " probes taken, " << refused << " refused" << std::endl;
    // The classes are there: probes are taken and refused.
    EXPECT_GT(accepted.load(), 0);
    EXPECT_GT(refused.load(), 0);
    EXPECT_EQ(http_exchange(web_test_server::port, "GET /plain HTTP/1.1\r\nHost: unit\r\n\r\n").substr(0, 15),
              "HTTP/1.1 200 OK");
}

// Bytes of the grammar that this server did not take before: a simple HTTP/1.0
// client, empty lines before a request (also after a body and between pipelined
// requests), two Host fields.
TEST_F(http_framing, empty_lines_simple_clients_and_host_fields)
{
    const std::string plain = "GET /plain HTTP/1.1\r\nHost: unit\r\n\r\n";
    const struct {
        const char* name;
        std::string stream;
        std::vector<owed_reply> replies;
        bool closes;
    } cases[] = {
        {"HTTP/1.0 without field lines", "GET /plain HTTP/1.0\r\n\r\n", {{200, "plain"}}, true},
        {"HTTP/1.0 keep-alive", "GET /plain HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + plain,
         {{200, "plain"}, {200, "plain"}}, false},
        {"one empty line before", "\r\n" + plain, {{200, "plain"}}, false},
        {"two empty lines before", "\r\n\r\n" + plain + "\r\n\r\n" + plain, {{200, "plain"}, {200, "plain"}}, false},
        {"an empty line after a body",
         "POST /plain HTTP/1.1\r\nHost: unit\r\nContent-Length: 3\r\n\r\na=1\r\n" + plain,
         {{200, "plain"}, {200, "plain"}}, false},
        {"a bare LF before", "\n" + plain, {{400, ""}}, true},
        {"two Host fields", "GET /plain HTTP/1.1\r\nHost: unit\r\nHost: unit\r\n\r\n" + plain, {{400, ""}}, true},
        {"no Host in HTTP/1.1", "GET /plain HTTP/1.1\r\nX: y\r\n\r\n" + plain, {{400, ""}}, true},
        {"a Host that is no host", "GET /plain HTTP/1.1\r\nHost: a/b\r\n\r\n" + plain, {{400, ""}}, true},
        {"an absolute URL", "GET http://unit/plain?x=1 HTTP/1.1\r\nHost: unit\r\n\r\n", {{200, "plain"}}, false},
        {"HTTP/1.9 read as 1.1", "GET /plain HTTP/1.9\r\nHost: unit\r\n\r\n", {{200, "plain"}}, false},
        {"HTTP/2.0", "GET /plain HTTP/2.0\r\nHost: unit\r\n\r\n" + plain, {{505, ""}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectation owed;
        owed.replies = c.replies;
        owed.closes = c.closes;
        // Whole, and a byte at a time.
        for (bool bytewise : {false, true}) {
            stream_maker::sending plan;
            for (size_t i = 1; bytewise && i < c.stream.size(); ++i) {
                plan.cuts.push_back(i);
                plan.pauses_us.push_back(0);
            }
            const std::string differs = exchange_disagreement(c.stream, plan, owed);
            EXPECT_EQ(differs, "") << (bytewise ? "a byte at a time" : "whole");
        }
    }
}

int count_entries(const char* dir)
{
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Waits until the process's descriptors and threads are back to the counts given.
bool back_to(int descriptors, int threads)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (count_entries("/proc/self/fd") <= descriptors && count_entries("/proc/self/task") <= threads)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Hostile heads: cut at every byte (the client leaves), 1 MB of field lines, a
// request line of 100 KB, 1 MB of empty lines: a clear status or the close, a
// normal client served right after, no descriptor or thread left behind.
TEST_F(http_framing, hostile_heads_leave_nothing_behind)
{
    ASSERT_EQ(http_exchange(web_test_server::port, "GET /plain HTTP/1.1\r\nHost: unit\r\n\r\n").substr(0, 15),
              "HTTP/1.1 200 OK");
    const int descriptors = count_entries("/proc/self/fd"), threads = count_entries("/proc/self/task");

    const std::string head = "POST /plain?a=1 HTTP/1.1\r\nHost: unit\r\nX-Field: a b\r\nContent-Length: 3\r\n\r\n";
    for (size_t cut = 0; cut < head.size(); ++cut) {
        const int fd = connect_loopback(web_test_server::port);
        ASSERT_GE(fd, 0);
        send_all(fd, head.substr(0, cut));
        // A head cut short gets no reply: the server waits for the rest.
        EXPECT_EQ(read_some(fd, 1, 0), "") << cut;
        close(fd);
    }

    const struct {
        const char* name;
        std::string bytes;
        const char* status; // null: served
    } cases[] = {
        {"1 MB of field lines", "GET /plain HTTP/1.1\r\nHost: unit\r\n" + [] {
             std::string lines;
             for (int n = 0; lines.size() < (1u << 20); ++n)
                 lines += "X-Field-" + std::to_string(n) + ": value\r\n";
             return lines + "\r\n";
         }(),
         "HTTP/1.1 431"},
        {"a request line of 100 KB", "GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\nHost: unit\r\n\r\n",
         "HTTP/1.1 414"},
        {"a method of 100 KB", std::string(100 * 1024, 'G') + " / HTTP/1.1\r\nHost: unit\r\n\r\n", "HTTP/1.1 431"},
        {"1 MB of empty lines", [] {
             std::string lines;
             for (int n = 0; n < (1 << 19); ++n)
                 lines += "\r\n";
             return lines + "GET /plain HTTP/1.1\r\nHost: unit\r\nConnection: close\r\n\r\n";
         }(),
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connect_loopback(web_test_server::port);
        ASSERT_GE(fd, 0);
        // The server may close before all is sent: what it answered is read after.
        std::thread sender([fd, &c] { send_all(fd, c.bytes); });
        const std::string reply = read_response(fd, 20000);
        if (c.status)
            EXPECT_EQ(reply.substr(0, 12), c.status) << reply.substr(0, 200);
        else
            EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply.substr(0, 200);
        // The connection ends: nothing else is answered on it.
        EXPECT_EQ(read_some(fd, 1 << 16, 20000), "");
        shutdown(fd, SHUT_RDWR);
        sender.join();
        close(fd);
        EXPECT_EQ(http_exchange(web_test_server::port, "GET /plain HTTP/1.1\r\nHost: unit\r\n\r\n").substr(0, 15),
                  "HTTP/1.1 200 OK");
    }
    EXPECT_TRUE(back_to(descriptors, threads)) << count_entries("/proc/self/fd") << " descriptors (" << descriptors
                                                << " before), " << count_entries("/proc/self/task") << " threads ("
                                                << threads << " before)";
}

} // namespace
