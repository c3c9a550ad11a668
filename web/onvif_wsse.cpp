/*
 * Decides whether the WS-Security token in a SOAP body proves the web account. The token's fields
 * are cut from the body text; a clear password goes to the web server's credential check, while a
 * digest is recomputed from the nonce, creation time and stored password. A digest must pass the
 * time window, the user name and the comparison before its nonce is recorded. That nonce list is
 * the one piece of state shared between requests, and a mutex guards it.
 */
#include "web/onvif_wsse.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "web/http_auth.h"
#include "web/onvif_soap.h"
#include "web/web_settings.h"

namespace {

// A character's position is its 6-bit value, so the order must not change.
const char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string trimmed(const std::string& text)
{
    size_t b = 0, e = text.size();
    while (b < e && isspace(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    return text.substr(b, e - b);
}

// Equal texts, compared in time independent of where they differ.
bool same_secret(const std::string& a, const std::string& b)
{
    // Comes first because the loop indexes b by the size of a.
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Nonces of digests accepted within the time window: a captured request cannot be
// played again.
class nonce_memory {
public:
    bool remember(const std::string& nonce, time_t now)
    {
        // One lock spans the search and the insertion, so two simultaneous requests with the same
        // nonce cannot both be accepted.
        std::lock_guard<std::mutex> lock(mutex_);
        // Entries are kept for twice the window because a creation time may lie ahead of the
        // clock. A digest accepted at 1000 and created at 1300 stays within its window until 1600,
        // and its entry expires only after 1600. The count bounds the memory to 4097 entries after
        // an insertion.
        while (!seen_.empty() && (seen_.front().second < now - 2 * onvif_token_window_s || seen_.size() > 4096))
            seen_.pop_front();
        for (const auto& s : seen_)
            if (s.first == nonce)
                return false;
        seen_.emplace_back(nonce, now);
        return true;
    }

private:
    std::mutex mutex_;
    std::deque<std::pair<std::string, time_t>> seen_;
};

nonce_memory& nonces()
{
    static nonce_memory memory;
    return memory;
}

} // namespace

bool base64_decode_strict(const std::string& text, std::string& out)
{
    out.clear();
    // Empty text passes and yields an empty result, so a caller that needs bytes must test for
    // that.
    if (text.size() % 4 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t v = 0;
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // strchr would match a zero byte with the string's terminator, so that byte is ruled
            // out beforehand.
            const char* at = c ? strchr(k_alphabet, c) : nullptr;
            // Padding counts only in the last two places of the last group; a letter after it is
            // refused below. "QQ==" makes v 0x410000 with pad 2, so just the top byte, "A", is
            // written.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            if (!at || pad)
                return false;
            v = v << 6 | uint32_t(at - k_alphabet);
        }
        out += char(v >> 16);
        if (pad < 2)
            out += char((v >> 8) & 255);
        if (pad < 1)
            out += char(v & 255);
    }
    return true;
}

std::string onvif_password_digest(const std::string& nonce, const std::string& created, const std::string& password)
{
    // nonce is the decoded bytes, not their Base64 text, and created is the text as sent; another
    // spelling of the same time gives another digest.
    std::string input = nonce + created + password;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        return "";
    return base64_encode(std::string(reinterpret_cast<char*>(digest), length));
}

time_t parse_utc_time(const std::string& text)
{
    int year, month, day, hour, minute, second, used = 0;
    // %n stores how many characters were read but is not counted in the result, hence 6 and not 7.
    if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used) != 6)
        return -1;
    size_t rest = size_t(used);
    if (rest < text.size() && text[rest] == '.') {
        ++rest;
        while (rest < text.size() && isdigit(static_cast<unsigned char>(text[rest])))
            ++rest;
    }
    if (!(rest == text.size() || (rest + 1 == text.size() && text[rest] == 'Z')))
        return -1;
    // Second 60 admits a leap second, which timegm carries over: 12:00:60 becomes 12:01:00.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return -1;
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC; mktime would shift them by the unit's time zone.
    return timegm(&tm);
}

bool onvif_username_token_ok(const std::string& body, time_t now)
{
    std::string token;
    size_t at = body.find("UsernameToken");
    if (at == std::string::npos || !xml_local_value(body, at > 0 ? at - 1 : 0, "UsernameToken", token))
        return false;
    // The token's children hold no "</" of their own before Username, so read them
    // from the token's start in the whole body.
    std::string user, password, password_attributes, nonce, created;
    if (!xml_local_value(body, at, "Username", user) ||
        !xml_local_value(body, at, "Password", password, &password_attributes))
        return false;
    // Trimming comes before unescaping, so a blank written as a character reference remains part
    // of the name or password.
    user = xml_unescape(trimmed(user));
    password = xml_unescape(trimmed(password));
    if (password_attributes.find("PasswordDigest") == std::string::npos)
        return check_credentials(user, password);

    std::string nonce_bytes;
    if (!xml_local_value(body, at, "Nonce", nonce) || !xml_local_value(body, at, "Created", created) ||
        !base64_decode_strict(trimmed(nonce), nonce_bytes) || nonce_bytes.empty())
        return false;
    created = trimmed(created);
    time_t when = parse_utc_time(created);
    // Both edges are inclusive: a difference of exactly 300 seconds passes. The first test covers
    // the parser's -1.
    if (when < 0 || when > now + onvif_token_window_s || when < now - onvif_token_window_s)
        return false;
    if (user != "admin")
        return false;
    std::string expected = onvif_password_digest(nonce_bytes, created, web_setting_password());
    if (!same_secret(expected, password))
        return false;
    // Recorded only after the digest matched, so failed attempts neither fill the list nor use up
    // a nonce. The decoded bytes are stored, so blanks around the Base64 text make no difference.
    return nonces().remember(nonce_bytes, now);
}
