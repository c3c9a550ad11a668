/*
 * Drives three kinds of USB modem over their serial ports, one step per call. With an IP address
 * on the modem interface, a connect function sends a single status command and hands the reply to
 * the matching parser; without one it dials or starts the dial program. The parsers look for a
 * known key, cut the text after it into fields and write the values to the shared modem status
 * record. Command counters, the last dial time and the last SIM slots are kept in file-level
 * variables from step to step.
 */
#include "network/modem_drivers.h"

#include "core/settings.h"
#include "core/system_utils.h"
#include "network/modem_family.h"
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

// Switches the SIM slot when the setting changed (always at the first step): the dial
// program is stopped, the switch command written to the port, the DHCP results dropped.
void switch_sim_slot(int& last_slot, const char* dialer, const std::string& at_line)
{
    int slot = static_cast<int>(g_system_config.g4_simcard_id);
    if (slot == last_slot)
        return;
    // Recorded before the commands run, so the switch is sent once per change of the setting,
    // whatever the modem answers.
    last_slot = slot;
    std::string ignored;
    get_command_output(std::string("killall ") + dialer, ignored);
    std::string reply;
    at_exchange("/dev/ttyUSB1", at_line, at_stop::line_feed, modem_budget::apn_ms, reply);
    get_command_output("rm -f /tmp/wwan0_dhcp*", ignored);
    net_apply();
}

void start_dialer_unless_running(const char* name)
{
    std::string listing;
    // The second grep drops the search's own process, whose command line holds the name too and
    // could make a stopped program look as if it were running.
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

bool detect_module_me909s() { return lsusb_lists("12d1:15c1"); }
bool detect_module_kelv307() { return lsusb_lists("05c6:90db"); }
bool detect_module_fm150ae() { return lsusb_lists("2cb7:0104"); }

std::string get_module_name_me909s()
{
    // Kept once it is non-empty; a port that cannot be opened gives an empty text, so the next
    // call asks again.
    static std::string cache;
    if (cache.empty())
        cache = query_model("/dev/ttyUSB0", "AT+CGMM\r\n", at_stop::ok_or_error, "ME909s", false);
    return cache;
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
    std::string imei = at_read_digits("/dev/ttyUSB0", "AT+GSN\r\n", modem_budget::query_ms);
    // Called to fill the name cache; the returned name is dropped.
    get_module_name_me909s();
    return imei;
}

std::string get_module_imei_kelv307() { return at_read_digits("/dev/ttyUSB1", "AT+GSN\r\n", modem_budget::imei_ms); }
std::string get_module_imei_fm150ae() { return at_read_digits("/dev/ttyUSB1", "AT+GSN\r\n", modem_budget::imei_ms); }

void set_apn_kelv307(const std::string& apn, const std::string& user, const std::string& password, int auth_type)
{
    set_apn_with_cgauth(apn, user, password, auth_type);
}

void set_apn_fm150ae(const std::string& apn, const std::string& user, const std::string& password, int auth_type)
{
    // Here the user comes before the password, unlike in the CGAUTH line. The lambda is called
    // twice, with the mask for printing and with the real password for sending, both before this
    // function returns, so its references stay valid.
    set_apn_on_ttyusb1(apn, user, password, [&](const std::string& pw) {
        return "AT+MGAUTH=1,\"" + std::to_string(auth_type) + "\",\"" + user + "\",\"" + pw + "\"";
    });
}

void parse_status_me909s(const std::string& reply)
{
    size_t at = 0;
    // The keys are tried in list order and only the first match is handled. The lengths passed
    // below are those of the keys (6 for "^HCSQ:", 13 for "^NDISSTATQRY:"), so a changed key needs
    // a changed length.
    switch (first_key(reply, {"^HCSQ:", "^NDISSTATQRY:", "+COPS:", "+CME ERROR:"}, at)) {
    case 0: {
        auto fields = fields_after(reply, at, 6);
        if (fields.empty())
            return;
        std::string mode = fields[0];
        int strength = fields.size() > 1 ? field_number(fields[1]) : 0;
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
        int status = field_number(fields[0]);
        g4_status_edit([&](g4_status_values& s) { s.status = status; });
        // Any non-zero state counts as online here, while the registration replies of the other
        // drivers need exactly 1.
        modem_online_rule(status != 0, false, status);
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
    // The offset depends on the scale of the reply: "+CSQ: 20,99" gives 20 + 37 = 57, and in the
    // "+ynwinfo:" case "rsrp:-90" gives -90 + 119 = 29.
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

// The settings go in only when all three texts are set: "net", "u", "p" and type 1 give
// AT^NDISDUP=1,1,"net","u","p",1, while an empty password gives plain AT^NDISDUP=1,1. Quotes are
// not checked here, so the caller runs at_fields_ok first.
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
    if (!modem_spacing_passed(me909s_last_dial, modem_wall_clock()))
        return 0;
    std::string apn = settings_text(g_system_config.g4_apn);
    std::string user = settings_text(g_system_config.g4_username);
    std::string password = settings_text(g_system_config.g4_password);
    if (!at_fields_ok(apn, user, password))
        return 0;
    int auth_type = static_cast<int>(g_system_config.g4_auth_type);
    std::string line = me909s_dial_command(apn, user, password, auth_type);
    printf("%s", me909s_dial_command(apn, user, password_shown(password), auth_type).c_str());
    std::string reply;
    if (!at_exchange("/dev/ttyUSB0", line, at_stop::ok_or_error, modem_budget::query_ms, reply))
        return -1;
    // Stamped only once the port could be opened, so a failed open is retried at the next step
    // instead of 20 s later.
    me909s_last_dial = modem_wall_clock();
    return 0;
}

int connect_kelv307()
{
    // The command takes the setting plus one: slot setting 0 sends at+switchsim=1.
    switch_sim_slot(kelv307_last_slot, "simcom-cm",
                    "at+switchsim=" + std::to_string(g_system_config.g4_simcard_id + 1) + "\r\n");
    if (!net_get_g4_ip().empty()) {
        // The mode comes from the "+COPS:" reply. Both lists hold that query at the same place and
        // share one counter, so either list notices a change of mode and the driver moves to the
        // other.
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
    // switch_sim_slot shows that it switched only by changing the stored slot, so the old value is
    // kept to decide on the 100 ms pause.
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
