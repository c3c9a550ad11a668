/*
 * Holds the table of API paths and connects it to the web server. Each row gives a path, its
 * handler, its kind, its parameters and a description of the reply. The kind steers two things:
 * whether a request counts as changing state, and whether the handler runs directly or through
 * api_run_setter. register_api_routes installs the state rule first and then adds one route per
 * row, so a new path needs only a new row with the right kind.
 */
#include "web/web_api_routes.h"

#include "web/api_advanced.h"
#include "web/api_io.h"
#include "web/api_keys.h"
#include "web/api_maintenance.h"
#include "web/api_records.h"
#include "web/api_setter_check.h"
#include "web/api_start_page.h"
#include "web/api_system.h"
#include "web/http_origin.h"
#include "web/long_progress.h"
#include "web/web_manager.h"

namespace {

// The key table for the page: names, kinds, ranges and the keys that apply at the next start.
bool api_get_keys(const api_request&, api_reply& reply)
{
    // The first part of the reply is the content type, the second the body.
    reply.first = "text/xml";
    reply.second = api_keys_xml();
    return true;
}

} // namespace

const std::vector<api_route>& api_routes()
{
    using k = api_route_kind;
    // Built at the first call and kept for the life of the program, so the returned reference
    // stays valid. Setter rows leave the parameter and reply texts empty. A row whose handler
    // changes anything must not be marked as a getter, or the state rule below reports it as
    // changing nothing.
    static const std::vector<api_route> routes = {
        {"/reboot", api_reboot, k::action, "",
         "`succeed`, then the unit restarts once the reply has reached the client; from the reply on until the "
         "unit is back it takes no request: a new connection gets `503 Service Unavailable`, a request on an "
         "open one is not carried out and gets no reply (its connection closes)"},
        {"/reset", api_reset, k::action, "",
         "`succeed`, then the unit restarts with the factory settings (uploaded logos removed) once the reply has "
         "reached the client; from the reply on it takes no request, as after `/reboot`, and nothing saves the "
         "settings"},
        {"/get_version", api_get_version, k::getter, "", "`<version>` with the firmware version"},
        {"/get_sys", api_get_sys, k::getter, "", "`<sys>`: network, ports, modem and Wi-Fi settings"},
        {"/set_sys", api_set_sys, k::setter, "", ""},
        {"/get_adv", api_get_adv, k::getter, "", "`<adv>`: the advanced settings"},
        {"/set_adv", api_set_adv, k::setter, "", ""},
        {"/get_input", api_get_input, k::getter, "input (0-3)", "`<input>`: one input group's capture, audio and GB28181 settings"},
        {"/set_input", api_set_input, k::setter, "", ""},
        {"/get_output", api_get_output, k::getter, "input (0-3), output (0-3)",
         "`<output>`: one stream's encoder and output settings with its group's audio codec, bitrate and audio "
         "output switches"},
        {"/set_output", api_set_output, k::setter, "", ""},
        {"/get_osd", api_get_osd, k::getter, "input (0-3), enc_chn (0-3), osd_chn (0-3)",
         "`<osd>`: one overlay's settings"},
        {"/set_osd", api_set_osd, k::setter, "", ""},
        {"/get_status", api_get_status, k::getter, "", "`<status>`: signal, streams (each with the quantizer limits `min_qp` and `max_qp` its encoder "
         "uses), clients, disk and network state"},
        {"/get_wifi", api_get_wifi, k::getter, "", "`<wifi>`: the networks of the last Wi-Fi scan"},
        {"/get_record_files", api_get_record_files, k::getter, "", "the recorded files"},
        {"/set_time", api_set_misc, k::setter, "", ""},
        {"/set_misc", api_set_misc, k::setter, "", ""},
        {"/up_progress", api_up_progress, k::action, "id (the upload's id)",
         "`0` not started, `0.NN` under way, `1` done, `-1` failed or refused"},
        {"/threads", api_threads, k::getter, "", "`<list>`: the unit's threads"},
        {"/debug", api_debug, k::action,
         "cmd (cat, dmesg, lsusb, ifconfig, route, `ping HOST`), file (for cat: /proc/meminfo, /proc/cpuinfo, "
         "/proc/loadavg, /proc/uptime, /proc/net/dev and the DHCP lease files)",
         "the command's output as text; empty for anything else"},
        {"/get_keys", api_get_keys, k::getter, "",
         "`<keys>`: one `<key name route kind min max empty_clears next_start/>` per setter parameter"},
        {"/", api_index, k::getter, "", "the web UI's start page in the unit's language"},
    };
    return routes;
}

namespace {

// The API paths other than getters change state; a path not in the table counts as
// changing state too.
bool api_path_changes_state(const std::string& path)
{
    // Compares the whole path, so a path with anything added to it does not match its row.
    // "/get_sys" gives false; "/reboot" and "/up_progress" are actions and give true, as does an
    // unknown path.
    for (const api_route& route : api_routes())
        if (path == route.path)
            return route.kind != api_route_kind::getter;
    return true;
}

} // namespace

void register_api_routes(web_manager& server)
{
    // The rule is installed as a plain function pointer and looks the table up on each call, so it
    // needs no update when rows are added.
    http_set_api_state_rule(&api_path_changes_state);
    for (const api_route& route : api_routes()) {
        // Handler and kind are copied into locals and captured by value, so the stored route does
        // not refer to the loop variable.
        const api_handler handler = route.handler;
        const bool setter = route.kind == api_route_kind::setter;
        server.routes().add_route(route.path, [handler, setter](const api_request& request, http_reply& reply) {
            // Setters go through api_run_setter, which gets the handler along with the request;
            // getters and actions are called directly and answer for themselves.
            return setter ? api_run_setter(handler, request, reply) : handler(request, reply);
        });
    }
}
