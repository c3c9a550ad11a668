/*
 * Brings up a wired interface by running ifconfig and route with values taken from the settings.
 * apply_wired_network fixes the order: addresses, default route, name servers, and last the DHCP
 * client if it is on, so the static setup already stands when the client starts. Addresses and
 * masks are checked before they become command arguments, and a refused one is reported while the
 * remaining steps go on. The route step can also write a derived gateway back into the settings.
 */
#include "network/wired_network.h"

#include "core/settings.h"
#include "network/iface_query.h"
#include "network/interface_mac.h"
#include "network/net_command.h"
#include "network/net_values.h"
#include "network/resolv_conf.h"
#include "network/udhcpc.h"

#include <cstdio>

void apply_iface_address(const std::string& ifname)
{
    std::string mac, ip, netmask, additional_ip, additional_mask;
    {
        // All five strings are copied under one lock, so they belong together, and the lock is
        // released before any command runs.
        std::lock_guard<std::recursive_mutex> lock(settings_mutex());
        mac = g_system_config.mac;
        ip = g_system_config.ip;
        netmask = g_system_config.netmask;
        additional_ip = g_system_config.additional_ip;
        additional_mask = g_system_config.additional_mask;
    }
    set_iface_mac(mac, ifname);
    if (net_ipv4_ok(ip) && net_netmask_ok(netmask))
        net_run({"ifconfig", ifname, ip, "netmask", netmask}, echo::on);
    else
        printf("%s: address \"%s\" netmask \"%s\" refused\n", ifname.c_str(), ip.c_str(), netmask.c_str());
    if (g_system_config.additional_enable && additional_ip != "0.0.0.0" && additional_ip != ip) {
        if (net_ipv4_ok(additional_ip) && net_netmask_ok(additional_mask))
            net_run({"ifconfig", ifname + ":0", additional_ip, "netmask", additional_mask}, echo::on);
        else
            printf("%s:0: address \"%s\" netmask \"%s\" refused\n", ifname.c_str(), additional_ip.c_str(),
                   additional_mask.c_str());
    }
    apply_default_route(ifname);
}

void apply_default_route(const std::string& ifname)
{
    // The exit code is not looked at, since there may be no old route to delete.
    net_run({"route", "del", "default", "gw", "0.0.0.0", "dev", ifname}, echo::on);
    std::string gateway = settings_text(g_system_config.gateway);
    if (gateway == "0.0.0.0") {
        gateway = iface_default_gateway(ifname);
        // Stored, so that later readers of the setting see the gateway in use.
        set_settings_text(g_system_config.gateway, gateway);
    }
    if (gateway != "0.0.0.0") {
        // A non-zero result means the gateway was refused or route failed, for instance because
        // the gateway is not reachable on this subnet; the derived gateway is then tried instead.
        if (route_add_default_if_set(gateway, ifname) != 0)
            route_add_default_if_set(iface_default_gateway(ifname), ifname);
    } else {
        // With no gateway at all, a host route for the broadcast address still sends broadcasts
        // out through this interface.
        net_run({"route", "add", "-net", "255.255.255.255", "netmask", "255.255.255.255", "dev", ifname, "metric", "1"},
                echo::on);
    }
}

int route_add_default(const std::string& gateway, const std::string& ifname)
{
    if (!net_ipv4_ok(gateway) || !net_ifname_ok(ifname)) {
        printf("route: gateway \"%s\" on \"%s\" refused\n", gateway.c_str(), ifname.c_str());
        return -1;
    }
    return net_run({"route", "add", "default", "gw", gateway, "dev", ifname}, echo::on);
}

int route_add_default_if_set(const std::string& gateway, const std::string& ifname)
{
    // Counts as success, so a caller testing for non-zero does not take "no gateway" for a
    // failure.
    if (gateway == "0.0.0.0")
        return 0;
    return route_add_default(gateway, ifname);
}

void write_resolv_conf_to(const std::string& path, const std::string& first, const std::string& second)
{
    if (first.empty())
        return;
    std::vector<std::string> servers = {first};
    if (!second.empty())
        servers.push_back(second);
    write_resolv_conf_list_to(path, servers);
}

void write_resolv_conf(const std::string& first, const std::string& second)
{
    write_resolv_conf_to("/etc/resolv.conf", first, second);
}

void apply_wired_network()
{
    apply_iface_address("eth0");
    write_resolv_conf(settings_text(g_system_config.dns0), settings_text(g_system_config.dns1));
    if (g_system_config.dhcp_enable)
        udhcpc_start("eth0");
}
