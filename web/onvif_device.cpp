/*
 * Answers ONVIF device requests from a table of operations. onvif_device_service bundles the
 * caller's output, body and address into a request, and onvif_dispatch runs the first operation
 * whose name occurs in the body, after checking whether the caller may change anything. Getters
 * fill the SOAP body templates below with current settings; setters check the client's values
 * first, then store and save them or set the clock, and answer with an empty response element. The
 * result tells the caller whether a response was written, authorization was missing or no
 * operation matched.
 */
#include "web/onvif_device.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ctime>

#include "core/settings.h"
#include "core/settings_files.h"
#include "core/system_utils.h"
#include "platform/os/clock_setter.h"
#include "web/api_actions.h"
#include "web/api_text_rules.h"
#include "web/onvif_soap.h"
#include "web/onvif_xml.h"
#include "web/reboot_after_reply.h"

namespace {

// The placeholders between double percent signs are keys that the handler must pass with exactly
// the same spelling. The service paths here are also listed in k_services, so a changed path has
// to be changed in both.
const char k_capabilities[] =
    "<SOAP-ENV:Body><tds:GetCapabilitiesResponse><tds:Capabilities>"
    "<tt:Device><tt:XAddr>http://%%ip%%/onvif/services</tt:XAddr>"
    "<tt:Network><tt:IPFilter>false</tt:IPFilter><tt:ZeroConfiguration>false</tt:ZeroConfiguration>"
    "<tt:IPVersion6>false</tt:IPVersion6><tt:DynDNS>false</tt:DynDNS>"
    "<tt:Extension><tt:Dot11Configuration>false</tt:Dot11Configuration></tt:Extension></tt:Network>"
    "<tt:System><tt:DiscoveryResolve>false</tt:DiscoveryResolve><tt:DiscoveryBye>true</tt:DiscoveryBye>"
    "<tt:RemoteDiscovery>true</tt:RemoteDiscovery><tt:SystemBackup>false</tt:SystemBackup>"
    "<tt:SystemLogging>false</tt:SystemLogging><tt:FirmwareUpgrade>false</tt:FirmwareUpgrade>"
    "<tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>20</tt:Minor></tt:SupportedVersions>"
    "<tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>10</tt:Minor></tt:SupportedVersions>"
    "<tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>0</tt:Minor></tt:SupportedVersions>"
    "<tt:Extension><tt:HttpFirmwareUpgrade>false</tt:HttpFirmwareUpgrade>"
    "<tt:HttpSystemBackup>false</tt:HttpSystemBackup><tt:HttpSystemLogging>false</tt:HttpSystemLogging>"
    "<tt:HttpSupportInformation>false</tt:HttpSupportInformation></tt:Extension></tt:System></tt:Device>"
    "<tt:Media><tt:XAddr>http://%%ip%%/onvif/Media</tt:XAddr>"
    "<tt:StreamingCapabilities><tt:RTPMulticast>true</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP>"
    "<tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP></tt:StreamingCapabilities></tt:Media>"
    "<tt:Extension><tt:DeviceIO><tt:XAddr>http://%%ip%%/onvif/DeviceIO</tt:XAddr>"
    "<tt:VideoSources>1</tt:VideoSources><tt:VideoOutputs>0</tt:VideoOutputs>"
    "<tt:AudioSources>1</tt:AudioSources><tt:AudioOutputs>0</tt:AudioOutputs>"
    "<tt:RelayOutputs>0</tt:RelayOutputs></tt:DeviceIO></tt:Extension>"
    "</tds:Capabilities></tds:GetCapabilitiesResponse></SOAP-ENV:Body>";

const char k_device_information[] =
    "<SOAP-ENV:Body><tds:GetDeviceInformationResponse><tds:Manufacturer>xq</tds:Manufacturer>"
    "<tds:Model>H.26x Encoder</tds:Model><tds:FirmwareVersion>%%firmware%%</tds:FirmwareVersion>"
    "<tds:SerialNumber>%%serial%%</tds:SerialNumber><tds:HardwareId>20</tds:HardwareId>"
    "</tds:GetDeviceInformationResponse></SOAP-ENV:Body>";

const char k_network_protocols[] =
    "<SOAP-ENV:Body><tds:GetNetworkProtocolsResponse>"
    "<tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>80</tt:Port>"
    "</tds:NetworkProtocols>"
    "<tds:NetworkProtocols><tt:Name>RTSP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>554</tt:Port>"
    "</tds:NetworkProtocols></tds:GetNetworkProtocolsResponse></SOAP-ENV:Body>";

const char k_hostname[] =
    "<SOAP-ENV:Body><tds:GetHostnameResponse><tds:HostnameInformation><tt:FromDHCP>false</tt:FromDHCP>"
    "<tt:Name>%%hostname%%</tt:Name></tds:HostnameInformation></tds:GetHostnameResponse></SOAP-ENV:Body>";

const char k_network_interfaces[] =
    "<SOAP-ENV:Body><tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"eth0\">"
    "<tt:Enabled>true</tt:Enabled><tt:Info><tt:Name>eth0</tt:Name><tt:HwAddress>%%mac%%</tt:HwAddress>"
    "<tt:MTU>1500</tt:MTU></tt:Info><tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Config><tt:Manual>"
    "<tt:Address>%%ip%%</tt:Address><tt:PrefixLength>24</tt:PrefixLength></tt:Manual>"
    "<tt:DHCP>false</tt:DHCP></tt:Config></tt:IPv4></tds:NetworkInterfaces>"
    "</tds:GetNetworkInterfacesResponse></SOAP-ENV:Body>";

// UTC and local time have separate placeholders, all filled by get_system_date_and_time from a
// single clock reading.
const char k_date_and_time[] =
    "<SOAP-ENV:Body><tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
    "<tt:DateTimeType>Manual</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings>"
    "<tt:TimeZone><tt:TZ>%%tz%%</tt:TZ></tt:TimeZone>"
    "<tt:UTCDateTime><tt:Time><tt:Hour>%%utc_hour%%</tt:Hour><tt:Minute>%%utc_min%%</tt:Minute>"
    "<tt:Second>%%utc_sec%%</tt:Second></tt:Time><tt:Date><tt:Year>%%utc_year%%</tt:Year>"
    "<tt:Month>%%utc_mon%%</tt:Month><tt:Day>%%utc_day%%</tt:Day></tt:Date></tt:UTCDateTime>"
    "<tt:LocalDateTime><tt:Time><tt:Hour>%%local_hour%%</tt:Hour><tt:Minute>%%local_min%%</tt:Minute>"
    "<tt:Second>%%local_sec%%</tt:Second></tt:Time><tt:Date><tt:Year>%%local_year%%</tt:Year>"
    "<tt:Month>%%local_mon%%</tt:Month><tt:Day>%%local_day%%</tt:Day></tt:Date></tt:LocalDateTime>"
    "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse></SOAP-ENV:Body>";

const char k_set_date_and_time[] =
    "<SOAP-ENV:Body><tds:SetSystemDateAndTimeResponse></tds:SetSystemDateAndTimeResponse></SOAP-ENV:Body>";

const char k_services[] =
    "<SOAP-ENV:Body><tds:GetServicesResponse>"
    "<tds:Service><tds:Namespace>http://www.onvif.org/onvif/ver10/device/wsdl</tds:Namespace>"
    "<tds:XAddr>http://%%ip%%/onvif/services</tds:XAddr>"
    "<tds:Version><tt:Major>2</tt:Major><tt:Minor>10</tt:Minor></tds:Version></tds:Service>"
    "<tds:Service><tds:Namespace>http://www.onvif.org/ver10/media/wsdl</tds:Namespace>"
    "<tds:XAddr>http://%%ip%%/onvif/Media</tds:XAddr>"
    "<tds:Version><tt:Major>2</tt:Major><tt:Minor>10</tt:Minor></tds:Version></tds:Service>"
    "<tds:Service><tds:Namespace>http://www.onvif.org/ver20/imaging/wsdl</tds:Namespace>"
    "<tds:XAddr>http://%%ip%%/onvif/DeviceIO</tds:XAddr>"
    "<tds:Version><tt:Major>2</tt:Major><tt:Minor>10</tt:Minor></tds:Version></tds:Service>"
    "</tds:GetServicesResponse></SOAP-ENV:Body>";

// Only the name scope varies: it carries the host name, which SetScopes can change as well as
// SetHostname.
const char k_scopes[] =
    "<SOAP-ENV:Body><tds:GetScopesResponse>"
    "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef><tt:ScopeItem>onvif://www.onvif.org/type/video_encoder"
    "</tt:ScopeItem></tds:Scopes>"
    "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef><tt:ScopeItem>onvif://www.onvif.org/type/audio_encoder"
    "</tt:ScopeItem></tds:Scopes>"
    "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef><tt:ScopeItem>onvif://www.onvif.org/hardware/Tovrin"
    "</tt:ScopeItem></tds:Scopes>"
    "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef><tt:ScopeItem>onvif://www.onvif.org/name/%%hostname%%"
    "</tt:ScopeItem></tds:Scopes>"
    "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef><tt:ScopeItem>onvif://www.onvif.org/location/city/xq"
    "</tt:ScopeItem></tds:Scopes>"
    "</tds:GetScopesResponse></SOAP-ENV:Body>";

const char k_set_scopes[] = "<SOAP-ENV:Body><tds:SetScopesResponse></tds:SetScopesResponse></SOAP-ENV:Body>";

const char k_reboot[] =
    "<SOAP-ENV:Body><tds:SystemRebootResponse><tds:Message>Rebooting in 10 seconds</tds:Message>"
    "</tds:SystemRebootResponse></SOAP-ENV:Body>";

const char k_dns[] =
    "<SOAP-ENV:Body><tds:GetDNSResponse><tds:DNSInformation><tt:FromDHCP>false</tt:FromDHCP>"
    "<tt:DNSManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>8.8.8.8</tt:IPv4Address></tt:DNSManual>"
    "</tds:DNSInformation></tds:GetDNSResponse></SOAP-ENV:Body>";

const char k_set_hostname[] =
    "<SOAP-ENV:Body><tds:SetHostnameResponse></tds:SetHostnameResponse></SOAP-ENV:Body>";

const char k_move_options[] =
    "<SOAP-ENV:Body><timg:GetMoveOptionsResponse><timg:MoveOptions></timg:MoveOptions>"
    "</timg:GetMoveOptionsResponse></SOAP-ENV:Body>";

// Read from the settings at each call, so a reply sent after a rename shows the new name.
std::string hostname_setting() { return settings_text(g_system_config.hostname); }

// The templates start at the SOAP Body element, so they pass through onvif_wrap on the way to the
// output. Templates without placeholders use the empty default for values.
void reply(onvif_request& r, const char* text, const onvif_values& values = {}) { onvif_wrap(r.output, onvif_fill(text, values)); }

// Stores a new host name: the same rule as the web API's (it reaches the DHCP
// client's command line). false when the name cannot be a host name.
bool store_hostname(const std::string& raw)
{
    // Unescaped before the checks, so that they judge the characters that would be stored: "&amp;"
    // is tested as "&".
    std::string name = xml_unescape(raw);
    if (!text_chars_ok(text_kind::host, name) || !text_form_ok(text_kind::host, name))
        return false;
    // An unchanged name skips the save but still counts as success, so a client may repeat its
    // request.
    if (name != hostname_setting()) {
        set_settings_text(g_system_config.hostname, name);
        api_actions().save_config();
    }
    return true;
}

void get_capabilities(onvif_request& r) { reply(r, k_capabilities, {{"%%ip%%", r.address}}); }

void get_device_information(onvif_request& r)
{
    reply(r, k_device_information,
          {{"%%firmware%%", onvif_firmware_version},
           {"%%serial%%", onvif_serial_number(settings_text(g_system_config.mac))}});
}

void get_network_protocols(onvif_request& r) { reply(r, k_network_protocols); }
void get_hostname(onvif_request& r) { reply(r, k_hostname, {{"%%hostname%%", hostname_setting()}}); }

void get_network_interfaces(onvif_request& r)
{
    reply(r, k_network_interfaces, {{"%%mac%%", settings_text(g_system_config.mac)}, {"%%ip%%", r.address}});
}

void get_system_date_and_time(onvif_request& r)
{
    // One reading serves both conversions, so the UTC and local times in the reply cannot be a
    // second apart.
    time_t now = time(nullptr);
    struct tm local {}, utc {};
    // The _r variants fill the structs given here instead of a buffer shared between threads.
    localtime_r(&now, &local);
    gmtime_r(&now, &utc);
    auto n = [](int v) { return std::to_string(v); };
    // struct tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 2 are sent as
    // 2024 and 3. The numbers carry no leading zeros.
    reply(r, k_date_and_time,
          {{"%%tz%%", onvif_tz_text(g_system_config.time_zone)},
           {"%%utc_hour%%", n(utc.tm_hour)}, {"%%utc_min%%", n(utc.tm_min)}, {"%%utc_sec%%", n(utc.tm_sec)},
           {"%%utc_year%%", n(utc.tm_year + 1900)}, {"%%utc_mon%%", n(utc.tm_mon + 1)},
           {"%%utc_day%%", n(utc.tm_mday)},
           {"%%local_hour%%", n(local.tm_hour)}, {"%%local_min%%", n(local.tm_min)},
           {"%%local_sec%%", n(local.tm_sec)}, {"%%local_year%%", n(local.tm_year + 1900)},
           {"%%local_mon%%", n(local.tm_mon + 1)}, {"%%local_day%%", n(local.tm_mday)}});
}

// A whole decimal number of at most 4 digits within [low, high] from text; false
// for anything else.
bool date_field(const std::string& text, long low, long high, long& out)
{
    // With at most 4 characters, the conversion below cannot overflow a long.
    if (text.empty() || text.size() > 4)
        return false;
    // strtol alone would accept leading spaces, a sign or trailing text; this loop turns "+5", "
    // 5" and "5x" away.
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    // Base 10 is given explicitly, so "08" reads as 8 and not as a faulty octal number. out is
    // written even when the range check then fails, so callers may use it only after true.
    out = strtol(text.c_str(), nullptr, 10);
    return out >= low && out <= high;
}

void set_system_date_and_time(onvif_request& r)
{
    // The fields are found by their local names, whatever prefix the client gave them.
    std::unique_ptr<xml_element> root = xml_parse(r.body);
    // The operation may be the root element itself or lie deeper, as inside a SOAP envelope. A
    // null root leaves op null as well.
    const xml_element* op = root ? (root->local == "SetSystemDateAndTime" ? root.get()
                                                                           : root->find("SetSystemDateAndTime"))
                                 : nullptr;
    // onvif_dispatch matched the name as plain text, so the body can get here without parsing or
    // without having such an element.
    if (!op) {
        onvif_fault(r.output, "env:Sender", "ter:WellFormed", nullptr, "Well-formed Error");
        return;
    }
    // Any other type, or a missing one, leaves the clock as it is and gets the normal response.
    if (op->child_text("DateTimeType") == "Manual") {
        // Each lookup depends on the one before, so a missing UTCDateTime leaves both parts null,
        // which the check below tests before reading any field.
        const xml_element* utc = op->child("UTCDateTime");
        const xml_element* time_part = utc ? utc->child("Time") : nullptr;
        const xml_element* date_part = utc ? utc->child("Date") : nullptr;
        // These are meaningful only once all the checks have passed, since the chain stops at the
        // first bad field and leaves the later ones at 0. A second of 60 is let through for leap
        // seconds.
        long hour = 0, minute = 0, second = 0, year = 0, month = 0, day = 0;
        // The unit keeps no clock before 2018, as its real-time clock does not.
        bool sound = time_part && date_part && date_field(time_part->child_text("Hour"), 0, 23, hour) &&
                     date_field(time_part->child_text("Minute"), 0, 59, minute) &&
                     date_field(time_part->child_text("Second"), 0, 60, second) &&
                     date_field(date_part->child_text("Year"), 2018, 2099, year) &&
                     date_field(date_part->child_text("Month"), 1, 12, month) &&
                     date_field(date_part->child_text("Day"), 1, 31, day);
        // Refused before the clock is touched, so a request with one bad field changes nothing.
        if (!sound) {
            onvif_invalid_value(r.output, "ter:InvalidDateTime");
            return;
        }
        // Numbers only, so nothing from the request can reach the shell as text.
        char text[128];
        // The fields are padded to a fixed width whatever the client sent: month "3" and day "5"
        // of 2024 at 7:08:09 give "2024.03.05-07:08:09".
        snprintf(text, sizeof text, "%04ld.%02ld.%02ld-%02ld:%02ld:%02ld", year, month, day, hour, minute, second);
        set_system_clock_utc_text(text);
    }
    reply(r, k_set_date_and_time);
}

void get_services(onvif_request& r) { reply(r, k_services, {{"%%ip%%", r.address}}); }
void get_scopes(onvif_request& r) { reply(r, k_scopes, {{"%%hostname%%", hostname_setting()}}); }

void set_scopes(onvif_request& r)
{
    // Asked before anything is stored; the fault is already in the output, so the handler just
    // returns.
    if (onvif_refused_for_reset(r.output))
        return;
    // onvif_dispatch ran this handler because the same text occurs in the body, so the search
    // finds it.
    size_t p = r.body.find("SetScopes");
    std::string v = xml_tag_value(r.body, p, "Scopes");
    size_t name = v.find("name:");
    // 5 is the length of "name:", so "name:cam1" becomes "cam1". Without that mark the whole value
    // is tried as the host name.
    if (name != std::string::npos)
        v = v.substr(name + 5);
    // A value that fails the host name rule leaves the stored name untouched.
    if (!store_hostname(v)) {
        onvif_invalid_value(r.output, "ter:InvalidScope");
        return;
    }
    reply(r, k_set_scopes);
}

void system_reboot(onvif_request& r)
{
    // The answer is written first and the reboot requested after it, so the client can still be
    // told.
    reply(r, k_reboot);
    web_reboot_once_answered();
}

void get_dns(onvif_request& r) { reply(r, k_dns); }

void set_hostname(onvif_request& r)
{
    // The same guard as in set_scopes, as both end in saving the settings.
    if (onvif_refused_for_reset(r.output))
        return;
    size_t p = r.body.find("SetHostname");
    if (!store_hostname(xml_tag_value(r.body, p, "tds:Name"))) {
        onvif_invalid_value(r.output, "ter:InvalidHostname");
        return;
    }
    reply(r, k_set_hostname);
}

// The last field marks the operations that need may_change; a new one that alters the unit must
// set it to true. Names are matched as substrings and the first hit wins, so a name that contains
// another entry's name has to stand before that entry.
const onvif_operation k_device_operations[] = {
    {"GetCapabilities", get_capabilities, false},
    {"GetDeviceInformation", get_device_information, false},
    {"GetNetworkProtocols", get_network_protocols, false},
    {"GetHostname", get_hostname, false},
    {"GetNetworkInterfaces", get_network_interfaces, false},
    {"GetSystemDateAndTime", get_system_date_and_time, false},
    {"SetSystemDateAndTime", set_system_date_and_time, true},
    {"GetServices", get_services, false},
    {"GetScopes", get_scopes, false},
    {"SetScopes", set_scopes, true},
    {"SystemReboot", system_reboot, true},
    {"GetDNS", get_dns, false},
    {"SetHostname", set_hostname, true},
};

} // namespace

