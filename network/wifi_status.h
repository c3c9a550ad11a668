// What the unit asks about its Wi-Fi station, answered from wpa_cli's output:
// association and SSID, link details for the status report, and the list of
// visible networks (an XML document, the newest of the last six kept) that the
// station monitor refreshes after each scan and the web API returns.
// Nothing runs unless a Wi-Fi adapter exists and Wi-Fi is on.
#pragma once

#include <string>
#include <vector>

// out becomes the text between the first key and the next "\n"; else untouched.
void extract_line_value(const std::string& output, const std::string& key, std::string& out);
// 1 when wpa_state is COMPLETED; ssid as wpa_cli prints it.
int wifi_is_connected(std::string& ssid);
// State, SSID (decoded), address, and for a known BSSID the frequency and level.
void wifi_get_link_info(std::string& state, std::string& ssid, std::string& ip, std::string& freq,
                        std::string& level);
// Asks wpa_supplicant for a new scan.
void wifi_scan();
// Reads the scan results and stores them as the newest network list.
void wifi_read_scan_results();
// Builds the network list document from the result lines (header removed) and stores it.
void wifi_build_scan_xml(const std::vector<std::string>& lines);
void wifi_store_scan_xml(const std::string& text);
// The newest list, or "<wifi>\r\n</wifi>\r\n" before the first.
std::string wifi_get_scan_xml();
// Decodes wpa_cli's "\xHH" escapes; an empty result reads "Hidden Network".
void decode_ssid(std::string& text);
