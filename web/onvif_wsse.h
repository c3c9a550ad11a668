// Credentials of ONVIF requests carried in the SOAP header: a WS-Security
// UsernameToken, either with the password digest (Base64 of SHA-1 over the nonce,
// the creation time and the password) or with the password in clear. The account
// is the web server's own ("admin", html_password).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "netutil/base64.h"

// A digest whose creation time lies further than this from the unit's clock is
// refused, and a nonce already seen within it is refused as a replay.
const int64_t onvif_token_window_s = 300;

// True when the body carries a UsernameToken whose user and password are the web
// server's account, checked at the time now.
bool onvif_username_token_ok(const std::string& body, time_t now);

// The digest a client computes: Base64(SHA-1(nonce bytes + created + password)).
std::string onvif_password_digest(const std::string& nonce, const std::string& created, const std::string& password);

// Strict Base64 (padding required where the length needs it); false on any other
// character.
bool base64_decode_strict(const std::string& text, std::string& out);

// "YYYY-MM-DDThh:mm:ss[.fraction]Z" (or with no zone, taken as UTC); -1 when it
// does not read as such a time.
time_t parse_utc_time(const std::string& text);
