/*
 * Dispatches a request path to one stored handler, whose result goes back to the caller unchanged.
 */
#include "web/http_service.h"

bool http_service::add_route(const std::string& path, http_handler handler, route_owner owner)
{
    return exact_.emplace(path, entry{std::move(handler), owner}).second;
}

bool http_service::add_substring_route(const std::string& key, http_handler handler)
{
    return substring_.emplace(key, std::move(handler)).second;
}

bool http_service::route(const http_route_request& request, http_reply& reply) const
{
    auto it = exact_.find(request.path);
    // A false from this handler is final; no substring route is tried after it.
    if (it != exact_.end())
        return it->second.handler(request, reply);
    // Keys run in sorted order, not registration order: with "/a" and "/a/b" present, path
    // "/a/b/c" goes to "/a".
    for (const auto& s : substring_) {
        if (request.path.find(s.first) != std::string::npos)
            return s.second(request, reply);
    }
    return false;
}

route_owner http_service::owner_of(const std::string& path) const
{
    auto it = exact_.find(path);
    // A path that only a substring route serves also gives none.
    return it == exact_.end() ? route_owner::none : it->second.owner;
}
