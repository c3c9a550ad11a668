#include "core/secret_params.h"

#include "core/settings_keys.h"
#include "core/text_utils.h"

#include <cctype>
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

bool has_scheme(const std::string& url, const char* scheme)
{
    const std::string lowered = lower(url.substr(0, url.find("://")));
    return url.find("://") != std::string::npos && lowered == scheme;
}

// The query parameters of a URL that carry a credential.
bool is_credential_query_name(const std::string& name)
{
    static const std::set<std::string> names = {
        "passphrase", "cid", "key", "streamkey", "stream_key", "token", "access_token", "auth", "secret",
        "pass", "password", "pwd", "sig", "signature", "api_key", "apikey", "psk"};
    return names.count(lower(name)) != 0;
}

// Where a parameter may start: at the text's start and after each of these.
bool separates(char c)
{
    return c == '?' || c == '&' || c == '|' || c == ';' || isspace(static_cast<unsigned char>(c));
}

// Nested push URLs are unfolded this deep; a deeper one is masked whole.
const int k_max_nesting = 4;

// Where the value that starts at start ends. The request parser ends a value at
// "=", "?", "&" or "|" and starts the next parameter after "?", "&" or "|". A plain
// value ends at the first separator, so that a parameter the parser would find after
// it is looked at on its own. A secret or a push URL runs on to the next "&", "|" or
// blank, so that all of what the parser could take from it lies in the part that is
// masked or unfolded.
size_t value_end(const std::string& text, size_t start, bool whole)
{
    size_t end = start;
    while (end < text.size() &&
           (whole ? text[end] != '&' && text[end] != '|' && text[end] != ' ' : !separates(text[end])))
        ++end;
    return end;
}

std::string masked_params_nested(const std::string& text, int depth)
{
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        if (separates(text[pos])) {
            out += text[pos++];
            continue;
        }
        size_t equals = pos;
        while (equals < text.size() && text[equals] != '=' && !separates(text[equals])) ++equals;
        if (equals == text.size() || text[equals] != '=') {
            out.append(text, pos, equals - pos);
            pos = equals;
            continue;
        }
        // The name as the parser reads it: "pa%73s" is "pass".
        std::string name = text.substr(pos, equals - pos);
        url_decode(name);
        const bool secret = is_secret_param(name);
        const bool push_url = !secret && is_push_url_key(name);
        const size_t start = equals + 1;
        const size_t end = value_end(text, start, secret || push_url);
        out.append(text, pos, start - pos);
        if (secret || (push_url && depth >= k_max_nesting)) {
            out += "***";
        } else if (push_url) {
            // What the parser could read in it is masked as it arrived; then it is
            // shown decoded with its key masked, and what the decoded form carries
            // (a query of its own, parameters in a value without a scheme) masked too.
            std::string value = masked_params_nested(text.substr(start, end - start), depth + 1);
            url_decode(value);
            out += masked_params_nested(masked_push_url(value), depth + 1);
        } else {
            out.append(text, start, end - start);
        }
        pos = end;
    }
    return out;
}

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

std::string masked_params(const std::string& text) { return masked_params_nested(text, 0); }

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
    // Elsewhere the credentials are parameters of the query (an SRT passphrase, the
    // stream key "cid" of an HLS upload URL, a token or signature).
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
        const size_t equals = pair.find('=');
        if (equals != std::string::npos && is_credential_query_name(pair.substr(0, equals)))
            tail += pair.substr(0, equals + 1) + k_mask;
        else
            tail += pair;
        pos = end;
    }
    return out + tail + rest.substr(pos);
}

bool is_push_url_key(const std::string& name)
{
    const std::string key = lower(name);
    return key == "rtmp_publish_uri" || key == "srt_publish_uri" || key == "hls_publish_uri";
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
