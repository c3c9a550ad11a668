#include "web/http_service.h"

bool http_service::add_route(const std::string& path, http_handler handler, route_owner owner)
{
    return exact_.emplace(path, entry{std::move(handler), owner}).second;
}

bool http_service::add_substring_route(const std::string& key, http_handler handler)
{
    return substring_.emplace(key, std::move(handler)).second;
}

bool http_service::route(const std::string& path, const http_params& params, http_reply& reply,
                         const std::string& user, const std::string& password, uint64_t session, int local_port,
                         uint32_t local_ip) const
{
    auto it = exact_.find(path);
    if (it != exact_.end())
        return it->second.handler(path, params, reply, user, password, session, local_port, local_ip);
    for (const auto& s : substring_) {
        if (path.find(s.first) != std::string::npos)
            return s.second(path, params, reply, user, password, session, local_port, local_ip);
    }
    return false;
}

route_owner http_service::owner_of(const std::string& path) const
{
    auto it = exact_.find(path);
    return it == exact_.end() ? route_owner::none : it->second.owner;
}
