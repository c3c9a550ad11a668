// The input, output and overlay pages of the web API: one input group, one of its
// encoder streams ("output") and one overlay of a stream, each shown as XML and
// changed by its setter, which then rebuilds what the change needs.
#pragma once

#include "web/api_request.h"

bool api_get_input(const api_request& request, api_reply& reply);
bool api_set_input(const api_request& request, api_reply& reply);
bool api_get_output(const api_request& request, api_reply& reply);
bool api_get_osd(const api_request& request, api_reply& reply);
bool api_set_osd(const api_request& request, api_reply& reply);
// In web/api_output.cpp: the stream setter with its live, group or full rebuild.
bool api_set_output(const api_request& request, api_reply& reply);
