// The one rule that keeps secret values out of the log: which parameter names carry a
// secret (derived from the secret keys of the settings table), and the form of a
// request line or query that may be printed.
#pragma once

#include <string>

// True for a secret key of the settings table ("html_password", "srt_key", ...), a
// parameter that sets one under a prefixed name ("wifi_psk" for an access point's
// "psk"), and the request-only names that carry a password ("pass", "password",
// "old_password"). Compared without regard to case.
bool is_secret_param(const std::string& name);

// The text with the value of every secret parameter replaced by "***". Parameters
// are name=value pairs that start the text or follow "?", "&", "|", ";" or white
// space; a value ends at the next of "&", "|", ";", white space or the end.
std::string masked_params(const std::string& text);
