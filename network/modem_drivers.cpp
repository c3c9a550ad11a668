#include "network/modem_drivers.h"

#include "core/run_timer.h"
#include "core/settings.h"
#include "core/status_leds.h"
#include "core/system_utils.h"
#include "network/modem_port.h"
#include "network/modem_status.h"
#include "network/net_config.h"
#include "network/udhcpc.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

namespace {

// Replies to queries that have no time limit of their own on the unit are bounded too,
// so that a silent modem never holds the timer thread (which kicks the watchdog).
const int status_budget_ms = 1000;
const int imei_budget_ms = 3000;
const int query_budget_ms = 3000;
const int apn_budget_ms = 2000;

bool lsusb_lists(const char* id)
{
    std::string listing;
    get_command_output("lsusb", listing);
    return listing.find(id) != std::string::npos;
}

std::string query_model(const char* port, const char* command, at_stop stop, const char* word, bool after)
{
    std::string reply;
    if (!at_exchange(port, command, stop, query_budget_ms, reply))
        return "";
    return model_from_reply(reply, word, after);
}

// The pieces between commas of the text after `key`, as C strtok gives them (empty
// pieces are skipped).
std::vector<std::string> fields_after(const std::string& reply, size_t at, size_t key_length)
{
    std::vector<std::string> fields;
    std::string rest = reply.substr(at + key_length);
    size_t start = 0;
    while (start <= rest.size()) {
        size_t comma = rest.find(',', start);
        std::string piece = rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!piece.empty())
            fields.push_back(piece);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return fields;
}

int number(const std::string& field) { return atoi(field.c_str()); }

// The first key of `keys` that occurs in the reply, with its position.
int first_key(const std::string& reply, const std::vector<const char*>& keys, size_t& at)
{
    for (size_t i = 0; i < keys.size(); ++i) {
        at = reply.find(keys[i]);
        if (at != std::string::npos)
            return static_cast<int>(i);
    }
    return -1;
}

// Online: LED on and the online time noted once. Otherwise the DHCP client of the modem
// interface is restarted and the online time dropped.
void online_rule(bool online, bool copy_to_cme_err, int status)
{
    if (online) {
        set_modem_led(1);
        g4_status_edit([](g4_status_values& s) {
            if (s.online_since == 0)
                s.online_since = static_cast<int>(run_timer::seconds());
        });
        return;
    }
    std::string iface = g_system_config.g4_interface;
    udhcpc_stop(iface);
    udhcpc_start(iface);
    g4_status_edit([&](g4_status_values& s) {
        s.online_since = 0;
        if (copy_to_cme_err)
            s.cme_err = status;
    });
    set_modem_led(0);
}

void parse_registration(const std::vector<std::string>& fields, bool copy_to_cme_err)
{
    if (fields.size() < 2)
        return;
    int status = number(fields[1]);
    g4_status_edit([&](g4_status_values& s) { s.status = status; });
    online_rule(status == 1, copy_to_cme_err, status);
}

void parse_operator(const std::vector<std::string>& fields, bool with_mode)
{
    std::string provider = "Unknown";
    if (fields.size() >= 3) {
        provider = fields[2];
        size_t end = provider.find_first_of("\r\n");
        if (end != std::string::npos)
            provider.erase(end);
        if (!provider.empty() && provider.front() == '"')
            provider.erase(0, 1);
        if (!provider.empty() && provider.back() == '"')
            provider.pop_back();
    }
    std::string mode = "Unknown";
    if (fields.size() >= 4) {
        int act = number(fields[3]);
        mode = act == 7 ? "LTE" : act == 11 ? "NR5G-SA" : "Unknown";
    }
    g4_status_edit([&](g4_status_values& s) {
        s.provider = provider;
        if (with_mode)
            s.mode = mode;
    });
}

void parse_signal(const std::vector<std::string>& fields, int offset)
{
    if (fields.empty())
        return;
    int strength = number(fields[0]) + offset;
    g4_status_edit([&](g4_status_values& s) { s.strength = strength; });
}

void parse_cme_error(const std::string& reply, size_t at)
{
    int code = atoi(reply.c_str() + at + 11);
    g4_status_edit([&](g4_status_values& s) { s.cme_err = code; });
}

// One status query: the next command of the rotation, its reply (whatever came within the
// budget) to the parser. -1 when the port cannot be opened.
int status_query(const char* port, const std::vector<const char*>& rotation, unsigned& counter,
                 void (*parse)(const std::string&))
{
    std::string reply;
    if (!at_exchange(port, rotation[counter % rotation.size()], at_stop::ok, status_budget_ms, reply))
        return -1;
    ++counter;
    parse(reply);
    return 0;
}

std::string masked(const std::string& line, const std::string& secret)
{
    std::string out = line;
    if (secret.empty())
        return out;
    size_t at = out.find("\"" + secret + "\"");
    if (at != std::string::npos)
        out.replace(at + 1, secret.size(), "****");
    return out;
}

void set_apn_on_ttyusb1(const std::string& apn, const std::string& auth_line, const std::string& password)
{
    if (!at_field_ok(apn))
        return;
    std::string line = "AT+CGDCONT=1,\"IP\",\"" + apn + "\"\r\n";
    printf("%s", line.c_str());
    std::string reply;
    if (!at_exchange("/dev/ttyUSB1", line, at_stop::line_feed, apn_budget_ms, reply))
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (auth_line.empty())
        return;
    printf("%s\n", masked(auth_line, password).c_str());
    reply.clear();
    at_exchange("/dev/ttyUSB1", auth_line + "\r\n", at_stop::line_feed, apn_budget_ms, reply);
}

bool credentials_ok(const std::string& user, const std::string& password)
{
    return at_field_ok(user) && at_field_ok(password);
}

// Switches the SIM slot when the setting changed (always at the first step): the dial
// program is stopped, the switch command written to the port, the DHCP results dropped.
void switch_sim_slot(int& last_slot, const char* dialer, const std::string& at_line)
{
    int slot = static_cast<int>(g_system_config.g4_simcard_id);
    if (slot == last_slot)
        return;
    last_slot = slot;
    std::string ignored;
    get_command_output(std::string("killall ") + dialer, ignored);
    std::string reply;
    at_exchange("/dev/ttyUSB1", at_line, at_stop::line_feed, apn_budget_ms, reply);
    get_command_output("rm -f /tmp/wwan0_dhcp*", ignored);
    net_apply();
}

void start_dialer_unless_running(const char* name)
{
    std::string listing;
    get_command_output(std::string("ps | grep '") + name + "' | grep -v 'grep'", listing);
    if (listing.empty())
        get_command_output(std::string("/tmp/") + name + " &", listing);
}

unsigned me909s_counter = 0;
unsigned kelv307_counter = 0;
unsigned fm150ae_counter = 0;
time_t me909s_last_dial = 0;
int kelv307_last_slot = -1;
int fm150ae_last_slot = -1;

} // namespace

