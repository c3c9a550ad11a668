#include "web/http_request.h"

#include "core/secret_params.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "netutil/base64.h"
#include "web/http_head.h"

namespace {

const char k_head_end[] = "\r\n\r\n";

// Length of the head (up to and including the first blank line), or npos.
size_t head_end(const std::string& text)
{
    size_t pos = text.find(k_head_end);
    return pos == std::string::npos ? pos : pos + 4;
}

// The request line of a whole head that the head grammar allows; method and url
// are set on success.
bool match_request_line(const std::string& request, std::string& method, std::string& url)
{
    http_head_reader head;
    if (head.read(request, SIZE_MAX) != http_head_reader::verdict::whole)
        return false;
    method.assign(head.method(request));
    url.assign(head.target(request));
    return true;
}

// Whether text holds name at start, letters compared without regard to case.
bool same_text_any_case(const std::string& text, size_t start, const std::string& name)
{
    for (size_t i = 0; i < name.size(); ++i) {
        char a = text[start + i], b = name[i];
        if (a >= 'A' && a <= 'Z')
            a = char(a + 32);
        if (b >= 'A' && b <= 'Z')
            b = char(b + 32);
        if (a != b)
            return false;
    }
    return true;
}

// Splits text into the pieces between separators and reads each as "name=value":
// the name runs to the first '=' and the value is everything after it ("a=b=c" is
// ("a","b=c"), "a==b" is ("a","=b")), so that a value is never cut at an '=' it
// holds; both are URL-decoded. An empty value is kept ("a=" is ("a","")). Empty
// pieces (a trailing "&", "&&") are skipped; a piece without '=' or with an empty
// name ("a", "=b", "=") is no pair and goes, as sent, to malformed when that is given.
void collect_pairs(std::string_view text, const char* separators, http_params& params,
                   std::vector<std::string>* malformed)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of(separators, start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty())
            continue;
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            if (malformed)
                malformed->emplace_back(piece);
            continue;
        }
        std::string name(piece.substr(0, eq));
        std::string value(piece.substr(eq + 1));
        url_decode(name);
        url_decode(value);
        params.emplace_back(std::move(name), std::move(value));
    }
}

// The pairs of the query, after the first '?'. As in an HTML form, only '&' separates
// them: every other byte of the query ('?', '|', '/', ':', '@', ...) belongs to the
// name or value it stands in (RFC 3986 allows '?' within a query).
void collect_query_pairs(const std::string& url, http_params& params, std::vector<std::string>* malformed)
{
    const size_t q = url.find('?');
    if (q != std::string::npos)
        collect_pairs(std::string_view(url).substr(q + 1), "&", params, malformed);
}

// Whether the last coding of the request's last Transfer-Encoding is "chunked"
// (compared without regard to case).
bool chunked_last(const std::string& request)
{
    const std::vector<std::string> codings = get_header_values(request, "Transfer-Encoding");
    if (codings.empty())
        return false;
    const std::string& value = codings.back();
    size_t start = value.rfind(',');
    start = start == std::string::npos ? 0 : start + 1;
    while (start < value.size() && (value[start] == ' ' || value[start] == '\t'))
        ++start;
    return value.size() - start == 7 && same_text_any_case(value, start, "chunked");
}

// The length of an absolute-form target's "scheme://authority" for the schemes this
// server answers (http, https; letters in any case), or 0.
size_t absolute_form_prefix(std::string_view target)
{
    const auto starts_with = [&target](std::string_view scheme) {
        if (target.size() < scheme.size())
            return false;
        for (size_t i = 0; i < scheme.size(); ++i)
            if (char(target[i] | 0x20) != scheme[i])
                return false;
        return true;
    };
    const size_t scheme = starts_with("https") ? 5 : starts_with("http") ? 4 : 0;
    if (scheme == 0 || target.compare(scheme, 3, "://") != 0)
        return 0;
    const size_t end = target.find_first_of("/?", scheme + 3);
    return end == std::string_view::npos ? target.size() : end;
}

} // namespace

