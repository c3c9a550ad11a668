/*
 * Drives two SIMCom modem types through AT exchanges on their USB serial ports. Each type has a
 * connect step that either works at getting the link up or passes a set of status queries, a
 * counter and its parser to status_query. The parsers write the shared modem status record, and
 * the type-1 parser also sets g4_net_mode, which picks that type's next registration query. Type 1
 * dials while the G4 lease has no address; type 2 leaves dial mode 1 and lets one background
 * thread wait for the interface to appear. Timers and the last mode text live in one state record
 * kept between steps.
 */
#include "network/modem_simcom.h"

#include "core/settings.h"
#include "core/status_leds.h"
#include "core/system_utils.h"
#include "network/modem_family.h"
#include "network/modem_port.h"
#include "network/modem_status.h"
#include "network/net_config.h"
#include "network/net_values.h"
#include "network/udhcpc.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// Used as it stands when the band setting names no usable band.
const char* const default_lte_bands = "0x000007FF3FDF3FFF";

// "+CNSMOD:" network modes 0..16; any other number is "LTE".
const char* const sim7600_modes[] = {"no service", "GSM",       "GPRS",       "EDGE",       "WCDMA",     "HSDPA",
                                     "HSUPA",      "HSPA",      "LTE",        "TDS-CDMA",   "TDS-HSDPA", "TDS- HSUPA",
                                     "TDS- HSPA",  "CDMA",      "EVDO",       "HYBRID",     "1XLTE"};
// Modes 0 to 7 only: a7600_mode_text gives "LTE" for every other number.
const char* const a7600_modes[] = {"no service", "GSM", "GPRS", "EDGE", "WCDMA", "HSDPA", "HSUPA", "HSPA"};

// The number comes from a modem reply, so both ends are checked before it indexes the table; -1
// and 17 both read as "LTE".
const char* sim7600_mode_text(int n) { return n >= 0 && n <= 16 ? sim7600_modes[n] : "LTE"; }
// The 3G modes (WCDMA to HSPA) are class 7, whose registration is asked with "AT+CGREG?".
int sim7600_net_class(int n) { return n >= 4 && n <= 7 ? 7 : 8; }
const char* a7600_mode_text(int n) { return n >= 0 && n <= 7 ? a7600_modes[n] : "LTE"; }

// Turns three numeric network codes into names. A text that matches none, such as a name the modem
// already spelled out, comes back unchanged.
std::string a7600_operator_name(const std::string& code)
{
    if (code == "46001")
        return "CHN-UNICOM";
    if (code == "46000")
        return "CHINA MOBILE";
    if (code == "46011")
        return "CHN-CT";
    return code;
}

