// Stateless text functions over a connection's receive buffer: when a whole HTTP
// request is present, its request line, path and parameters, header look-ups and
// the Basic and Digest credential fields. Hand-written scanners, no regular
// expressions: every scan is bounded by the request head or the given text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text_utils.h"

// Ordered (name, value) pairs of one request; look-ups (find_param) take the first
// equal name.
using http_params = request_params;

// True when one whole request is present: its head and, whatever the method, the
// body that Content-Length gives (none without it). The head length and body length
// are kept by the caller between calls: once both are known only the size is compared.
bool http_request_complete(const std::string& request, uint32_t& head_length, uint32_t& body_length,
                           std::string& content_type, std::string& boundary, std::string& upload_id);

// Splits the request line, the path and the parameters (query pairs for GET; for
// POST the query pairs, then the form pairs or a single ("xml", body) pair). False
// when the head is not whole or breaks the grammar, or when a GET, HEAD or POST
// names no path; another method gives its method alone. A value is everything after the first '=' of its
// pair ("a=b=c" gives ("a","b=c")); a pair with an empty value is kept ("a=" gives
// ("a","")); empty pieces between separators are skipped; a piece that is no
// name=value pair ("a", "=b") is left out of params and, when malformed is given,
// added to it as sent.
bool http_parse_request(const std::string& request, std::string& method, std::string& path,
                        http_params& params, std::vector<std::string>* malformed = nullptr);

// Value of a header whose line starts with the exact name (case-sensitive), not on
// the first line, one optional blank after the colon. Only the head is searched.
bool get_header_value(const std::string& request, const std::string& name, std::string& value);
// Every value of the header of that name (compared without regard to case), in
// their order, blanks around each taken off. Only header lines of the head are read.
std::vector<std::string> get_header_values(const std::string& request, const std::string& name);
// The status line that a whole request head gets instead of an answer, or null
// when it is served. The head's grammar is that of http_head_reader (RFC 9112: a
// head outside it gets "400 Bad Request"); then "505 HTTP Version Not Supported"
// for a version other than HTTP/1.x; "400 Bad Request" for two Host fields, none in
// an HTTP/1.1 request, or one that is no host[:port] (RFC 9112 3.2), and for a
// target that is neither a path nor an absolute http(s) URL ("*" only for OPTIONS,
// host:port only for CONNECT); for Transfer-Encoding "501 Not Implemented" when its
// last coding is chunked, else "400 Bad Request", also beside a Content-Length (RFC
// 9112 6.1, 6.3); "400 Bad Request" for Content-Length values that differ or are
// not all digits. A text whose head is not whole yet gets null.
const char* http_head_refusal(const std::string& request);
// The origin form of a request target: itself when it begins with '/', the path
// and query of an absolute http(s) URL ("/" when it has no path), else empty.
std::string http_origin_form(const std::string& target);
// Whether the connection closes after the reply: "Connection: close", or HTTP/1.0
// without "Connection: keep-alive".
bool http_closes_after_reply(const std::string& request);
std::string get_authorization_header(const std::string& request);
bool is_edge_browser(const std::string& request);
// The first Content-Length value (name compared without regard to case), its
// leading digits read and saturated at UINT32_MAX; false without the header.
bool get_content_length(const std::string& request, uint32_t& value);
// The one byte range that the request's Range header asks of a body of size bytes
// ("bytes=first-last", "bytes=first-", "bytes=-suffix"), as first and last offsets.
// none: no Range, several ranges, another unit or a malformed value (the whole body
// is sent); unsatisfiable: the range starts beyond the end.
enum class http_range { none, single, unsatisfiable };
http_range get_byte_range(const std::string& request, uint64_t size, uint64_t& first, uint64_t& last);
bool get_content_type(const std::string& request, std::string& type, std::string& boundary);
// The bytes after the head, all of them (NULs included); false without a whole head.
bool get_request_body(std::string& text);

bool is_basic_auth(const std::string& authorization);
bool split_basic_credentials(const std::string& authorization, std::string& user, std::string& password);
bool parse_digest_fields(const std::string& authorization, std::string& username, std::string& uri,
                         std::string& nc, std::string& cnonce, std::string& qop, std::string& response);
std::string digest_field_value(const std::string& authorization, const std::string& name);

bool string_ends_with(const std::string& text, const std::string& suffix);
bool path_contains_safe(const std::string& path, const std::string& fragment);
bool parse_http_url(const std::string& url, std::string& host, std::string& port, std::string& path);

// The URL as it may be logged: the value of every secret parameter (see
// masked_params) is replaced by "***".
std::string http_loggable_url(const std::string& url);
