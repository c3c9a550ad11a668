/*
 * Keeps the tunnel client running: a check that finds the tunnel enabled and no client writes a
 * new configuration from the template and the current settings, then starts the program in the
 * background. A refused server address or a failed write ends the start there, and the next check
 * tries again.
 */
#include "network/frpc.h"

#include "core/atomic_file.h"
#include "core/settings.h"
#include "core/system_utils.h"
#include "network/helper_process.h"
#include "network/net_command.h"
#include "network/net_values.h"

#include <cstdio>

bool frpc_config_text(const std::string& template_text, std::string& out)
{
    // The address is checked before out is touched, so a refusal leaves the caller's text as it
    // was.
    std::string address = settings_text(g_system_config.frp_server_addr);
    if (!net_host_ok(address)) {
        printf("frpc: server address \"%s\" refused\n", address.c_str());
        return false;
    }
    out = template_text;
    replace_first_text(out, "%%frp_server_addr%%", address);
    replace_first_text(out, "%%frp_server_port%%", std::to_string(g_system_config.frp_server_port));
    replace_first_text(out, "%%frp_remote_port%%", std::to_string(g_system_config.frp_remote_port));
    return true;
}

bool frpc_write_config()
{
    std::string text;
    if (!frpc_config_text(read_file("/tmp/frpc.txt"), text))
        return false;
    // The template may carry the server's token: readable by root only.
    if (!replace_file_atomically("/tmp/frpc.ini", text, 0600)) {
        printf("open file %s failed\n", "/tmp/frpc.ini");
        return false;
    }
    return true;
}

void frpc_start()
{
    if (!frpc_write_config())
        return;
    net_run_background({"/tmp/frpc", "-c", "/tmp/frpc.ini"}, echo::on);
}

void frpc_check()
{
    if (!g_system_config.frp_enable)
        return;
    if (helper_running("frpc"))
        return;
    // Ends any frpc that the length test on the listing did not count, before a new one starts.
    net_run({"killall", "frpc"}, echo::off);
    frpc_start();
}
