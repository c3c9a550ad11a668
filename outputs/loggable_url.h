// The form of a push URL that may be printed: stream keys, passphrases and
// credentials stay out of the log.
#pragma once

#include <string>

// scheme://host[:port] and the first path element, kept; user information
// dropped; any further path and the query replaced by "***".
std::string loggable_url(const std::string& url);
