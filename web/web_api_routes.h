// The control API routes of the web server, entered before any stream route so
// that no stream URI can take over an API path.
#pragma once

class web_manager;

void register_api_routes(web_manager& server);
