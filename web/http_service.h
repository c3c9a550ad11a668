// The web server's routes: an exact route map (path -> handler) and a substring
// route map (key found anywhere in the path -> handler). A path already present
// keeps its first handler, so API routes, registered first, can never be taken
// over by a stream URI or an ONVIF path.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "web/http_request.h"

// {content type, body}.
using http_reply = std::pair<std::string, std::string>;
// A handler that has queued its whole reply on the connection itself sets this
// content type: the session sends nothing more for the request, and closes the
// connection after the reply when the request asked for the close.
constexpr const char http_reply_already_sent[] = "already-sent";
// A handler that has queued a live stream's head and made the connection one of the
// stream's viewers sets this content type: the stream follows on the connection,
// which stays open while the client reads it, whatever the request asked.
constexpr const char http_reply_streaming[] = "streaming";
// A handler that built the whole reply, its head included, sets this content type
// and the reply as the body: the session sends it as it is.
constexpr const char http_reply_whole[] = "whole";
// A handler that could not do the work sets this content type and the status line
// ("501 Not Implemented") as the body; the session answers with that status.
constexpr const char http_error_reply[] = "error";

// One routed request as its handler sees it: the path, the parameters in their order,
// the verified user and password (empty when the request carried none), the session,
// and the local port and IPv4 address the request came in on.
struct http_route_request {
    std::string path;
    http_params params;
    std::string user;
    std::string password;
    uint64_t session_id = 0;
    int local_port = 0;
    uint32_t local_address = 0;
    // A HEAD request: a handler that queues its own bytes queues the head alone.
    bool head_only = false;
    // The pieces of the query or form body that were no name=value pair, as sent.
    std::vector<std::string> malformed;
};

using http_handler = std::function<bool(const http_route_request& request, http_reply& reply)>;

// Who owns an exact route; the access policy asks this rather than comparing paths
// with the settings, so it always matches what is actually served.
enum class route_owner {
    none,          // no exact route
    api,   // API and ONVIF handlers
    stream // a live stream route (TS, JPEG, MJPEG, HLS, FLV, private, fMP4), which
           // httpts_password_enable guards like the HLS segments and fMP4 HLS files
};

class http_service {
public:
    // Inserts unless the path is already present; true when inserted.
    bool add_route(const std::string& path, http_handler handler, route_owner owner = route_owner::api);
    bool add_substring_route(const std::string& key, http_handler handler);

    // Runs the handler of the request's path: the exact route, else the first
    // substring route found in it; false when there is none.
    bool route(const http_route_request& request, http_reply& reply) const;
    route_owner owner_of(const std::string& path) const;

private:
    struct entry {
        http_handler handler;
        route_owner owner;
    };
    std::map<std::string, entry> exact_;
    std::map<std::string, http_handler> substring_;
};
