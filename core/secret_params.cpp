#include "core/secret_params.h"

#include "core/settings_keys.h"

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
        std::set<std::string> found = {"pass", "password", "old_password"};
        for_each_setting([&](const settings_key& key, const key_index&) {
            if (key.secret()) found.insert(key.name);
        });
        return found;
    }();
    return names;
}

bool starts_parameter(char c) { return c == '?' || c == '&' || c == '|' || c == ';'; }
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
            const bool secret = is_secret_param(text.substr(pos, equals - pos));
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
