#include "web/api_joined_rules.h"

#include "core/listen_ports.h"
#include "core/secret_params.h"
#include "core/settings.h"
#include "outputs/output_targets.h"
#include "web/api_value_check.h"

#include <mutex>

namespace {

const settings_key* stored_key(const api_key& key)
{
    return key.field ? find_settings_key(key.scope, key.field) : nullptr;
}

// A whole decimal number of up to nine digits (a port's form); false otherwise.
bool small_number(const std::string& text, uint32_t& number)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    number = uint32_t(std::stoul(text));
    return true;
}

// The port values the request gives besides the key's own, as validation would see them.
std::vector<port_value> given_ports(const api_request& request, const api_key& except, const key_index& index)
{
    std::vector<port_value> given;
    for (const auto& [name, text] : request.params) {
        const api_key* key = find_api_key(request.path, name);
        const settings_key* stored = key ? stored_key(*key) : nullptr;
        uint32_t number;
        if (!stored || key == &except || !is_listen_port_key(*stored) || !small_number(text, number)) continue;
        given.push_back({stored, index, number});
    }
    return given;
}

std::string port_refusal(const api_key& key, const std::string& value, const key_index& index,
                         const api_request& request)
{
    const settings_key* stored = stored_key(key);
    uint32_t number;
    if (!stored || !is_listen_port_key(*stored) || !small_number(value, number)) return "";
    const std::string conflict = listen_port_conflict(*stored, index, number, given_ports(request, key, index));
    return conflict.empty() ? "" : conflict + ": the unit binds each port once";
}

// The request's value of the route's key (its first) when the key's own checks take it;
// nullptr when the request leaves the stored value.
const std::string* taken_value(const api_request& request, const char* name)
{
    const std::string* given = api_find(request.params, name);
    const api_key* key = find_api_key(request.path, name);
    bool whole = false;
    return given && key && api_value_refusal(*key, *given, whole).empty() ? given : nullptr;
}

// The stored text of the route's key; false when the key has no stored text.
bool stored_text(const api_request& request, const char* name, const key_index& index, std::string& text)
{
    const api_key* key = find_api_key(request.path, name);
    const settings_key* stored = key ? stored_key(*key) : nullptr;
    if (!stored || stored->type != key_type::text) return false;
    text = settings_text(*static_cast<const std::string*>(stored->locate(index)));
    return true;
}

// The text a setter stores for a value of the route's key: a push URL in its masked
// form keeps the stored URL.
std::string text_stored_for(const api_request& request, const char* name, const key_index& index,
                            const std::string& given)
{
    std::string stored, value = given;
    if (is_push_url_key(name) && stored_text(request, name, index, stored) && !unmask_push_url(given, stored, value))
        value = given;
    return value;
}

// The target a request leaves the output at: the request's own (one the output
// cannot open included, so that the switch given with it is refused too), else the
// stored one. False when the key has no stored text.
bool target_after(const api_request& request, const api_output_need& need, const key_index& index,
                  std::string& text)
{
    if (const std::string* given = taken_value(request, need.target)) {
        text = text_stored_for(request, need.target, index, *given);
        return true;
    }
    return stored_text(request, need.target, index, text);
}

bool switched_on_after(const api_request& request, const char* name, const key_index& index)
{
    if (const std::string* given = taken_value(request, name)) return *given != "0";
    const api_key* key = find_api_key(request.path, name);
    const settings_key* stored = key ? stored_key(*key) : nullptr;
    if (!stored) return false;
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    const void* field = stored->locate(index);
    switch (stored->type) {
    case key_type::u32: return *static_cast<const uint32_t*>(field) != 0;
    case key_type::i32: return *static_cast<const int32_t*>(field) != 0;
    case key_type::atomic_u32: return static_cast<const std::atomic<uint32_t>*>(field)->load() != 0;
    case key_type::atomic_i32: return static_cast<const std::atomic<int32_t>*>(field)->load() != 0;
    default: return false;
    }
}

std::string need_refusal(const api_key& key, const std::string& value, const key_index& index,
                         const api_request& request)
{
    for (const api_output_need& need : api_output_needs()) {
        const std::string name = key.name;
        if (name != need.enable && name != need.target) continue;
        // A target is refused when its output could not open it, switched on or not.
        if (name == need.target) {
            const std::string target = text_stored_for(request, need.target, index, value);
            const std::string problem = target.empty() ? "" : need.problem(target);
            if (!problem.empty()) return problem;
        }
        std::string target;
        if (!target_after(request, need, index, target)) return "";
        if (!switched_on_after(request, need.enable, index)) return "";
        if (target.empty()) {
            if (name == need.enable) return std::string("needs ") + need.target + ", which is empty";
            return std::string("emptied while ") + need.enable + " stays on: switch it off with it";
        }
        // A target that its output cannot open: the request's, or one stored before this rule.
        const std::string problem = need.problem(target);
        if (!problem.empty() && name == need.enable) return std::string("needs ") + need.target + ": " + problem;
        return "";
    }
    return "";
}

} // namespace

const std::vector<api_output_need>& api_output_needs()
{
    static const std::vector<api_output_need> needs = {
        {"unicast_enable", "unicast_ip", unicast_target_problem, "a single host (not 0.0.0.0/8, multicast, "
                                                                   "broadcast or 240.0.0.0/4)"},
        {"multicast_enable", "multicast_ip", multicast_target_problem,
         "a multicast group, a single host or a broadcast address (not 0.0.0.0/8 or 240.0.0.0-255.255.255.254)"},
        {"rtmp_publish_enable", "rtmp_publish_uri", rtmp_push_target_problem,
         "rtmp://, rtmps:// or rtmpt:// with a host and an application path (rtmp://HOST[:PORT]/APP/STREAM), "
         "or rtsp://HOST[:PORT]/...; a port 1-65535"},
        {"srt_publish_enable", "srt_publish_uri", srt_push_target_problem,
         "srt://HOST:PORT[?streamid=..&passphrase=..], a port 1-65535"},
        {"hls_publish_enable", "hls_publish_uri", hls_push_target_problem,
         "https://HOST[:PORT]/PATH[?QUERY], a port 1-65535"},
    };
    return needs;
}

std::string api_joined_refusal(const api_key& key, const std::string& value, const key_index& index,
                               const api_request& request)
{
    if (std::string(key.route) != request.path) return "";
    const std::string port = port_refusal(key, value, index, request);
    if (!port.empty()) return port;
    return need_refusal(key, value, index, request);
}
