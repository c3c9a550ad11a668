/*
 * Works out the registration times in whole seconds, without keeping state between calls.
 * requested_expires gives the value to ask for, granted_expires reads the answer against it, and
 * refresh_delay turns the grant into a wait. After a failure, first_retry_delay starts the
 * back-off and its result is fed to next_retry_delay for each further wait.
 */
#include "gbagent/registration_timing.h"

#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// A decimal count of seconds; false for anything else (signs, garbage, overflow).
bool read_seconds(const char* text, long& out)
{
    if (!text)
        return false;
    while (*text == ' ' || *text == '\t')
        ++text;
    // strtoull would accept a sign and turn "-5" into a huge number, so the first character must
    // be a digit.
    if (*text < '0' || *text > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    while (end && (*end == ' ' || *end == '\t'))
        ++end;
    if (!end || *end != '\0')
        return false;
    // A number too big to hold is a very long grant: the request bounds it anyway.
    out = errno == ERANGE || value > static_cast<unsigned long long>(register_expires_limit) * 1000
              ? register_expires_limit * 1000
              : static_cast<long>(value);
    return true;
}

// user@host:port of a URI text, for comparing our Contact with the platform's.
std::string uri_key(osip_uri_t* uri)
{
    if (!uri || !uri->host)
        return std::string();
    return std::string(uri->username ? uri->username : "") + "@" + uri->host + ":" +
           (uri->port && uri->port[0] ? uri->port : "5060");
}

std::string uri_key(const std::string& text)
{
    osip_uri_t* uri = nullptr;
    if (osip_uri_init(&uri) != 0)
        return std::string();
    std::string key = osip_uri_parse(uri, text.c_str()) == 0 ? uri_key(uri) : std::string();
    osip_uri_free(uri);
    return key;
}

bool contact_expires(osip_contact_t* contact, long& out)
{
    osip_generic_param_t* param = nullptr;
    return contact && osip_contact_param_get_byname(contact, const_cast<char*>("expires"), &param) == 0 && param &&
           read_seconds(param->gvalue, out);
}

} // namespace

long requested_expires(long refresh_interval)
{
    // 60 asks for 120, 0 or less asks for 1, and 400000 is cut to 604800.
    return std::min(std::max(2 * std::max(refresh_interval, 0L), 1L), register_expires_limit);
}

long granted_expires(osip_message_t* response, const std::string& contact_uri, long requested)
{
    long granted = requested;
    bool found = false;
    if (response) {
        const int contacts = osip_list_size(&response->contacts);
        const std::string ours = uri_key(contact_uri);
        for (int i = 0; i < contacts && !found; ++i) {
            auto* contact = static_cast<osip_contact_t*>(osip_list_get(&response->contacts, i));
            // A lone Contact is taken without comparing; among several, only ours counts, as the
            // others may be bindings of other devices. If our own URI gives no key, none matches
            // and the Expires header decides.
            if (!contact || (contacts > 1 && (ours.empty() || uri_key(contact->url) != ours)))
                continue;
            found = contact_expires(contact, granted);
        }
        osip_header_t* expires = nullptr;
        if (!found && osip_message_get_expires(response, 0, &expires) >= 0 && expires)
            found = read_seconds(expires->hvalue, granted);
    }
    if (!found || granted > requested)
        return requested;
    return granted;
}

long refresh_delay(long refresh_interval, long granted)
{
    // A full grant of 120 for interval 60 keeps 60, and a grant of 60 gives 30. The outer bound
    // turns a grant of 0 or 1 into 1 instead of no wait.
    return std::max(1L, std::min(std::max(refresh_interval, 1L), granted / 2));
}

long first_retry_delay(long refresh_interval)
{
    return std::min(std::max(refresh_interval, 1L), register_retry_first_limit);
}

long next_retry_delay(long current)
{
    // From 30 the waits run 60, 120, 240, 300 and stay there. The lower bound keeps a current wait
    // of 0 from staying 0 forever.
    return std::min(std::max(current, 1L) * 2, register_retry_limit);
}
