// Which requests of the web server need credentials: web UI files, stream routes
// and HLS segments are public unless the stream password switch guards them; the
// API, "/" (except for the Edge browser) and every other path need credentials.
#pragma once

#include <string>

#include "web/http_service.h"

struct http_access_settings {
    bool httpts_password_enable = false;
    bool onvif_password_enable = false;
};

// owner is the owner of the exact route of the path (none when there is none).
bool http_needs_auth(const std::string& path, route_owner owner, bool edge_browser,
                     const http_access_settings& settings);
