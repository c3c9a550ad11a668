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

// Encoded names are unfolded this deep; a deeper one that decodes to something else
// is masked whole.
const int k_max_nesting = 4;

// Where a secret, a push URL or a value without a name ends: the next "&" or " "
// (which ends a request line's URL). The request parser ends a value only at "&" and
// reads "|", "?", ";" and tabs as part of it, so all of what it (or a more lenient
// reader) could take from such a value lies in the part masked.
size_t run_end(const std::string& text, size_t start)
{
    size_t end = start;
    while (end < text.size() && text[end] != '&' && text[end] != ' ') ++end;
    return end;
}

enum class carries { nothing, secret, push_url };

// What a name carries, read as decoded and as a lenient reader could read it:
// without blanks around it ("+srt_key"), and its last part when it holds separators
// or an "=" of its own ("x%26srt_key" decodes to "x&srt_key").
carries kind_of_name(const std::string& decoded)
{
    static const char blanks[] = " \t\n\v\f\r";
    const size_t first = decoded.find_first_not_of(blanks);
    if (first == std::string::npos) return carries::nothing;
    std::string name = decoded.substr(first, decoded.find_last_not_of(blanks) + 1 - first);
    const size_t cut = name.find_last_of("?&|;= \t\n\v\f\r");
    if (cut != std::string::npos) name.erase(0, cut + 1);
    if (is_secret_param(name)) return carries::secret;
    if (is_push_url_key(name)) return carries::push_url;
    return carries::nothing;
}

std::string masked_params_nested(const std::string& text, int depth);

// A name or value as it may be shown: as it arrived, unless its decoded form holds a
// secret parameter of its own ("srt_key%3DS3cret"): then it is masked whole, so that
// no decoded text (nor a line break in it) reaches the log.
std::string shown_token(const std::string& raw, const std::string& decoded, int depth)
{
    if (decoded == raw) return raw;
    if (depth >= k_max_nesting) return "***";
    return masked_params_nested(decoded, depth + 1) == decoded ? raw : "***";
}

// The text read as the request parser reads a query, and as more lenient readers
// could: name=value pairs after separators, and after each "=" inside a value ("a=b=c"
// may be read as "b=c"). A secret's value is masked, a push URL is shown in its log
// form, and what could be a secret sent without a proper name is masked: the value
// of a pair without a name ("&=...", as in "rtmp_publish_uri&=rtmp://h/live/KEY") and
// a piece without "=" that follows a secret name standing alone ("srt_key&S3cret").
std::string masked_params_nested(const std::string& text, int depth)
{
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    bool piece_start = true;   // pos begins a piece (after a separator)
    bool after_secret = false; // the last piece was a secret name without a value
    while (pos < text.size()) {
        if (separates(text[pos])) {
            out += text[pos++];
            piece_start = true;
            continue;
        }
        size_t end = pos;
        while (end < text.size() && text[end] != '=' && !separates(text[end])) ++end;
        const std::string raw = text.substr(pos, end - pos);
        std::string decoded = raw;
        url_decode(decoded);
        const std::string shown = shown_token(raw, decoded, depth);
        if (end < text.size() && text[end] == '=') {
            const carries kind = raw.empty() && piece_start ? carries::secret : kind_of_name(decoded);
            out += shown;
            out += '=';
            pos = end + 1;
            if (kind != carries::nothing) {
                const size_t value_end = run_end(text, pos);
                std::string value = text.substr(pos, value_end - pos);
                if (kind == carries::push_url) {
                    url_decode(value);
                    out += loggable_url(value);
                } else if (!value.empty() || !raw.empty()) {
                    out += "***";
                }
                pos = value_end;
            }
            if (piece_start) after_secret = false;
        } else {
            if (piece_start && after_secret && !raw.empty()) {
                out += "***";
                after_secret = false;
            } else {
                out += shown;
                if (piece_start && !raw.empty()) after_secret = kind_of_name(decoded) != carries::nothing;
            }
            pos = end;
        }
        piece_start = false;
    }
    return out;
}

bool safe_url_text(const std::string& text)
{
    for (char c : text)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' && c != ':' && c != '[' &&
            c != ']')
            return false;
    return true;
}

bool valid_scheme(const std::string& scheme)
{
    if (scheme.empty() || !isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (char c : scheme)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    return true;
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

std::string loggable_url(const std::string& url)
{
    if (url.empty()) return url;
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos || !valid_scheme(url.substr(0, scheme_end))) return "***";
    const size_t authority = scheme_end + 3;
    size_t authority_end = url.find_first_of("/?#", authority);
    if (authority_end == std::string::npos) authority_end = url.size();
    const std::string host = url.substr(authority, authority_end - authority);
    std::string out = url.substr(0, authority);
    // User information (its password may hold "/" or "?" as typed) or a host of
    // other characters: nothing of it is shown.
    if (url.find('@', authority) != std::string::npos || !safe_url_text(host)) return out + "***";
    out += host;
    if (authority_end == url.size()) return out;
    return out + url[authority_end] + "***";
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
