// The wired interface eth0: address, MAC, route, resolver file and DHCP results.
#pragma once

#include <string>

// Configures eth0 at start-up.
void apply_wired_network();
// Re-reads the DHCP results of the modem, wlan0 and eth0 and applies changes.
void net_apply();
// Stores the interface's MAC address in colon form; 1 on success, else 0.
int get_interface_mac(const char* ifname, std::string& out);