std::string model_from_reply(const std::string& reply, const std::string& word, bool after)
{
    size_t at = reply.find(word);
    if (at == std::string::npos)
        return reply;
    size_t start = after ? at + word.size() : at;
    size_t end = reply.find("\r\n", start);
    if (end == std::string::npos)
        return reply;
    return reply.substr(start, end - start);
}

bool at_field_ok(const std::string& text)
{
    if (text.find_first_of("\"\r\n") == std::string::npos)
        return true;
    printf("modem: a quote or line break in an APN setting, not sent\n");
    return false;
}

bool detect_module_me909s() { return lsusb_lists("12d1:15c1"); }
bool detect_module_sim7600() { return lsusb_lists("1e0e:9001"); }
bool detect_module_a7600() { return lsusb_lists("1e0e:9011"); }
bool detect_module_kelv307() { return lsusb_lists("05c6:90db"); }
bool detect_module_fm150ae() { return lsusb_lists("2cb7:0104"); }

std::string get_module_name_me909s()
{
    static std::string cache;
    if (cache.empty())
        cache = query_model("/dev/ttyUSB0", "AT+CGMM\r\n", at_stop::ok_or_error, "ME909s", false);
    return cache;
}

std::string get_module_name_sim7600()
{
    std::string model = query_model("/dev/ttyUSB2", "AT+CGMM\r\n", at_stop::ok, "SIMCOM_", false);
    printf("get_module_name_sim7600:%s\n", model.c_str());
    return model;
}

