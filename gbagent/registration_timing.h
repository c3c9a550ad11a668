// When the agent registers: how long the platform granted a registration (read
// from its 2xx answer), when to refresh it so that it never lapses, and how long
// to wait before the next attempt after a failed or refused REGISTER.
#pragma once

#include <osipparser2/osip_message.h>

#include <string>

// The longest registration the agent asks for (a week): larger intervals from the
// settings would overflow and mean nothing to a platform.
constexpr long register_expires_limit = 7L * 24 * 3600;
// Back-off after failures: the first retry comes within this many seconds...
constexpr long register_retry_first_limit = 30;
// ...and retries never wait longer than this.
constexpr long register_retry_limit = 300;

// The expires the agent asks for with a refresh: twice the refresh interval,
// kept within 1 s and register_expires_limit.
long requested_expires(long refresh_interval);

// The seconds the platform granted in its 2xx answer to a REGISTER that asked for
// `requested`: the expires parameter of the Contact that names our contact_uri
// (any Contact when there is one only), else the Expires header, else what was
// asked. A grant larger than the request or unreadable counts as the request (a
// registrar may only shorten it); 0 means the platform kept no binding.
long granted_expires(osip_message_t* response, const std::string& contact_uri, long requested);

// Seconds after a successful registration until its refresh: the refresh
// interval, but at most half of what was granted (and at least 1 s), so that a
// refresh lost once is still repeated before the grant ends.
long refresh_delay(long refresh_interval, long granted);

// The wait before the first retry after a failure, and the wait after each
// further one: doubling, never more than register_retry_limit.
long first_retry_delay(long refresh_interval);
long next_retry_delay(long current);
