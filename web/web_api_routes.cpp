#include "web/web_api_routes.h"

#include "web/api_advanced.h"
#include "web/api_io.h"
#include "web/api_records.h"
#include "web/api_start_page.h"
#include "web/api_system.h"
#include "web/web_manager.h"

namespace {

bool empty_reply(const std::string&, http_params, http_reply&, const std::string&, const std::string&, uint64_t, int,
                 uint32_t)
{
    return true;
}

} // namespace

// The API paths in their registration order. A path whose handler has not arrived
// yet answers an empty 200 reply, so that the paths, their order and their access
// rules already hold.
void register_api_routes(web_manager& server)
{
    using handler_fn = bool (*)(const std::string&, http_params, http_reply&, const std::string&,
                                const std::string&, uint64_t, int, uint32_t);
    static const std::pair<const char*, handler_fn> routes[] = {
        {"/reboot", nullptr},          {"/reset", nullptr},         {"/get_version", nullptr},
        {"/get_sys", api_get_sys},     {"/set_sys", api_set_sys},   {"/get_adv", api_get_adv},
        {"/set_adv", api_set_adv},     {"/get_input", api_get_input}, {"/set_input", api_set_input},
        {"/get_output", api_get_output}, {"/set_output", api_set_output}, {"/get_osd", api_get_osd},
        {"/set_osd", api_set_osd},     {"/get_status", nullptr},    {"/get_wifi", nullptr},
        {"/get_record_files", api_get_record_files}, {"/set_time", api_set_misc_records},
        {"/set_misc", api_set_misc_records},
        {"/up_progress", nullptr},     {"/threads", nullptr},       {"/debug", nullptr},
        {"/", api_index}};
    for (const auto& route : routes) server.routes().add_route(route.first, route.second ? route.second : empty_reply);
}