std::string get_module_name_a7600()
{
    return query_model("/dev/ttyUSB1", "AT+CGMM\r\n", at_stop::ok_or_error, "A7600", false);
}

std::string get_module_name_kelv307()
{
    std::string model = query_model("/dev/ttyUSB1", "ATI\r\n", at_stop::ok, "Model: ", true);
    printf("get_module_name_kelv307:%s\n", model.c_str());
    return model;
}

std::string get_module_name_fm150ae()
{
    std::string model = query_model("/dev/ttyUSB1", "ATI\r\n", at_stop::ok, "Model: ", true);
    printf("get_module_name_fm150ae:%s\n", model.c_str());
    return model;
}

std::string get_module_imei_me909s()
{
    std::string imei = at_read_digits("/dev/ttyUSB0", "AT+GSN\r\n", query_budget_ms);
    get_module_name_me909s();
    return imei;
}

std::string get_module_imei_sim7600() { return at_read_digits("/dev/ttyUSB2", "AT+SIMEI?\r\n", query_budget_ms); }
std::string get_module_imei_a7600() { return at_read_digits("/dev/ttyUSB1", "AT+SIMEI?\r\n", query_budget_ms); }
std::string get_module_imei_kelv307() { return at_read_digits("/dev/ttyUSB1", "AT+GSN\r\n", imei_budget_ms); }
std::string get_module_imei_fm150ae() { return at_read_digits("/dev/ttyUSB1", "AT+GSN\r\n", imei_budget_ms); }

void set_apn_kelv307(const std::string& apn, const std::string& user, const std::string& password, int auth_type)
{
    if (!credentials_ok(user, password))
        return;
    std::string auth;
    if (!user.empty())
        auth = "AT+CGAUTH=1,\"IP\",\"" + std::to_string(auth_type) + "\",\"" + password + "\",\"" + user + "\"";
    set_apn_on_ttyusb1(apn, auth, password);
}

void set_apn_fm150ae(const std::string& apn, const std::string& user, const std::string& password, int auth_type)
{
    if (!credentials_ok(user, password))
        return;
    std::string auth;
    if (!user.empty())
        auth = "AT+MGAUTH=1,\"" + std::to_string(auth_type) + "\",\"" + user + "\",\"" + password + "\"";
    set_apn_on_ttyusb1(apn, auth, password);
}

void parse_status_me909s(const std::string& reply)
{
    size_t at = 0;
    switch (first_key(reply, {"^HCSQ:", "^NDISSTATQRY:", "+COPS:", "+CME ERROR:"}, at)) {
    case 0: {
        auto fields = fields_after(reply, at, 6);
        if (fields.empty())
            return;
        std::string mode = fields[0];
        int strength = fields.size() > 1 ? number(fields[1]) : 0;
        g4_status_edit([&](g4_status_values& s) {
            s.mode = mode;
            s.strength = strength;
        });
        return;
    }
    case 1: {
        auto fields = fields_after(reply, at, 13);
        if (fields.empty())
            return;
        int status = number(fields[0]);
        g4_status_edit([&](g4_status_values& s) { s.status = status; });
        online_rule(status != 0, false, status);
        return;
    }
    case 2: parse_operator(fields_after(reply, at, 6), true); return;
    case 3: parse_cme_error(reply, at); return;
    default: return;
    }
}

