/*
 * Tells requests made by other sites' pages from the unit's own by bringing the request's Host and
 * the origins the browser reports to one spelling, so that plain string comparison decides.
 * Separately, a process-wide rule pointer, set by one call and read by another, sorts API paths by
 * whether they change state.
 */
#include "web/http_origin.h"

#include <atomic>

#include "web/http_request.h"

namespace {

std::string lower(std::string text)
{
    for (char& c : text)
        c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return text;
}

// "scheme://host[:port]" in lower case, ":80" of http left out; empty when the text
// does not start with a scheme and an authority.
std::string origin_of(const std::string& url)
{
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0)
        return "";
    size_t end = url.find_first_of("/?#", scheme_end + 3);
    if (end == std::string::npos)
        end = url.size();
    if (end == scheme_end + 3)
        return "";
    std::string origin = lower(url.substr(0, end));
    if (origin.compare(0, 7, "http://") == 0 && origin.size() > 10 && origin.compare(origin.size() - 3, 3, ":80") == 0)
        origin.resize(origin.size() - 3);
    return origin;
}

} // namespace

bool http_from_elsewhere(const std::string& head)
{
    const std::vector<std::string> hosts = get_header_values(head, "Host");
    // One Host only: with two, which origin is the unit's cannot be told.
    const std::string own = hosts.size() == 1 && !hosts[0].empty() ? origin_of("http://" + hosts[0]) : "";
    // An Origin of "null" has no scheme, so origin_of returns an empty string, which never equals
    // a non-empty own: it counts as elsewhere.
    for (const std::string& origin : get_header_values(head, "Origin"))
        if (own.empty() || origin_of(origin) != own)
            return true;
    for (const std::string& referer : get_header_values(head, "Referer"))
        if (own.empty() || origin_of(referer) != own)
            return true;
    for (const std::string& site : get_header_values(head, "Sec-Fetch-Site")) {
        const std::string value = lower(site);
        if (value == "cross-site" || value == "same-site")
            return true;
    }
    return false;
}

namespace {

std::atomic<bool (*)(const std::string&)> g_api_state_rule{nullptr};

} // namespace

void http_set_api_state_rule(bool (*changes_state)(const std::string& path))
{
    g_api_state_rule = changes_state;
}

bool http_changes_state(const std::string& path, route_owner owner)
{
    if (owner != route_owner::api)
        return false;
    // One atomic load into a local: the null test and the call see the same pointer even if the
    // rule is set meanwhile.
    bool (*rule)(const std::string&) = g_api_state_rule;
    return rule == nullptr || rule(path);
}
