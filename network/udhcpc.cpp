/*
 * Starts and stops one udhcpc per interface, linked only by the pid file: the start passes its
 * path to the client, and the stop reads the id back from it.
 */
#include "network/udhcpc.h"

#include "core/settings.h"
#include "network/helper_process.h"
#include "network/net_command.h"
#include "network/net_values.h"

#include <cstdio>
#include <cstdlib>

int udhcpc_start(const std::string& ifname)
{
    // The name becomes part of a path under /tmp; this check keeps slashes out.
    if (!net_ifname_ok(ifname)) {
        printf("udhcpc: interface name \"%s\" refused\n", ifname.c_str());
        return -1;
    }
    std::vector<std::string> argv = {"udhcpc", "-i", ifname, "-s", "/tmp/udhcpc.script", "-p", "/tmp/pid_" + ifname};
    std::string hostname = settings_text(g_system_config.hostname);
    // A refused host name costs only the -x option; the client still starts.
    if (net_host_ok(hostname)) {
        argv.push_back("-x");
        argv.push_back("hostname:" + hostname);
    } else {
        printf("udhcpc: host name \"%s\" is not a host name, not sent\n", hostname.c_str());
    }
    return net_run_background(argv, echo::on);
}

int udhcpc_read_pid(const std::string& ifname)
{
    if (!net_ifname_ok(ifname))
        return 0;
    FILE* f = fopen(("/tmp/pid_" + ifname).c_str(), "rbe");
    if (!f)
        return 0;
    char text[33] = {};
    size_t n = fread(text, 1, 32, f);
    fclose(f);
    text[n] = '\0';
    // atoi stops at the newline and gives 0 for text without a leading number, which udhcpc_stop
    // treats as no client.
    return atoi(text);
}

void udhcpc_stop(const std::string& ifname)
{
    int pid = udhcpc_read_pid(ifname);
    if (pid != 0)
        kill_helper(pid, "udhcpc");
}