std::string trimmed(const std::string& text)
{
    size_t start = text.find_first_not_of(" \t\r\n");
    // Without this return a blank text would reach substr with npos as its start, which throws.
    if (start == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

// The text after `key` up to the first CR LF, trimmed; false without the key.
bool line_after(const std::string& reply, const char* key, std::string& value)
{
    size_t at = reply.find(key);
    if (at == std::string::npos)
        return false;
    std::string rest = reply.substr(at + std::string(key).size());
    size_t end = rest.find("\r\n");
    // A reply cut off before its CR LF still gives a value: whatever followed the key.
    value = trimmed(end == std::string::npos ? rest : rest.substr(0, end));
    return true;
}

// Accepts plain digits only, so a sign, a space or an empty text fails. The length limit is what
// keeps the atoi calls after it in range: the callers allow 3 or 9 digits, and 999999999 still
// fits an int.
bool all_digits(const std::string& text, size_t max_digits)
{
    if (text.empty() || text.size() > max_digits)
        return false;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Driver state; the steps and parsers run on the timer thread only.
struct simcom_state {
    unsigned sim7600_counter = 0;
    // Set after a dial and after refused settings, but not when the port could not be opened, so
    // that case is tried again on the next step.
    time_t sim7600_last_dial = 0;
    unsigned a7600_counter = 0;
    // Kept between replies: a "+CNSMOD:" reply with a single field publishes this last text again.
    std::string a7600_mode;
    // False until the first not-online reply, which only starts the clock.
    bool a7600_restart_noted = false;
    time_t a7600_last_dhcp_restart = 0;
};
simcom_state simcom;

// The type-2 interface waiter: one thread per process. At exit it is told to stop and
// joined, so that it never outlives what it uses.
struct waiter_slot {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false; // guarded by mutex
    std::thread thread;
    // Goes from 0 to 1 and never back, which is what limits the process to one waiter thread.
    std::atomic<int> starts{0};
    std::atomic<int> poll_ms{1000};
    std::atomic<int> settle_ms{15000};

    // Sleeps `ms`; false when the program is ending.
    bool pause(int ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // wait_for returns the value of the predicate, so a spurious wake-up does not cut the
        // sleep short, and a stop requested before the call ends it at once.
        return !wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
    }
    ~waiter_slot()
    {
        {
            // The lock is released before the join: the waiter needs this mutex to leave its wait,
            // so joining while holding it would hang the exit.
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        if (thread.joinable())
            thread.join();
    }
};

waiter_slot& waiter()
{
    // Built on first use; its destructor runs at program exit and joins the thread.
    static waiter_slot slot;
    return slot;
}

// True once the interface is listed and the modem's port exists as well. The "-a" matters, because
// the interface may still be down: the waiter brings it up only after this check.
bool a7600_iface_present(const std::string& iface)
{
    std::string listing;
    get_command_output("ifconfig -a", listing);
    return listing.find(iface) != std::string::npos && access(modem_port_path("/dev/ttyUSB2").c_str(), F_OK) == 0;
}

void start_a7600_waiter()
{
    waiter_slot& w = waiter();
    // The check, the count and the thread's start share one lock, so two callers cannot both start
    // a waiter. A finished thread stays joinable until the destructor, and assigning a new one
    // over it would terminate the program.
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.starts.load() > 0 || w.stopping)
        return;
    ++w.starts;
    w.thread = std::thread(a7600_wait_iface);
}

// A not-online registration of type 2: the DHCP client is restarted at most once in
// 20 s, counted from the first such reply.
void a7600_not_online(int status)
{
    time_t now = modem_wall_clock();
    // The first reply sets the restart time to now, so the spacing starts here. With a first reply
    // at second 100, one at second 105 still does nothing.
    if (!simcom.a7600_restart_noted) {
        simcom.a7600_restart_noted = true;
        simcom.a7600_last_dhcp_restart = now;
    }
    if (!modem_spacing_passed(simcom.a7600_last_dhcp_restart, now))
        return;
    simcom.a7600_last_dhcp_restart = now;
    modem_went_offline(true, status);
}

} // namespace

// Both types share the first half of the USB id, 1e0e, and are told apart by the second: 9001
// against 9011.
bool detect_module_sim7600() { return lsusb_lists("1e0e:9001"); }
bool detect_module_a7600() { return lsusb_lists("1e0e:9011"); }

std::string get_module_name_sim7600()
{
    std::string model = query_model("/dev/ttyUSB2", "AT+CGMM\r\n", at_stop::ok, "SIMCOM_", false);
    printf("get_module_name_sim7600:%s\n", model.c_str());
    return model;
}

std::string get_module_name_a7600()
{
    // Unlike the type-1 query, this one also stops on "ERROR", so a refusal need not run out the
    // time limit.
    return query_model("/dev/ttyUSB1", "AT+CGMM\r\n", at_stop::ok_or_error, "A7600", false);
}

std::string get_module_imei_sim7600() { return at_read_digits("/dev/ttyUSB2", "AT+SIMEI?\r\n", modem_budget::query_ms); }
std::string get_module_imei_a7600() { return at_read_digits("/dev/ttyUSB1", "AT+SIMEI?\r\n", modem_budget::query_ms); }

void set_apn_sim7600(const std::string&) {}

void set_apn_a7600(const std::string& apn, const std::string& user, const std::string& password, int auth_type)
{
    set_apn_with_cgauth(apn, user, password, auth_type);
}

// With APN "internet" and nothing else the line is AT$QCRMCALL=1,1,,,,,"internet"; with all three
// texts empty it stays AT$QCRMCALL=1,1 and the authentication type is left out too. The texts go
// between quotes unescaped, so connect_sim7600 passes them through at_fields_ok first.
std::string sim7600_dial_command(const std::string& apn, const std::string& user, const std::string& password,
                                 int auth_type)
{
    std::string line = "AT$QCRMCALL=1,1";
    if (!apn.empty() || !user.empty() || !password.empty()) {
        line += ",,,,,";
        if (!apn.empty())
            line += "\"" + apn + "\"";
        if (!user.empty())
            line += ",\"" + user + "\"";
        if (!password.empty())
            line += ",\"" + password + "\"";
        if (auth_type != 0)
            line += "," + std::to_string(auth_type);
    }
    return line + "\r\n";
}

// An address in the G4 lease counts as connected and leads to status queries; without one the step
// dials, spaced by the last dial time. Returns 0 when it is too early or the settings are refused,
// and -1 when the port cannot be opened for the dial.
int connect_sim7600()
{
    if (!net_get_g4_ip().empty()) {
        // The class was set by the last "+CNSMOD:" reply: mode 5 (HSDPA) gives 7 and asks
        // "AT+CGREG?", mode 8 (LTE) gives 8 and asks "AT+CEREG?".
        const char* registration = g_system_config.g4_net_mode == 7 ? "AT+CGREG?\r\n" : "AT+CEREG?\r\n";
        return status_query("/dev/ttyUSB2", {registration, "AT+CSQ\r\n", "AT+COPS?\r\n", "AT+CNSMOD?\r\n"},
                            simcom.sim7600_counter, parse_status_sim7600);
    }
    time_t now = modem_wall_clock();
    if (!modem_spacing_passed(simcom.sim7600_last_dial, now))
        return 0;
    std::string apn = settings_text(g_system_config.g4_apn);
    std::string user = settings_text(g_system_config.g4_username);
    std::string password = settings_text(g_system_config.g4_password);
    if (!at_fields_ok(apn, user, password)) {
        simcom.sim7600_last_dial = now; // the refusal is printed once per dial period, not every second
        return 0;
    }
    int auth_type = static_cast<int>(g_system_config.g4_auth_type);
    std::string line = sim7600_dial_command(apn, user, password, auth_type);
    // The log gets its own copy of the line, built with password_shown, so the line with the real
    // password is not the one printed.
    printf("%s", sim7600_dial_command(apn, user, password_shown(password), auth_type).c_str());
    std::string reply;
    if (!at_exchange("/dev/ttyUSB2", line, at_stop::ok_error_or_done, modem_budget::query_ms, reply))
        return -1;
    // Read again after the exchange, which may have taken its whole budget, so the spacing counts
    // from the end of the dial. The reply is not examined: a later step sees success as a lease
    // address.
    simcom.sim7600_last_dial = modem_wall_clock();
    return 0;
}

void parse_status_sim7600(const std::string& reply)
{
    size_t at = 0;
    // The case numbers are positions in this key list, so a key added in the middle shifts the
    // cases after it. The number given to fields_after is the length of the matched key, such as 5
    // for "+CSQ:" and 8 for "+CNSMOD:".
    switch (first_key(reply, {"+CSQ:", "+CEREG:", "+CGREG:", "+COPS:", "+CNSMOD:", "+CME ERROR:"}, at)) {
    case 0: parse_signal(fields_after(reply, at, 5), 37); return;
    case 1: parse_registration(fields_after(reply, at, 7), true); return;
    case 2: parse_registration(fields_after(reply, at, 7), true); return;
    case 3: parse_operator(fields_after(reply, at, 6), false); return;
    case 4: {
        auto fields = fields_after(reply, at, 8);
        if (fields.size() < 2)
            return;
        // The mode is the second field: "+CNSMOD: 0,8" gives 8, which stores class 8 and the text
        // "LTE".
        int n = field_number(fields[1]);
        g_system_config.g4_net_mode = sim7600_net_class(n);
        std::string mode = sim7600_mode_text(n);
        g4_status_edit([&](g4_status_values& s) { s.mode = mode; });
        return;
    }
    case 5: parse_cme_error(reply, at); return;
    default: return;
    }
}

// Splits the text at commas and sets one bit per band. "1,3,5" sets bits 1, 3 and 5, which is 2 +
// 8 + 32 = 0x2a, and returns "0x000000000000002a".
std::string sim7600_lte_band_mask(const std::string& bands)
{
    uint64_t low = 0, high = 0;
    bool any = false;
    size_t start = 0;
    while (start <= bands.size()) {
        size_t comma = bands.find(',', start);
        std::string piece = bands.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // The last piece moves start past the end, which stops the loop. For "1,3" start goes 0,
        // 2, 4, and 4 is beyond the size of 3.
        start = comma == std::string::npos ? bands.size() + 1 : comma + 1;
        if (piece.empty())
            continue;
        std::string number = trimmed(piece);
        // Anything but one to three digits becomes -1 and is reported below; an empty piece, as in
        // "1,,3", was already skipped silently.
        int n = all_digits(number, 3) ? atoi(number.c_str()) : -1;
        if (n < 0 || n > 127) {
            printf("set_band_sim7600: band \"%s\" is not a band number of 0 to 127, ignored\n", piece.c_str());
            continue;
        }
        any = true;
        // Shifting a 64-bit value by 64 or more is undefined, hence the two words.
        if (n < 64)
            low |= uint64_t(1) << n;
        else
            high |= uint64_t(1) << (n - 64);
    }
    if (!any)
        return default_lte_bands;
    char text[40];
    snprintf(text, sizeof(text), "0x%08llx%08llx", static_cast<unsigned long long>(high),
             static_cast<unsigned long long>(low));
    return text;
}

// Keeps the modem's first "+CNBP:" field and replaces the rest. A reply line "+CNBP: 0x0002,0x01"
// with bands "1,3,5" gives AT+CNBP=0x0002,0x000000000000002a and a CR LF.
std::string sim7600_band_command(const std::string& query_reply, const std::string& bands)
{
    if (query_reply.find("ERROR") != std::string::npos) {
        printf("%s error\n", "set_band_sim7600");
        return "";
    }
    std::string line;
    if (!line_after(query_reply, "+CNBP:", line)) {
        printf("set_band_sim7600: no band setting in the reply, bands left as they are\n");
        return "";
    }
    // Without a comma find returns npos, and the whole line is taken as the mask.
    std::string mode_mask = trimmed(line.substr(0, line.find(',')));
    // The mask goes back into a command line: only a hexadecimal number is sent.
    bool hex = !mode_mask.empty() && mode_mask.size() <= 34;
    for (char c : mode_mask)
        hex = hex && (isxdigit(static_cast<unsigned char>(c)) || c == 'x' || c == 'X');
    if (!hex) {
        printf("set_band_sim7600: mode mask \"%s\" is not a number, bands left as they are\n", mode_mask.c_str());
        return "";
    }
    return "AT+CNBP=" + mode_mask + "," + sim7600_lte_band_mask(bands) + "\r\n";
}

// Reads the current setting first, because the new command must repeat the mode mask. A failed
// query or an unusable reply ends here with nothing written; the answer to the write itself is not
// examined.
void set_band_sim7600()
{
    std::string reply;
    if (!at_exchange("/dev/ttyUSB2", "AT+CNBP?\r\n", at_stop::ok_or_error, modem_budget::query_ms, reply))
        return;
    std::string command = sim7600_band_command(reply, settings_text(g_system_config.g4_band));
    if (command.empty())
        return;
    printf("%s:%s\n", "set_band_sim7600", command.c_str());
    reply.clear();
    at_exchange("/dev/ttyUSB2", command, at_stop::ok_or_error, modem_budget::query_ms, reply);
}

// "+DIALMODE: 1" gives 1; a value with anything but digits, such as "1,0", gives -1.
int a7600_dialmode_from(const std::string& reply)
{
    std::string value;
    if (!line_after(reply, "+DIALMODE:", value) || !all_digits(value, 9))
        return -1;
    return atoi(value.c_str());
}

int get_dialmode_a7600()
{
    std::string reply;
    if (!at_exchange("/dev/ttyUSB1", "AT+DIALMODE?\r\n", at_stop::ok_or_error, modem_budget::status_ms, reply))
        return -1;
    return a7600_dialmode_from(reply);
}

int connect_a7600()
{
    // Asked on every step. A failed query gives -1 and goes on to the status queries, like any
    // mode other than 1.
    if (get_dialmode_a7600() == 1) {
        printf("change a7600 dialmode to 0\n");
        at_write("/dev/ttyUSB2", "AT+DIALMODE=0\r\n");
        at_write("/dev/ttyUSB2", "AT$MYCONFIG=\"usbnetmode\",1\r\n");
        std::string iface = settings_text(g_system_config.g4_interface);
        // The DHCP client is stopped before its lease files are removed, so it cannot write them
        // again. net_apply then finds the files gone and, with G4 enabled, empties the lease
        // texts.
        udhcpc_stop(iface);
        // The name becomes part of a file pattern for rm, so only a valid interface name gets that
        // far.
        if (net_ifname_ok(iface)) {
            std::string ignored;
            get_command_output("rm -f /tmp/" + iface + "_dhcp*", ignored);
        }
        net_apply();
        start_a7600_waiter();
        return 0;
    }
    return status_query("/dev/ttyUSB1", {"AT+CGREG?\r\n", "AT+CSQ\r\n", "AT+COPS?\r\n", "AT+CNSMOD?\r\n"},
                        simcom.a7600_counter, parse_status_a7600);
}

void a7600_wait_iface()
{
    waiter_slot& w = waiter();
    // Read again after every poll, so a changed interface setting is followed while waiting. The
    // wait has no time limit: it ends when the interface appears or the program exits.
    std::string iface = settings_text(g_system_config.g4_interface);
    while (!a7600_iface_present(iface)) {
        if (!w.pause(w.poll_ms.load()))
            return;
        iface = settings_text(g_system_config.g4_interface);
    }
    if (!w.pause(w.settle_ms.load()))
        return;
    // The interface goes up before the DHCP client starts on it.
    std::string command = "ifconfig " + iface + " up";
    printf("%s\n", command.c_str());
    std::string ignored;
    get_command_output(command, ignored);
    udhcpc_start(iface);
    g4_status_edit([](g4_status_values& s) {
        s.online_since = 0;
        // Both fields change in one edit, so a snapshot sees cme_err together with the status it
        // was copied from.
        s.cme_err = s.status;
    });
    set_modem_led(0);
}

void parse_status_a7600(const std::string& reply)
{
    size_t at = 0;
    // The keys stand in a different order from the type-1 parser, so the case numbers do not match
    // between the two.
    switch (first_key(reply, {"+CSQ:", "+COPS:", "+CME ERROR:", "+CNSMOD:", "+CGREG:"}, at)) {
    case 0: parse_signal(fields_after(reply, at, 5), 37); return;
    case 1: {
        std::string provider = a7600_operator_name(operator_name(fields_after(reply, at, 6)));
        g4_status_edit([&](g4_status_values& s) { s.provider = provider; });
        return;
    }
    case 2:
        // The key is 11 characters long, so this asks for at least one character after it.
        if (at + 11 < reply.size())
            parse_cme_error(reply, at);
        return;
    case 3: {
        auto fields = fields_after(reply, at, 8);
        if (fields.empty())
            return;
        // A reply with one field leaves the stored text as it was.
        if (fields.size() >= 2)
            simcom.a7600_mode = a7600_mode_text(field_number(fields[1]));
        std::string mode = simcom.a7600_mode;
        g4_status_edit([&](g4_status_values& s) { s.mode = mode; });
        return;
    }
    case 4: {
        auto fields = fields_after(reply, at, 7);
        if (fields.size() < 2)
            return;
        int status = field_number(fields[1]);
        g4_status_edit([&](g4_status_values& s) { s.status = status; });
        // "+CGREG: 0,1" has 1 as its second field and is online; any other number takes the spaced
        // DHCP restart. Both calls come after the edit has returned and released the status lock.
        if (status == 1)
            modem_online_rule(true, true, status);
        else
            a7600_not_online(status);
        return;
    }
    default: return;
    }
}

void simcom_reset() { simcom = simcom_state{}; }

// A pause already running keeps its old length; the new values count from the next one.
void set_a7600_waiter_timing(int poll_ms, int settle_ms)
{
    waiter().poll_ms = poll_ms;
    waiter().settle_ms = settle_ms;
}

int a7600_waiter_starts() { return waiter().starts.load(); }