void parse_status_kelv307(const std::string& reply)
{
    size_t at = 0;
    switch (first_key(reply, {"+CSQ:", "+CEREG:", "+CREG:", "+COPS:", "+ynwinfo:", "+CME ERROR:"}, at)) {
    case 0: parse_signal(fields_after(reply, at, 5), 37); return;
    case 1: parse_registration(fields_after(reply, at, 7), true); return;
    case 2: parse_registration(fields_after(reply, at, 6), true); return;
    case 3: parse_operator(fields_after(reply, at, 6), true); return;
    case 4: {
        size_t rsrp = reply.find("rsrp:", at);
        if (rsrp != std::string::npos)
            parse_signal(fields_after(reply, rsrp, 5), 119);
        return;
    }
    case 5: parse_cme_error(reply, at); return;
    default: return;
    }
}

void parse_status_fm150ae(const std::string& reply)
{
    size_t at = 0;
    switch (first_key(reply, {"+CSQ:", "+CGREG:", "+COPS:"}, at)) {
    case 0: parse_signal(fields_after(reply, at, 5), 37); return;
    case 1: parse_registration(fields_after(reply, at, 7), true); return;
    case 2: parse_operator(fields_after(reply, at, 6), true); return;
    default: return;
    }
}

std::string me909s_dial_command(const std::string& apn, const std::string& user, const std::string& password,
                                int auth_type)
{
    std::string line = "AT^NDISDUP=1,1";
    if (!apn.empty() && !user.empty() && !password.empty())
        line += ",\"" + apn + "\",\"" + user + "\",\"" + password + "\"," + std::to_string(auth_type);
    return line + "\r\n";
}

int connect_me909s()
{
    if (!net_get_g4_ip().empty())
        return status_query("/dev/ttyUSB0", {"AT^NDISSTATQRY?\r\n", "AT^HCSQ?\r\n", "AT+COPS?\r\n"}, me909s_counter,
                            parse_status_me909s);
    time_t now = time(nullptr);
    if (now - me909s_last_dial < 20)
        return 0;
    const auto& c = g_system_config;
    if (!at_field_ok(c.g4_apn) || !credentials_ok(c.g4_username, c.g4_password))
        return 0;
    std::string line = me909s_dial_command(c.g4_apn, c.g4_username, c.g4_password, static_cast<int>(c.g4_auth_type));
    printf("%s", masked(line, c.g4_password).c_str());
    std::string reply;
    if (!at_exchange("/dev/ttyUSB0", line, at_stop::ok_or_error, query_budget_ms, reply))
        return -1;
    me909s_last_dial = time(nullptr);
    return 0;
}

int connect_kelv307()
{
    switch_sim_slot(kelv307_last_slot, "simcom-cm",
                    "at+switchsim=" + std::to_string(g_system_config.g4_simcard_id + 1) + "\r\n");
    if (!net_get_g4_ip().empty()) {
        bool lte = g4_status_snapshot().mode == "LTE";
        if (lte)
            return status_query("/dev/ttyUSB1", {"AT+CEREG?\r\n", "AT+COPS?\r\n", "AT+CSQ\r\n"}, kelv307_counter,
                                parse_status_kelv307);
        return status_query("/dev/ttyUSB1", {"AT+CREG?\r\n", "AT+COPS?\r\n", "AT+YNWINFO\r\n"}, kelv307_counter,
                            parse_status_kelv307);
    }
    start_dialer_unless_running("simcom-cm");
    return 1;
}

int connect_fm150ae()
{
    int before = fm150ae_last_slot;
    switch_sim_slot(fm150ae_last_slot, "fibocom-dial",
                    "AT+GTDUALSIM=" + std::to_string(g_system_config.g4_simcard_id) + "\r\n");
    if (before != fm150ae_last_slot)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!net_get_g4_ip().empty())
        return status_query("/dev/ttyUSB1", {"AT+CGREG?\r\n", "AT+CSQ\r\n", "AT+COPS?\r\n"}, fm150ae_counter,
                            parse_status_fm150ae);
    start_dialer_unless_running("fibocom-dial");
    udhcpc_start(g_system_config.g4_interface);
    return 0;
}
