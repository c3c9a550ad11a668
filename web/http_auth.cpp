#include "web/http_auth.h"

#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <mutex>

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

std::string nonce_for(const std::string& time_hex)
{
    return time_hex + md5_hex(nonce_key() + ":" + time_hex).substr(0, 16);
}

int nonce_state(const std::string& nonce) { return http_digest_nonce_state(nonce, monotonic_seconds()); }

} // namespace

std::string http_digest_nonce_at(int64_t issued_s)
{
    char time_hex[9];
    snprintf(time_hex, sizeof(time_hex), "%08x", unsigned(uint32_t(issued_s)));
    return nonce_for(time_hex);
}

int http_digest_nonce_state(const std::string& nonce, int64_t now_s)
{
    if (nonce.size() != 24)
        return 0;
    std::string time_hex = nonce.substr(0, 8);
    if (nonce_for(time_hex) != nonce)
        return 0;
    int64_t issued = int64_t(strtoul(time_hex.c_str(), nullptr, 16));
    int64_t age = int64_t(uint32_t(now_s)) - issued;
    return age >= 0 && age <= http_nonce_lifetime_s ? 1 : -1;
}

std::string http_digest_nonce() { return http_digest_nonce_at(monotonic_seconds()); }

std::string http_unauthorized_reply(bool stale)
{
    return std::string("HTTP/1.1 401 UNAUTHORIZED\r\nServer: nodu\r\nWWW-Authenticate: Digest qop=\"auth\", realm=\"") +
           k_realm + "\", nonce=\"" + http_digest_nonce() + "\"" + (stale ? ", stale=true" : "") +
           "\r\nContent-Type: text/html\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
}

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
    if (response.empty())
        return false;
    int state = nonce_state(nonce);
    // A nonce of our shape that this run did not issue comes from an earlier run of
    // the unit: a right answer to it is treated as stale, so that a browser holding
    // the right credentials retries with a fresh nonce without asking the user.
    if (state == 0 && !(nonce.size() == 24 && nonce.find_first_not_of("0123456789abcdef") == std::string::npos))
        return false;
    // HA1 from the password in force now, so that a password change applies at once.
    std::string ha1 = md5_hex(std::string(k_user) + ":" + k_realm + ":" + web_setting_password());
    std::string ha2 = md5_hex((method == "POST" ? "POST:" : "GET:") + uri);
    bool ok = md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2) == response;
    if (ok && state <= 0) {
        stale = true;
        return false;
    }
    return ok;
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
    std::string nonce = digest_field_value(value, "nonce");
    return http_digest_check(method, uri, nonce, nc, cnonce, qop, password, stale);
}
