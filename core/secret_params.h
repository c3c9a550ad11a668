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

// The text with what could be a secret masked: the form of every request line,
// query or request text that is printed. Parameters are name=value pairs that start
// the text or follow "?", "&", "|", ";", white space or the "=" after a value ("a=b=c"
// is also read as "b=c"); their names are read decoded, without blanks around them,
// and compared without regard to case. A secret's value (and all after it up to the
// next "&", "|" or " ", what any reader could take as its value) becomes "***"; a
// push URL is shown in its log form (loggable_url); the value of a pair without a
// name ("&=...") and a piece without "=" after a secret name standing alone
// ("srt_key&S3cret") become "***"; a name or value whose decoded form holds a secret
// parameter ("srt_key%3DS3cret") is masked whole.
std::string masked_params(const std::string& text);

// The form of a URL that may be printed: scheme://host[:port] kept, user
// information and everything after the host replaced by "***" ("rtmp://h/***",
// "srt://h:9000?***"); a value that is not such a URL (no scheme, as in
// "192.168.1.1/live/KEY", or a host of unexpected characters) is "***" whole.
std::string loggable_url(const std::string& url);

// A push URL as views show it: the stream key of an RTMP or RTSP push URL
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
