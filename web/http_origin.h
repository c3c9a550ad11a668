// The one check that keeps pages of other sites from changing the unit through a
// logged-in browser: a request that changes state is refused when the browser marks
// it as made elsewhere. Clients that send none of the marks (curl, integrations)
// and the unit's own pages pass.
#pragma once

#include <string>

#include "web/http_service.h"

// True when the head carries an Origin that is not the unit's own origin ("http://"
// and the request's Host; port 80 written or not), a Referer whose origin is not
// it, or "Sec-Fetch-Site: cross-site" or "same-site". Without a Host, any Origin or
// Referer counts as another origin.
bool http_from_elsewhere(const std::string& head);

// Whether a request on the path may change state: everything but web UI files,
// live streams and the API's getters (setters, actions, ONVIF, uploads). owner is
// the path's current owner (http_current_owner). Which API paths are getters is the
// route table's to say: it hands its rule over once, when it registers its routes;
// until then every API path counts as changing state.
bool http_changes_state(const std::string& path, route_owner owner);
void http_set_api_state_rule(bool (*changes_state)(const std::string& path));
