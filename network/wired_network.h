// The wired interface eth0 at start-up: MAC, address, alias address, default route
// (with a derived gateway when none is set), /etc/resolv.conf, and the DHCP client
// when DHCP is on. The DHCP results are applied later by net_apply (net_config.h).
#pragma once

#include <string>

// The start-up sequence of eth0; run once, before NTP, Wi-Fi and the servers.
void apply_wired_network();
// MAC, address, alias address and default route of the interface from the wired settings.
void apply_iface_address(const std::string& ifname);
// Replaces the interface's default route; a gateway setting of "0.0.0.0" is replaced
// by the interface's address with the last byte 1.
void apply_default_route(const std::string& ifname);
// "route add default gw GATEWAY dev IF" (echoed); its exit code, -1 for a refused value.
int route_add_default(const std::string& gateway, const std::string& ifname);
// 0 for the gateway "0.0.0.0", else route_add_default.
int route_add_default_if_set(const std::string& gateway, const std::string& ifname);
// /etc/resolv.conf with one or two name servers; nothing written when first is empty.
void write_resolv_conf(const std::string& first, const std::string& second);
// The same to another file (tests).
void write_resolv_conf_to(const std::string& path, const std::string& first, const std::string& second);
