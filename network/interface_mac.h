// The hardware address of a network interface: reading it (the settings defaults
// ask for wlan0's, the wired set-up for eth0's), its text form, and setting it.
#pragma once

#include <string>

// SIOCGIFHWADDR: 1 and the six bytes, or 0 after printing why.
int get_iface_mac(const char* name, unsigned char mac[6]);
// Six upper-case two-digit hexadecimal bytes joined by ":", byte 0 first.
std::string mac_to_string(const unsigned char mac[6]);
// Stores the interface's MAC text and returns 1; 0 (mac unchanged) when the
// interface cannot be asked.
int get_interface_mac(const char* name, std::string& mac);
// Gives the interface the wanted MAC unless it is "00:00:00:00:00:00" or already
// set (compared ignoring case): down, hw ether, up.
void set_iface_mac(const std::string& wanted, const std::string& ifname);
