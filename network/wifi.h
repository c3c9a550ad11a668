// Wi-Fi as access point (hostapd and udhcpd) or as a station joining one of three
// known networks (wpa_supplicant, watched by the "route_check" thread, which scans,
// refreshes the network list and gives the interface the joined network's static
// address or starts its DHCP client).
#pragma once

#include <string>

// Starts the access point or the station when an adapter exists and Wi-Fi is on.
void wifi_start();
// Stops udhcpd, hostapd and wpa_supplicant and forgets the station's lease address.
void stop_wifi_services();
void wifi_ap_start();
// Writes /tmp/hostapd.conf from the pristine template; false when it could not.
bool hostapd_write_config();
void wifi_station_start();
// Makes the station monitor scan again at its short interval.
void route_check_reset_passes();
// 1 when associated with a non-empty SSID; applies the network's address when the
// SSID is new or a re-apply was asked for.
int wifi_check_station();
// Gives the interface the address of the known network with that SSID.
void wifi_apply_station_address(const std::string& ssid);
// One pass of the station monitor without its waits (scan, read, check).
void route_check_pass();
