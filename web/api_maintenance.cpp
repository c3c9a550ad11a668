#include "web/api_maintenance.h"

#include "core/settings.h"
#include "core/settings_files.h"
#include "core/system_clock.h"
#include "core/system_utils.h"
#include "core/thread_registry.h"
#include "platform/os/shell.h"
#include "network/tty.h"
#include "network/wifi.h"
#include "outputs/rtsp_server.h"
#include "network/wifi_status.h"
#include "web/api_records.h"
#include "web/status_report.h"
#include "web/web_manager.h"
#include "web/reboot_after_reply.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <glob.h>
#include <limits>

namespace {

const char k_declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// Only names made of letters, digits, dots and hyphens (a host name or an IPv4
// address) reach ping, and never through a shell.
bool is_host_name(const std::string& text)
{
    if (text.empty() || text.size() > 253 || text[0] == '-')
        return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
            return false;
    return true;
}

// The files the diagnostic route shows: what a support engineer asks for, and no
// file that holds a secret.
bool cat_allowed(const std::string& name)
{
    static const char* const allowed[] = {"/proc/meminfo", "/proc/cpuinfo", "/proc/loadavg", "/proc/uptime",
                                          "/proc/net/dev", "/tmp/eth0_dhcp_ip", "/tmp/eth0_dhcp_mask",
                                          "/tmp/eth0_dhcp_route"};
    for (const char* a : allowed)
        if (name == a)
            return true;
    return false;
}

} // namespace

bool api_reboot(const api_request& request, api_reply& reply)
{
    api_reply_text(reply, "succeed");
    web_reboot_once_answered();
    return true;
}

// Back to the factory settings: the changed settings file and the uploaded logos
// go; the unit restarts with the defaults and the install folder's persistent file.
// A settings file left in /tmp is not copied in: any local process can write there.
bool api_reset(const api_request& request, api_reply& reply)
{
    std::string dir = base_dir();
    // From here on nothing saves the settings: a change made before the restart
    // would write the old ones back.
    begin_factory_reset();
    glob_t found{};
    if (glob((dir + "logo*.*").c_str(), 0, nullptr, &found) == 0)
        for (size_t i = 0; i < found.gl_pathc; ++i)
            std::remove(found.gl_pathv[i]);
    globfree(&found);
    api_reply_text(reply, "succeed");
    web_reboot_once_answered();
    return true;
}

bool api_get_version(const api_request& request, api_reply& reply)
{
    reply.first = "text/xml";
    reply.second = std::string(k_declaration) + "<version>\r\n1.77</version>\r\n";
    return true;
}

bool api_get_status(const api_request& request, api_reply& reply)
{
    xml_stream xml;
    status_xml(xml);
    xml << "<user>\r\n";
    web_manager* server = web_server();
    xml.write_uint("ts0", server ? uint32_t(server->streams().ts_clients()) : 0);
    xml.write_uint("flv0", server ? uint32_t(server->streams().flv_clients()) : 0);
    xml.write_uint("pri0", server ? uint32_t(server->streams().private_clients()) : 0);
    xml.write_uint("web", server ? uint32_t(server->session_count()) : 0);
    xml.write_uint("rtsp", uint32_t(rtsp_connection_count()));
    xml << "</user>\r\n";
    api_reply_xml(reply, "status", xml.str());
    return true;
}

bool api_threads(const api_request& request, api_reply& reply)
{
    reply.first = "text/xml";
    reply.second = k_declaration + thread_report_xml();
    return true;
}

// One handler for /set_time and /set_misc: the clock, the recording parameters,
// then learning a serial command (type 1 starts learning a slot, type 2 asks about it).
bool api_set_misc(const api_request& request, api_reply& reply)
{
    api_reply_text(reply, "succeed");
    uint32_t seconds = 0;
    // The unit's 32-bit time_t ends in January 2038: a later time would set its
    // clock to 1901, so it is refused there like an implausibly early one.
    if (api_uint(request.params, "sync_time", seconds) && seconds > 1200000000u &&
        uintmax_t(seconds) <= uintmax_t(std::numeric_limits<time_t>::max()))
        set_system_time(time_t(seconds));
    // A recording that cannot start says why, below a first line "failed".
    const std::string refused = apply_record_params(request.params);
    if (!refused.empty())
        api_reply_text(reply, "failed\n" + refused);
    uint32_t slot = 0;
    if (api_uint(request.params, "index", slot) && slot > 19)
        slot = 0;
    uint32_t command = 255;
    if (api_uint(request.params, "tty_cmd", command)) {
        const int answer = tty_cmd_study(command > 2 ? 255 : int(command), slot);
        // Asking about a slot (2) is answered in a line of its own below the first
        // line, which stays about the whole request.
        const std::string first = reply.second.substr(0, reply.second.find('\n'));
        const std::string below = reply.second.size() > first.size() ? reply.second.substr(first.size()) : "";
        if (command == 2 && answer == -1)
            api_reply_text(reply, "failed" + below + "\ntty_cmd: refused: slot " + std::to_string(slot) +
                                      " is not the one being learned");
        else if (command == 2 && answer == 0)
            api_reply_text(reply, first + below + "\ntty_cmd: stored nothing, is studying");
    }
    return true;
}

bool api_get_wifi(const api_request& request, api_reply& reply)
{
    reply.first = "text/xml";
    reply.second = k_declaration + wifi_get_scan_xml();
    route_check_reset_passes();
    return true;
}

bool api_debug(const api_request& request, api_reply& reply)
{
    const std::string* cmd = api_find(request.params, "cmd");
    const std::string* file = api_find(request.params, "file");
    std::string command = cmd ? *cmd : "";
    reply.first = "text/txt";
    reply.second.clear();
    if (command == "cat") {
        if (file && cat_allowed(*file))
            reply.second = read_file(*file);
    } else if (command == "dmesg" || command == "lsusb" || command == "ifconfig" || command == "route") {
        get_command_output(command, reply.second);
    } else if (command.compare(0, 4, "ping") == 0) {
        std::string host = command.size() > 5 && command[4] == ' ' ? command.substr(5) : "";
        std::vector<std::string> argv{"ping"};
        if (is_host_name(host))
            argv.push_back(host);
        else if (!host.empty())
            return true;
        for (const char* word : {"-w", "1", "-W", "1", "-c", "1"})
            argv.push_back(word);
        shell_exec_read(argv, reply.second);
    }
    return true;
}
