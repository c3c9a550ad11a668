/*
 * Restarts ntpd by finding the old process in a listing, killing it and launching a new one in the
 * background.
 */
#include "network/ntp.h"

#include "core/settings.h"
#include "network/helper_process.h"
#include "network/net_command.h"
#include "network/net_values.h"

#include <cstdio>

void ntpd_stop()
{
    std::string listing = process_listing("ntpd");
    printf("ps_result:\n%s\n", listing.c_str());
    // A listing of 20 characters or fewer counts as no process.
    if (listing.size() > 20)
        kill_helper(first_listed_pid(listing), "ntpd");
}

void ntp_start()
{
    if (!g_system_config.ntp_enable)
        return;
    std::string server = settings_text(g_system_config.ntp_server);
    // Stopped before the name check, so a refused server leaves no ntpd started here.
    ntpd_stop();
    if (!net_host_ok(server)) {
        printf("ntp: server \"%s\" is not a host name, ntpd not started\n", server.c_str());
        return;
    }
    net_run_background({"ntpd", "-p", server}, echo::off);
}
