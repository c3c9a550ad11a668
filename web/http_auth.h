// Credential checks of the web server's one account ("admin", password from the
// setting html_password): request parameters, HTTP Basic and HTTP Digest (qop
// "auth", realm "qarn"). The setting http_no_auth switches every check off.
#pragma once

#include <cstdint>
#include <string>

// A nonce older than this (seconds) is refused as stale; clients then retry with
// the fresh one of the challenge.
const int64_t http_nonce_lifetime_s = 3600;

// The request parameters that carry credentials: never settings keys.
extern const char* const http_user_param; // "user"
extern const char* const http_pass_param; // "pass"
bool is_credential_param(const std::string& name);

// True when http_no_auth is set, or the user is "admin" and the password equals
// html_password byte for byte. Also used by the RTSP server.
bool check_credentials(const std::string& user, const std::string& password);

// Checks the Authorization header of the request head (Basic or Digest). Leaves
// what it found in user and password (Digest: the username and the response
// field). A Digest answer counts only for the request it was made for: its uri must
// equal the request-target of the head's request line, its response must cover
// the request's method, and its nonce count must rise above the last one accepted
// for that nonce. stale is set when a right answer came with an expired nonce of
// ours or a count that does not rise: the client then answers again with the fresh
// nonce of the challenge.
bool http_check_auth_header(const std::string& request, const std::string& method, std::string& user,
                            std::string& password, bool& stale);

// Digest response check (qop "auth") against the current password: A2 is
// method ":" uri. The nonce must be one this server issued, nc 8 hex digits.
bool http_digest_check(const std::string& method, const std::string& uri, const std::string& nonce,
                       const std::string& nc, const std::string& cnonce, const std::string& qop,
                       const std::string& response, bool& stale);

// A fresh nonce for a 401 challenge: issue time and serial number plus a keyed
// check value, so that it cannot be forged, is each challenge's own and expires.
std::string http_digest_nonce();
// The nonce issued at that time (monotonic seconds), and the state of a nonce at a
// given time: 1 valid, 0 not issued by this process, -1 expired.
std::string http_digest_nonce_at(int64_t issued_s);
int http_digest_nonce_state(const std::string& nonce, int64_t now_s);
// The whole 401 reply with a fresh Digest challenge.
std::string http_unauthorized_reply(bool stale);
