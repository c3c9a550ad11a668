#include "web/http_auth.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "web/digest_nonce_table.h"
#include "web/http_request.h"
#include "web/md5.h"
#include "web/web_settings.h"

namespace {

const char k_user[] = "admin";
const char k_realm[] = "qarn";

int64_t monotonic_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Per-process random key of the nonce check value.
const std::string& nonce_key()
{
    static std::once_flag once;
    static std::string key;
    std::call_once(once, [] {
        unsigned char raw[16] = {};
        if (getrandom(raw, sizeof(raw), 0) != ssize_t(sizeof(raw))) {
            // Still unpredictable enough to differ between starts.
            auto now = std::chrono::system_clock::now().time_since_epoch().count();
            for (size_t i = 0; i < sizeof(raw); ++i)
                raw[i] ^= uint8_t(now >> (i % 8 * 8));
        }
        char hex[33];
        for (int i = 0; i < 16; ++i)
            snprintf(hex + 2 * i, 3, "%02x", raw[i]);
        key.assign(hex, 32);
    });
    return key;
}

// A nonce is 8 hex digits of issue time, 8 of serial number and 16 of keyed check
// value: the serial makes each challenge's nonce its own, so that its nonce counts
// belong to one client.
const size_t k_nonce_length = 32;

std::string nonce_for(const std::string& stamp)
{
    return stamp + md5_hex(nonce_key() + ":" + stamp).substr(0, 16);
}

std::atomic<uint32_t> nonce_serial{0};

digest_nonce_table& nonce_counts()
{
    static digest_nonce_table table;
    return table;
}

bool is_hex(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The request-target of the head's request line ("/get_sys?x=1").
std::string request_target(const std::string& request)
{
    const size_t line_end = request.find("\r\n");
    const std::string line = request.substr(0, line_end);
    const size_t first = line.find(' ');
    if (first == std::string::npos)
        return std::string();
    const size_t second = line.find(' ', first + 1);
    return line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// A Digest parameter's value: a quoted string (with its escapes undone, commas
// kept) or a token; empty when absent.
std::string digest_param(const std::string& value, const std::string& name)
{
    size_t at = 0;
    for (;;) {
        at = value.find(name, at);
        if (at == std::string::npos)
            return std::string();
        const bool starts = at == 0 || value[at - 1] == ' ' || value[at - 1] == ',';
        size_t eq = at + name.size();
        while (eq < value.size() && value[eq] == ' ')
            ++eq;
        if (starts && eq < value.size() && value[eq] == '=')
            break;
        at += name.size();
    }
    size_t i = value.find_first_not_of(' ', value.find('=', at) + 1);
    if (i == std::string::npos)
        return std::string();
    std::string out;
    if (value[i] != '"') {
        const size_t end = value.find_first_of(", ", i);
        return value.substr(i, end == std::string::npos ? std::string::npos : end - i);
    }
    for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size())
            ++i;
        out += value[i];
    }
    return out;
}

} // namespace

std::string http_digest_nonce_at(int64_t issued_s)
{
    char stamp[17];
    snprintf(stamp, sizeof(stamp), "%08x%08x", unsigned(uint32_t(issued_s)), unsigned(++nonce_serial));
    return nonce_for(stamp);
}

int http_digest_nonce_state(const std::string& nonce, int64_t now_s)
{
    if (nonce.size() != k_nonce_length)
        return 0;
    if (nonce_for(nonce.substr(0, 16)) != nonce)
        return 0;
    int64_t issued = int64_t(strtoul(nonce.substr(0, 8).c_str(), nullptr, 16));
    int64_t age = int64_t(uint32_t(now_s)) - issued;
    return age >= 0 && age <= http_nonce_lifetime_s ? 1 : -1;
}

std::string http_digest_nonce() { return http_digest_nonce_at(monotonic_seconds()); }

std::string http_unauthorized_reply(bool stale)
{
    return std::string("HTTP/1.1 401 UNAUTHORIZED\r\nServer: nodu\r\nWWW-Authenticate: Digest qop=\"auth\", realm=\"") +
           k_realm + "\", nonce=\"" + http_digest_nonce() + "\"" + (stale ? ", stale=true" : "") +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 17\r\nConnection: keep-alive\r\n\r\n"
           "401 Unauthorized\n";
}

const char* const http_user_param = "user";
const char* const http_pass_param = "pass";

bool is_credential_param(const std::string& name) { return name == http_user_param || name == http_pass_param; }

bool check_credentials(const std::string& user, const std::string& password)
{
    if (web_setting_no_auth())
        return true;
    if (user.empty() || user != k_user)
        return false;
    return password == web_setting_password();
}

bool http_digest_check(const std::string& method, const std::string& uri, const std::string& nonce,
                       const std::string& nc, const std::string& cnonce, const std::string& qop,
                       const std::string& response, bool& stale)
{
    stale = false;
    // Our challenge asks for qop "auth": its answer carries a nonce count of 8 hex
    // digits and a client nonce, which the count check needs.
    if (response.empty() || qop != "auth" || nc.size() != 8 || !is_hex(nc) || cnonce.empty())
        return false;
    const int64_t now = monotonic_seconds();
    int state = http_digest_nonce_state(nonce, now);
    // A nonce of our shape that this run did not issue comes from an earlier run of
    // the unit: a right answer to it is treated as stale, so that a browser holding
    // the right credentials retries with a fresh nonce without asking the user.
    if (state == 0 && !(nonce.size() == k_nonce_length && is_hex(nonce)))
        return false;
    // HA1 from the password in force now, so that a password change applies at once.
    std::string ha1 = md5_hex(std::string(k_user) + ":" + k_realm + ":" + web_setting_password());
    std::string ha2 = md5_hex(method + ":" + uri);
    if (md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2) != response)
        return false;
    // A right answer whose nonce expired, or whose count does not rise (a replay,
    // or requests that overtook each other): the client gets a fresh nonce with
    // stale=true and answers again without asking the user.
    if (state <= 0 || !nonce_counts().advance(uint32_t(strtoul(nonce.substr(8, 8).c_str(), nullptr, 16)),
                                              int64_t(strtoul(nonce.substr(0, 8).c_str(), nullptr, 16)),
                                              uint32_t(strtoul(nc.c_str(), nullptr, 16)), uint32_t(now),
                                              http_nonce_lifetime_s)) {
        stale = true;
        return false;
    }
    return true;
}

bool http_check_auth_header(const std::string& request, const std::string& method, std::string& user,
                            std::string& password, bool& stale)
{
    stale = false;
    if (web_setting_no_auth())
        return true;
    std::string value = get_authorization_header(request);
    if (value.empty())
        return false;
    if (is_basic_auth(value)) {
        if (!split_basic_credentials(value, user, password))
            return false;
        return check_credentials(user, password);
    }
    std::string uri, nc, cnonce, qop;
    parse_digest_fields(value, user, uri, nc, cnonce, qop, password);
    // An answer holds for the request it was made for: its uri is this request's
    // target (compared as sent, query included) and its response covers this
    // request's method.
    if (digest_param(value, "uri") != request_target(request))
        return false;
    std::string nonce = digest_field_value(value, "nonce");
    return http_digest_check(method, digest_param(value, "uri"), nonce, nc, cnonce, qop, password, stale);
}
