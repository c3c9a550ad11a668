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
// when the head does not parse. A value is everything after the first '=' of its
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
// Whether a request head (whole, or the part of it received so far) breaks the
// line rules that every peer reads alike (RFC 7230 3.2.4, 3.5): its lines end with
// CR LF, so a CR not followed by LF or an LF not preceded by CR is refused, and so
// is a header line that begins with a blank (obs-fold, or white space before the
// first header). A CR at the very end of a partial head is not judged yet.
bool http_head_lines_malformed(std::string_view head);
// The status line for a head that breaks the line rules above ("400 Bad Request"),
// or whose body length cannot be told safely (RFC 7230 3.2.4, 3.3.3): "501 Not
// Implemented" for a Transfer-Encoding whose last coding is chunked, "400 Bad
// Request" for one with another last coding or beside a Content-Length, for
// Content-Length values that differ or are not all digits, and for any field name
// with white space before its colon; null when the head is framed soundly.
const char* http_framing_refusal(const std::string& request);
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