std::vector<std::string> get_header_values(const std::string& request, const std::string& name)
{
    std::vector<std::string> values;
    size_t limit = head_end(request);
    if (limit == std::string::npos)
        limit = request.size();
    // Header lines only: from the line after the request line up to the blank line.
    size_t line = request.find("\r\n");
    while (line != std::string::npos && line + 2 < limit) {
        const size_t start = line + 2;
        size_t end = request.find("\r\n", start);
        if (end == std::string::npos || end > limit)
            end = limit;
        size_t colon = start;
        while (colon < end && request[colon] != ':')
            ++colon;
        if (colon < end && colon - start == name.size() && same_text_any_case(request, start, name)) {
            size_t v = colon + 1, e = end;
            while (v < e && (request[v] == ' ' || request[v] == '\t'))
                ++v;
            while (e > v && (request[e - 1] == ' ' || request[e - 1] == '\t'))
                --e;
            values.emplace_back(request, v, e - v);
        }
        line = end < limit ? end : std::string::npos;
    }
    return values;
}

std::string http_origin_form(const std::string& target)
{
    if (!target.empty() && target[0] == '/')
        return target;
    const size_t prefix = absolute_form_prefix(target);
    if (prefix == 0)
        return std::string();
    const std::string rest = target.substr(prefix);
    return rest.empty() || rest[0] != '/' ? "/" + rest : rest;
}

const char* http_head_refusal(const std::string& request)
{
    http_head_reader head;
    const http_head_reader::verdict verdict = head.read(request, SIZE_MAX);
    if (verdict != http_head_reader::verdict::whole)
        return http_head_verdict_status(verdict);
    // The header look-ups read the text from its request line on.
    if (const size_t empty_lines = head.take_empty_lines())
        return http_head_refusal(request.substr(empty_lines));
    // HTTP/1.x only; a later minor version is read as 1.1 (RFC 9110 2.5).
    if (head.major_version() != 1)
        return "505 HTTP Version Not Supported";
    // One Host, a valid one, and for HTTP/1.1 one at all (RFC 9112 3.2).
    const std::vector<std::string> hosts = get_header_values(request, "Host");
    if (hosts.size() > 1 || (hosts.empty() && head.minor_version() >= 1) ||
        (hosts.size() == 1 && !http_host_valid(hosts[0])))
        return "400 Bad Request";
    // The target's form (RFC 9112 3.2): a path, or an absolute http URL; "*" and an
    // authority only for the methods that take them (which this server lacks).
    const std::string_view method = head.method(request), target = head.target(request);
    const bool form_fits = target[0] == '/' || absolute_form_prefix(target) != 0 ||
                           (method == "OPTIONS" && target == "*") ||
                           (method == "CONNECT" && target.find(':') != std::string_view::npos &&
                            http_host_valid(target));
    if (!form_fits)
        return "400 Bad Request";
    const std::vector<std::string> lengths = get_header_values(request, "Content-Length");
    // No transfer coding is implemented; with a length beside it, the request is
    // one that peers would frame differently, and without chunked as the last coding
    // its body has no length any peer could tell (RFC 9112 6.1, 6.3).
    if (!get_header_values(request, "Transfer-Encoding").empty())
        return lengths.empty() && chunked_last(request) ? "501 Not Implemented" : "400 Bad Request";
    for (const std::string& value : lengths) {
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value != lengths[0])
            return "400 Bad Request";
    }
    return nullptr;
}

bool http_closes_after_reply(const std::string& request)
{
    bool close = false, keep_alive = false;
    for (std::string value : get_header_values(request, "Connection")) {
        for (char& c : value)
            c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
        // A list of tokens: "keep-alive, Upgrade", "close".
        for (size_t at = 0; at < value.size();) {
            size_t comma = value.find(',', at);
            if (comma == std::string::npos)
                comma = value.size();
            size_t b = at, e = comma;
            while (b < e && (value[b] == ' ' || value[b] == '\t'))
                ++b;
            while (e > b && (value[e - 1] == ' ' || value[e - 1] == '\t'))
                --e;
            close = close || value.compare(b, e - b, "close") == 0;
            keep_alive = keep_alive || value.compare(b, e - b, "keep-alive") == 0;
            at = comma + 1;
        }
    }
    if (close)
        return true;
    // HTTP/1.0 keeps the connection only when asked to.
    const size_t line_end = request.find("\r\n");
    const bool version_1_0 = line_end != std::string::npos && line_end >= 8 &&
                             request.compare(line_end - 8, 8, "HTTP/1.0") == 0;
    return version_1_0 && !keep_alive;
}

