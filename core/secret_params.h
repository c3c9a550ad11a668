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
// space, their names read decoded as the request parser reads them. A secret's value
// runs to the next "&", "|", blank or the end, covering all that the parser could
// take as its value; a push URL is shown decoded with its key masked and what it
// carries masked in turn.
std::string masked_params(const std::string& text);

// A push URL as views and logs show it: the stream key of an RTMP or RTSP push URL
// (the path after its first element, with any query), the password of user
// information and, in other URLs, the value of each query parameter that carries a
// credential (an SRT "passphrase", an HLS upload's "cid", "key", "token", "sig", ...)
// are each replaced by the mask "********"; the rest stays readable.
std::string masked_push_url(const std::string& url);

// True for the settings that hold a push URL ("rtmp_publish_uri", "srt_publish_uri",
// "hls_publish_uri").
bool is_push_url_key(const std::string& name);

// What a setter stores for a push URL received while stored holds the current one:
// the masked form of the stored URL keeps it (true, value = stored); any other value
// that still holds the mask is refused (false), so the mask is never stored;
// everything else is taken as received.
bool unmask_push_url(const std::string& received, const std::string& stored, std::string& value);
