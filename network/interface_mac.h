// The hardware address of a network interface, as the Wi-Fi start and the settings
// defaults ask for it.
#pragma once

#include <string>

// Stores the interface's MAC address as six upper-case two-digit hexadecimal numbers
// separated by colons and returns 1; prints why and returns 0 (mac unchanged) when the
// interface cannot be asked.
int get_interface_mac(const char* name, std::string& mac);