bool get_header_value(const std::string& request, const std::string& name, std::string& value)
{
    size_t limit = head_end(request);
    if (limit == std::string::npos)
        limit = request.size();
    const std::string needle = "\r\n" + name + ":";
    size_t pos = request.find(needle, 1);
    while (pos != std::string::npos && pos + needle.size() <= limit) {
        size_t start = pos + needle.size();
        // One optional blank after the colon; the value runs to the next CR LF and at
        // least one byte must follow that line.
        for (int with_blank = 1; with_blank >= 0; --with_blank) {
            size_t v = start;
            if (with_blank) {
                if (v >= limit || request[v] != ' ')
                    continue;
                ++v;
            }
            size_t e = request.find("\r\n", v + 1);
            if (e != std::string::npos && e + 2 < limit) {
                value.assign(request, v, e - v);
                return true;
            }
        }
        pos = request.find(needle, pos + 1);
    }
    return false;
}

std::string get_authorization_header(const std::string& request)
{
    std::string value;
    get_header_value(request, "Authorization", value);
    return value;
}

bool is_edge_browser(const std::string& request)
{
    std::string agent;
    return get_header_value(request, "User-Agent", agent) && agent.find("Edge") != std::string::npos;
}

bool get_content_length(const std::string& request, uint32_t& value)
{
    value = 0;
    const std::vector<std::string> values = get_header_values(request, "Content-Length");
    if (values.empty())
        return false;
    uint64_t n = 0;
    for (size_t i = 0; i < values[0].size() && values[0][i] >= '0' && values[0][i] <= '9'; ++i) {
        n = n * 10 + uint64_t(values[0][i] - '0');
        if (n > UINT32_MAX) {
            n = UINT32_MAX; // saturate: the caller's size cap rejects it
            break;
        }
    }
    value = uint32_t(n);
    return true;
}

http_range get_byte_range(const std::string& request, uint64_t size, uint64_t& first, uint64_t& last)
{
    const std::vector<std::string> values = get_header_values(request, "Range");
    if (values.size() != 1 || values[0].compare(0, 6, "bytes=") != 0)
        return http_range::none;
    const std::string spec = values[0].substr(6);
    const size_t dash = spec.find('-');
    if (dash == std::string::npos || spec.find_first_not_of("0123456789-") != std::string::npos ||
        spec.find('-', dash + 1) != std::string::npos)
        return http_range::none;
    const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
    // Longer numbers than any body: not honoured rather than read with overflow.
    if ((a.empty() && b.empty()) || a.size() > 18 || b.size() > 18)
        return http_range::none;
    if (a.empty()) {
        const uint64_t suffix = std::stoull(b);
        if (suffix == 0 || size == 0)
            return http_range::unsatisfiable;
        first = suffix >= size ? 0 : size - suffix;
        last = size - 1;
        return http_range::single;
    }
    first = std::stoull(a);
    last = b.empty() ? size - 1 : std::stoull(b);
    if (!b.empty() && last < first)
        return http_range::none;
    if (first >= size)
        return http_range::unsatisfiable;
    if (last >= size)
        last = size - 1;
    return http_range::single;
}

bool get_content_type(const std::string& request, std::string& type, std::string& boundary)
{
    std::string value;
    if (!get_header_value(request, "Content-Type", value))
        return false;
    static const char marker[] = "; boundary=";
    size_t pos = value.find(marker);
    if (pos != std::string::npos) {
        boundary = value.substr(pos + sizeof(marker) - 1);
        value.resize(pos);
    }
    type = value;
    return true;
}

bool get_request_body(std::string& text)
{
    size_t end = head_end(text);
    if (end == std::string::npos)
        return false;
    // Every byte after the head is the body's, a NUL too: a form's NUL belongs to the
    // name or value it stands in, and the pairs after it are read as any others.
    text.erase(0, end);
    return true;
}

bool http_request_complete(const std::string& request, uint32_t& head_length, uint32_t& body_length,
                           std::string& content_type, std::string& boundary, std::string& upload_id)
{
    if (head_length != 0 && body_length != 0)
        return request.size() >= uint64_t(head_length) + body_length;
    size_t end = head_end(request);
    if (end == std::string::npos)
        return false;
    head_length = uint32_t(end);
    std::string method, url;
    const bool post = match_request_line(request, method, url) && method == "POST";
    if (post) {
        http_params query;
        collect_query_pairs(url, query, nullptr);
        for (const auto& p : query) {
            if (p.first == "id") {
                upload_id = p.second;
                printf("session id:%s\n", upload_id.c_str());
                break;
            }
        }
    }
    // Whatever the method, the body is what Content-Length says (none without it):
    // a body is never read as the next request.
    if (get_content_length(request, body_length)) {
        // Only a POST can be an upload.
        if (post)
            get_content_type(request, content_type, boundary);
        return request.size() >= uint64_t(head_length) + body_length;
    }
    return true;
}

