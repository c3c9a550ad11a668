#include "core/secret_params.h"

#include "core/settings_keys.h"

#include <cctype>
#include <cstdlib>
#include <set>

namespace {

std::string lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

const std::set<std::string>& secret_key_names()
{
    static const std::set<std::string> names = [] {
        std::set<std::string> found = {"pass", "password", "old_password", "passphrase"};
        for_each_setting([&](const settings_key& key, const key_index&) {
            if (key.secret()) found.insert(key.name);
        });
        return found;
    }();
    return names;
}

const char k_mask[] = "********";

bool starts_parameter(char c) { return c == '?' || c == '&' || c == '|' || c == ';'; }

bool has_scheme(const std::string& url, const char* scheme)
{
    const std::string lowered = lower(url.substr(0, url.find("://")));
    return url.find("://") != std::string::npos && lowered == scheme;
}

// "%41" and "+" as a form decodes them; other bytes as they are.
std::string percent_decoded(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}
bool ends_value(char c) { return c == '&' || c == '|' || c == ';' || isspace(static_cast<unsigned char>(c)); }

} // namespace

bool is_secret_param(const std::string& name)
{
    const std::string key = lower(name);
    for (const std::string& secret : secret_key_names()) {
        if (key == secret) return true;
        // A prefixed form: "wifi_psk" sets the access point's "psk".
        if (key.size() > secret.size() && key.compare(key.size() - secret.size(), secret.size(), secret) == 0 &&
            key[key.size() - secret.size() - 1] == '_')
            return true;
    }
    return false;
}

std::string masked_params(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        // One name=value pair from pos (or plain text up to the next separator).
        size_t equals = pos;
        while (equals < text.size() && text[equals] != '=' && !starts_parameter(text[equals]) &&
               !ends_value(text[equals]))
            ++equals;
        if (equals < text.size() && text[equals] == '=') {
            const std::string name = text.substr(pos, equals - pos);
            const bool secret = is_secret_param(name);
            if (is_push_url_key(name)) {
                // A push URL runs to the pair's end and is shown decoded, its key masked.
                size_t end = equals + 1;
                while (end < text.size() && !ends_value(text[end])) ++end;
                out.append(text, pos, equals + 1 - pos);
                out += masked_push_url(percent_decoded(text.substr(equals + 1, end - equals - 1)));
                pos = end;
                while (pos < text.size() && (starts_parameter(text[pos]) || ends_value(text[pos]))) out += text[pos++];
                continue;
            }
            // A secret value runs to the pair's end; any other value also ends at a "?",
            // which may start the query of a path that holds an "=".
            size_t end = equals + 1;
            while (end < text.size() && !ends_value(text[end]) && (secret || text[end] != '?')) ++end;
            out.append(text, pos, equals + 1 - pos);
            if (secret) out += "***";
            else out.append(text, equals + 1, end - equals - 1);
            pos = end;
        } else {
            out.append(text, pos, equals - pos);
            pos = equals;
        }
        // Separators pass through; the text after each may start a parameter.
        while (pos < text.size() && (starts_parameter(text[pos]) || ends_value(text[pos]))) out += text[pos++];
    }
    return out;
}

std::string masked_push_url(const std::string& url)
{
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return url;
    const size_t authority = scheme_end + 3;
    size_t authority_end = url.find_first_of("/?#", authority);
    if (authority_end == std::string::npos) authority_end = url.size();
    std::string out = url.substr(0, authority);
    // user:password@host keeps the user.
    const size_t at = url.rfind('@', authority_end);
    if (at != std::string::npos && at >= authority) {
        const size_t colon = url.find(':', authority);
        if (colon != std::string::npos && colon < at)
            out += url.substr(authority, colon + 1 - authority) + k_mask + url.substr(at, authority_end - at);
        else
            out += url.substr(authority, authority_end - authority);
    } else {
        out += url.substr(authority, authority_end - authority);
    }
    const std::string rest = url.substr(authority_end);
    const bool keyed_path = has_scheme(url, "rtmp") || has_scheme(url, "rtmps") || has_scheme(url, "rtmpt") ||
                            has_scheme(url, "rtmpe") || has_scheme(url, "rtmpte") || has_scheme(url, "rtsp");
    if (keyed_path) {
        // The first path element is the application; what follows is the key.
        if (rest.empty() || rest[0] != '/') return out + rest;
        const size_t element_end = rest.find_first_of("/?", 1);
        if (element_end == std::string::npos || element_end + 1 >= rest.size()) return out + rest;
        return out + rest.substr(0, element_end + 1) + k_mask;
    }
    // Elsewhere only a passphrase parameter of the query is a secret.
    std::string tail;
    size_t pos = 0;
    while (pos < rest.size()) {
        const size_t name_at = rest.find_first_of("?&", pos);
        if (name_at == std::string::npos) break;
        tail += rest.substr(pos, name_at + 1 - pos);
        pos = name_at + 1;
        size_t end = rest.find('&', pos);
        if (end == std::string::npos) end = rest.size();
        const std::string pair = rest.substr(pos, end - pos);
        if (lower(pair.substr(0, 11)) == "passphrase=") tail += pair.substr(0, 11) + k_mask;
        else tail += pair;
        pos = end;
    }
    return out + tail + rest.substr(pos);
}

bool is_push_url_key(const std::string& name)
{
    const std::string key = lower(name);
    return key == "rtmp_publish_uri" || key == "srt_publish_uri";
}

bool unmask_push_url(const std::string& received, const std::string& stored, std::string& value)
{
    if (received.find(k_mask) == std::string::npos) {
        value = received;
        return true;
    }
    if (received != masked_push_url(stored)) return false;
    value = stored;
    return true;
}
