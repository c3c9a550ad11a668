// The advanced page of the web API: /get_adv shows the system-wide switches that are
// not network settings, /set_adv changes them (time zone and NTP take effect at once).
#pragma once

#include "web/api_request.h"

bool api_get_adv(const api_request& request, api_reply& reply);
bool api_set_adv(const api_request& request, api_reply& reply);