bool http_parse_request(const std::string& request, std::string& method, std::string& path,
                        http_params& params, std::vector<std::string>* malformed)
{
    std::string target;
    if (!match_request_line(request, method, target))
        return false;
    // An absolute URL names the path that the origin form gives.
    const std::string url = http_origin_form(target);
    size_t q = url.find('?');
    path = url.substr(0, q);
    // Another method is not read further ("OPTIONS *" has no path): the caller
    // answers that it is not implemented.
    if (method != "GET" && method != "HEAD" && method != "POST")
        return true;
    if (path.empty())
        return false;
    if (method == "GET" || method == "HEAD") {
        printf("%s:%s\n", method == "GET" ? "get" : "head", http_loggable_url(url).c_str());
        collect_query_pairs(url, params, malformed);
        return true;
    }
    printf("post:%s\n", http_loggable_url(url).c_str());
    std::string body = request;
    if (!get_request_body(body))
        return false;
    // The pairs of a POST's URL count as a GET's do, before those of its body: none
    // is ignored, and credentials given there log in as they do for a GET.
    collect_query_pairs(url, params, malformed);
    if (body.compare(0, 5, "<?xml") == 0 || body.compare(0, 11, "<s:Envelope") == 0 ||
        body.compare(0, 13, "<env:Envelope") == 0) {
        params.emplace_back("xml", body);
        return true;
    }
    // A line end after the last pair (some clients end the body with one) is no part of it.
    std::string_view form(body);
    while (!form.empty() && (form.back() == '\n' || form.back() == '\r'))
        form.remove_suffix(1);
    collect_pairs(form, "&", params, malformed);
    return true;
}

bool is_basic_auth(const std::string& authorization)
{
    return authorization.find("Basic ") != std::string::npos;
}

bool split_basic_credentials(const std::string& authorization, std::string& user, std::string& password)
{
    if (authorization.size() < 6)
        return false;
    std::string token = authorization.substr(6);
    if (token.size() > 0x3fff)
        return false;
    std::string decoded = base64_decode(token);
    if (decoded.empty())
        return false;
    size_t colon = decoded.find(':');
    if (colon == std::string::npos)
        return false;
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

std::string digest_field_value(const std::string& authorization, const std::string& name)
{
    std::string needle = " " + name;
    size_t pos = authorization.find(needle);
    if (pos == std::string::npos) {
        needle = "," + name;
        pos = authorization.find(needle);
        if (pos == std::string::npos)
            return "";
    }
    size_t start = pos + needle.size();
    size_t comma = authorization.find(',', start);
    std::string field = authorization.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::string out;
    for (char c : field)
        if (c != ' ' && c != '"')
            out += c;
    size_t eq = out.find('=');
    if (eq != std::string::npos)
        out.erase(eq, 1);
    return out;
}

bool parse_digest_fields(const std::string& authorization, std::string& username, std::string& uri,
                         std::string& nc, std::string& cnonce, std::string& qop, std::string& response)
{
    username = digest_field_value(authorization, "username");
    uri = digest_field_value(authorization, "uri");
    nc = digest_field_value(authorization, "nc");
    cnonce = digest_field_value(authorization, "cnonce");
    qop = digest_field_value(authorization, "qop");
    response = digest_field_value(authorization, "response");
    return true;
}

bool string_ends_with(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool path_contains_safe(const std::string& path, const std::string& fragment)
{
    return path.find(fragment) != std::string::npos && path.find("../") == std::string::npos;
}

bool parse_http_url(const std::string& url, std::string& host, std::string& port, std::string& path)
{
    static const char scheme[] = "http://";
    if (url.compare(0, sizeof(scheme) - 1, scheme) != 0)
        return false;
    size_t i = sizeof(scheme) - 1;
    size_t host_end = i;
    while (host_end < url.size() && url[host_end] != '/' && url[host_end] != ':')
        ++host_end;
    if (host_end == i)
        return false;
    host = url.substr(i, host_end - i);
    i = host_end;
    if (i < url.size() && url[i] == ':')
        ++i;
    size_t digits = i;
    while (digits < url.size() && url[digits] >= '0' && url[digits] <= '9')
        ++digits;
    port = digits > i ? url.substr(i, digits - i) : "80";
    path = digits < url.size() ? url.substr(digits) : "/";
    return true;
}

std::string http_loggable_url(const std::string& url) { return masked_params(url); }
