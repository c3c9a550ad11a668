/*
 * Takes the fields of a 401 or 407 response apart and computes the header value that answers them.
 * parse_digest_challenge stores the fields without their quotes, because the hashes run over the
 * bare text; digest_authorization hashes them and puts quotes back on for the header. Nothing is
 * kept between calls: the caller supplies the nonce count and the cnonce.
 */
#include "gbagent/sip_digest.h"

#include <osipparser2/osip_md5.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <cstdio>
#include <cstring>

namespace {

// A null field gives an empty string. Quotes go only as a pair, so "abc" in quotes becomes abc
// while a lone quote character stays as it is.
std::string unquoted(const char* text)
{
    if (!text)
        return std::string();
    std::string value(text);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

// Quoted-string values of our own: a quote or backslash from outside is dropped
// rather than allowed to end the string.
std::string quoted(const std::string& value)
{
    std::string out = "\"";
    for (char c : value)
        if (c != '"' && c != '\\' && c != '\r' && c != '\n')
            out += c;
    return out + "\"";
}

} // namespace

bool parse_digest_challenge(osip_message_t* response, digest_challenge& out)
{
    if (!response)
        return false;
    osip_www_authenticate_t* header = nullptr;
    // Cleared before the search, so no field of an earlier challenge survives, even when the
    // result is false.
    out = digest_challenge{};
    if (osip_message_get_www_authenticate(response, 0, &header) < 0 || !header) {
        osip_proxy_authenticate_t* proxy = nullptr;
        if (osip_message_get_proxy_authenticate(response, 0, &proxy) < 0 || !proxy)
            return false;
        header = proxy;
        out.proxy = true;
    }
    const std::string type = header->auth_type ? header->auth_type : "";
    if (strcasecmp(type.c_str(), "Digest") != 0)
        return false;
    out.realm = unquoted(header->realm);
    out.nonce = unquoted(header->nonce);
    out.opaque = unquoted(header->opaque);
    out.algorithm = unquoted(header->algorithm);
    const std::string qop = unquoted(header->qop_options);
    out.qop_auth = qop.find("auth") != std::string::npos;
    // The nonce goes into the response hash, so a challenge without one counts as none. An empty
    // realm or opaque is accepted.
    return !out.nonce.empty();
}

std::string md5_hex(const std::string& text)
{
    osip_MD5_CTX context;
    osip_MD5Init(&context);
    osip_MD5Update(&context, reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                   static_cast<unsigned>(text.size()));
    unsigned char digest[16];
    osip_MD5Final(digest, &context);
    // 32 digits and the closing zero: each snprintf writes two digits and a zero that the next one
    // overwrites.
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 32);
}

std::string digest_authorization(const digest_challenge& c, const std::string& user, const std::string& password,
                                 const std::string& method, const std::string& uri, unsigned nc,
                                 const std::string& cnonce)
{
    const std::string ha1 = md5_hex(user + ":" + c.realm + ":" + password);
    const std::string ha2 = md5_hex(method + ":" + uri);
    char count[16];
    // The hash and the nc field must hold the same eight digits: a count of 1 is 00000001 in both.
    std::snprintf(count, sizeof count, "%08x", nc);
    const std::string response = c.qop_auth
                                     ? md5_hex(ha1 + ":" + c.nonce + ":" + count + ":" + cnonce + ":auth:" + ha2)
                                     : md5_hex(ha1 + ":" + c.nonce + ":" + ha2);
    std::string value = "Digest username=" + quoted(user) + ", realm=" + quoted(c.realm) +
                        ", nonce=" + quoted(c.nonce) + ", uri=" + quoted(uri) + ", response=" + quoted(response) +
                        ", algorithm=MD5";
    if (!c.opaque.empty())
        value += ", opaque=" + quoted(c.opaque);
    if (c.qop_auth)
        value += ", qop=auth, nc=" + std::string(count) + ", cnonce=" + quoted(cnonce);
    return value;
}
