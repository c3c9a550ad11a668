// Credential checks of the web server's one account ("admin", password from the
// setting html_password): request parameters, HTTP Basic and HTTP Digest (qop
// "auth", realm "qarn"). The setting http_no_auth switches every check off.
#pragma once

#include <cstdint>
#include <string>

// A nonce older than this (seconds) is refused as stale; clients then retry with
// the fresh one of the challenge.
const int64_t http_nonce_lifetime_s = 3600;

// True when http_no_auth is set, or the user is "admin" and the password equals
// html_password byte for byte. Also used by the RTSP server.
bool check_credentials(const std::string& user, const std::string& password);

// Checks the Authorization header of the request (Basic or Digest). Leaves what it
// found in user and password (Digest: the username and the response field). stale
// is set when a Digest answer was made with an expired nonce of ours.
bool http_check_auth_header(const std::string& request, const std::string& method, std::string& user,
                            std::string& password, bool& stale);

// Digest response check against the current password: A2 is "POST:" uri for a
// POST, "GET:" uri otherwise. The nonce must be one this server issued.
bool http_digest_check(const std::string& method, const std::string& uri, const std::string& nonce,
                       const std::string& nc, const std::string& cnonce, const std::string& qop,
                       const std::string& response, bool& stale);

// A fresh nonce for a 401 challenge: issue time plus a keyed check value, so that
// it cannot be forged and expires.
std::string http_digest_nonce();
// The nonce issued at that time (monotonic seconds), and the state of a nonce at a
// given time: 1 valid, 0 not issued by this process, -1 expired.
std::string http_digest_nonce_at(int64_t issued_s);
int http_digest_nonce_state(const std::string& nonce, int64_t now_s);
// The whole 401 reply with a fresh Digest challenge.
std::string http_unauthorized_reply(bool stale);
