// MANSCDP bodies of the agent: the reply templates (Catalog, DeviceInfo), the
// Keepalive notification, and reading a query's command type and SN.
#pragma once

#include <string>

// Exported: part of the library's binary interface.
#define SURVSIP_DATA __attribute__((visibility("default")))
extern "C" {
SURVSIP_DATA extern const char* const GB28181_Catalog;
SURVSIP_DATA extern const char* const GB28181_DeviceInfo;
SURVSIP_DATA extern const char* const GB28181_Keepalive;
SURVSIP_DATA extern const char* const sipc_user_agent;
}

// printf into a string of whatever length the result needs.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text between the first "<SN>" and the first "</SN>" when it is a decimal
// number of 1 to 10 digits; false otherwise.
bool read_sn(const std::string& body, std::string& sn);
