// The control API routes of the web server, entered before any stream route so
// that no stream URI can take over an API path. The table says for each route what
// it takes and answers, for the server and for the API reference.
#pragma once

#include "web/api_request.h"

#include <vector>

class web_manager;

enum class api_route_kind : uint8_t {
    getter, // answers an XML document
    setter, // stores settings; answers "succeed" or "failed" with the refused keys
    action, // does something and answers a short text
};

struct api_route {
    const char* path;
    api_handler handler;
    api_route_kind kind;
    const char* params; // the parameters of a getter or action ("" for none); setters: the key table
    const char* reply;  // what it answers
};

// The routes in their registration order.
const std::vector<api_route>& api_routes();

void register_api_routes(web_manager& server);
