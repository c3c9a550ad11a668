// HTTP digest authentication of SIP requests (RFC 2617 with MD5, qop "auth" or
// none): the challenge taken from a 401/407 response and the Authorization value
// computed for a request.
#pragma once

#include <osipparser2/osip_message.h>

#include <string>

struct digest_challenge {
    bool proxy = false;  // 407: Proxy-Authorization
    std::string realm, nonce, opaque, algorithm;
    bool qop_auth = false;
};

// False when the response carries no digest challenge.
bool parse_digest_challenge(osip_message_t* response, digest_challenge& out);
// The lowercase hex MD5 of text.
std::string md5_hex(const std::string& text);
// The header value ("Digest username=..., response=...") for method and uri.
std::string digest_authorization(const digest_challenge& challenge, const std::string& user,
                                 const std::string& password, const std::string& method, const std::string& uri,
                                 unsigned nc, const std::string& cnonce);
