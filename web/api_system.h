// The system page of the web API: /get_sys shows the network and system settings,
// /set_sys changes them (wired network, DNS, ports, transport switches, the web
// password, identity, the 4G modem's dial settings and Wi-Fi).
#pragma once

#include "web/api_request.h"

bool api_get_sys(const api_request& request, api_reply& reply);
bool api_set_sys(const api_request& request, api_reply& reply);
