// The ONVIF device service (identity, capabilities, network data, the clock, host
// name and scopes, reboot) and the one operation of the other services. Each
// dispatcher picks the operation by the first operation name found anywhere in
// the body and appends the whole reply envelope to output; it writes nothing when
// no name is found. Changing operations run only when may_change is set (the
// request carried valid credentials); otherwise they answer a NotAuthorized fault
// and say so, so that the web server can ask for HTTP credentials instead.
#pragma once

#include <cstddef>
#include <string>

enum class onvif_result {
    none,          // no operation named: nothing written
    written,       // the reply (or a fault) is in output
    not_authorized // a changing operation without credentials: a NotAuthorized fault is in output
};

// One request as the operations see it, and an operation of a dispatch table.
struct onvif_request {
    std::string& output;
    const std::string& body;
    const std::string& address;
};
struct onvif_operation {
    const char* name; // searched for anywhere in the body
    void (*run)(onvif_request&);
    bool changes; // needs credentials
};
// Runs the first operation of the table whose name the body holds; none when the
// body names none. An operation that wrote nothing is answered with an
// InvalidArgVal fault.
template <size_t N>
onvif_result onvif_dispatch(const onvif_operation (&table)[N], onvif_request& r, bool may_change);
onvif_result onvif_dispatch(const onvif_operation* table, size_t count, onvif_request& r, bool may_change);
template <size_t N>
onvif_result onvif_dispatch(const onvif_operation (&table)[N], onvif_request& r, bool may_change)
{
    return onvif_dispatch(table, N, r, may_change);
}

// A setting change while a factory reset is pending would be lost at the restart: it
// is answered with a fault that says so (true), as the web API's setters refuse it.
bool onvif_refused_for_reset(std::string& output);

onvif_result onvif_device_service(std::string& output, const std::string& body, const std::string& address,
                                  bool may_change);
onvif_result onvif_other(std::string& output, const std::string& body, const std::string& address);

// The TZ text of GetSystemDateAndTime: "CST-8:00:00" for time_zone 8, "CST+5:00:00" for -5.
std::string onvif_tz_text(int time_zone);
// The SerialNumber: the mac setting with its first ":" removed.
std::string onvif_serial_number(const std::string& mac);