// POSIX TZ strings count hours west of UTC as positive, so the sign is turned round: 8 gives
// "CST-8:00:00" and -5 gives "CST+5:00:00".
std::string onvif_tz_text(int time_zone)
{
    // Widened to 64 bits before negation, because the lowest int has no positive counterpart in an
    // int.
    return time_zone >= 0 ? "CST-" + std::to_string(time_zone) + ":00:00"
                          : "CST+" + std::to_string(-int64_t(time_zone)) + ":00:00";
}

std::string onvif_serial_number(const std::string& mac)
{
    std::string serial = mac;
    size_t colon = serial.find(':');
    if (colon != std::string::npos)
        serial.erase(colon, 1);
    return serial;
}

// True means that a fault has been written and the caller must return without adding a response of
// its own. With no reset pending the output is left alone.
bool onvif_refused_for_reset(std::string& output)
{
    if (!settings_reset_pending())
        return false;
    onvif_fault(output, "env:Receiver", "ter:Action", nullptr, settings_reset_pending_reason);
    return true;
}

onvif_result onvif_dispatch(const onvif_operation* table, size_t count, onvif_request& r, bool may_change)
{
    for (size_t i = 0; i < count; ++i) {
        // The body is searched as text and not parsed, so the name is found under any namespace
        // prefix.
        if (r.body.find(table[i].name) == std::string::npos)
            continue;
        // Decided before the handler runs, so a refused request has no effect on settings, clock
        // or power.
        if (table[i].changes && !may_change) {
            onvif_not_authorized(r.output);
            return onvif_result::not_authorized;
        }
        // Growth is measured rather than emptiness, so text already in the output cannot hide a
        // handler that wrote nothing.
        size_t before = r.output.size();
        table[i].run(r);
        // An operation that found nothing to answer with (a token of no profile or
        // configuration) says the argument is invalid rather than answering nothing.
        if (r.output.size() == before)
            onvif_invalid_value(r.output, nullptr);
        // The first match ends the search, so one request runs at most one operation.
        return onvif_result::written;
    }
    // No name matched and the output is unchanged, which leaves the answer to the caller.
    return onvif_result::none;
}

onvif_result onvif_device_service(std::string& output, const std::string& body, const std::string& address,
                                  bool may_change)
{
    // The handlers write through r into the caller's output; the return value only tells what kind
    // of outcome it was.
    onvif_request r{output, body, address};
    onvif_result result = onvif_dispatch(k_device_operations, r, may_change);
    if (result == onvif_result::none)
        puts("onvif_device_service");
    return result;
}

onvif_result onvif_other(std::string& output, const std::string& body, const std::string&)
{
    // Takes no may_change, as its one operation sends a fixed text and alters nothing. Any other
    // body is reported as none with the output untouched.
    if (body.find("GetMoveOptions") == std::string::npos) {
        puts("onvif_other");
        return onvif_result::none;
    }
    // This template has no placeholders, so it is wrapped without being filled.
    onvif_wrap(output, k_move_options);
    return onvif_result::written;
}
