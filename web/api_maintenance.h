// The maintenance and information routes of the web API: restart and reset of the
// unit, the version, the status document with its connection counts, the thread
// list, the clock and recording controls, and the diagnostic route.
#pragma once

#include "web/api_request.h"

bool api_reboot(API_HANDLER_ARGS);
bool api_reset(API_HANDLER_ARGS);
bool api_get_version(API_HANDLER_ARGS);
bool api_get_status(API_HANDLER_ARGS);
bool api_threads(API_HANDLER_ARGS);
// /set_time and /set_misc.
bool api_set_misc(API_HANDLER_ARGS);
bool api_get_wifi(API_HANDLER_ARGS);
bool api_debug(API_HANDLER_ARGS);
