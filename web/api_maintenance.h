// The maintenance and information routes of the web API: restart and reset of the
// unit, the version, the status document with its connection counts, the thread
// list, the clock and recording controls, and the diagnostic route.
#pragma once

#include "web/api_request.h"

bool api_reboot(const api_request& request, api_reply& reply);
bool api_reset(const api_request& request, api_reply& reply);
bool api_get_version(const api_request& request, api_reply& reply);
bool api_get_status(const api_request& request, api_reply& reply);
bool api_threads(const api_request& request, api_reply& reply);
// /set_time and /set_misc.
bool api_set_misc(const api_request& request, api_reply& reply);
bool api_get_wifi(const api_request& request, api_reply& reply);
bool api_debug(const api_request& request, api_reply& reply);
