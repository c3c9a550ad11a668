// The reply of the settings setters: each parameter is checked against the key table
// before the setter runs, refused values are kept from it, and after it the stored
// fields are compared with what was given. The reply's first line is "succeed" when
// every value was stored as given (or brought into shape where the setter does so by
// design), else "failed"; then one line per parameter that was not stored as given:
//   "NAME: refused: REASON"  (the old value kept)
//   "NAME: stored VALUE"     (the value the setter made of it)
// A bad record index, or a text with characters that could break out of where it is
// used, refuses the whole request and nothing is stored.
#pragma once

#include "web/api_keys.h"
#include "web/api_request.h"
#include "web/api_value_check.h"

#include <string>

// Runs the setter of request.path with the check around it; a path that is no setter
// of the key table runs the handler as it is.
bool api_run_setter(api_handler setter, const api_request& request, api_reply& reply);
