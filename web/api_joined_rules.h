// The setters' refusals that depend on other settings or on the other keys of the same
// request, checked before a setter runs: a port that another port the unit binds
// already takes (the unit could not start its servers), an address or URL that its
// output could not open, and an output switched on without a target it can open (it
// would send nothing).
#pragma once

#include "web/api_keys.h"
#include "web/api_request.h"

#include <string>

// Why the key's value (which its own checks took) is refused; empty when it is taken.
// index: the record the request addresses.
std::string api_joined_refusal(const api_key& key, const std::string& value, const key_index& index,
                               const api_request& request);

// An output switch and the text it cannot send without: a text the output could not
// open is refused; on while that text is empty is refused, and so is emptying the
// text while the switch stays on.
struct api_output_need {
    const char* enable;
    const char* target;
    // Why the output could not open a target (not empty); "" when it can.
    std::string (*problem)(const std::string& target);
    const char* form; // the target's form, as the reference says it
};
const std::vector<api_output_need>& api_output_needs();
