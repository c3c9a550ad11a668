#include "web/web_api_routes.h"

#include "web/web_manager.h"

// The API paths in their registration order. Their handlers arrive with the
// settings and maintenance API; until then each answers an empty 200 reply, so
// that the paths, their order and their access rules already hold.
void register_api_routes(web_manager& server)
{
    static const char* const paths[] = {
        "/reboot",  "/reset",   "/get_version", "/get_sys",    "/set_sys",    "/get_adv",
        "/set_adv", "/get_input", "/set_input",  "/get_output", "/set_output", "/get_osd",
        "/set_osd", "/get_status", "/get_wifi",  "/get_record_files", "/set_time", "/set_misc",
        "/up_progress", "/threads", "/debug", "/"};
    for (const char* path : paths) {
        server.routes().add_route(path, [](const std::string&, http_params, http_reply&, const std::string&,
                                           const std::string&, uint64_t, int, uint32_t) { return true; });
    }
}
