/*
 * Holds the steps the modem drivers have in common: finding a USB id, sending AT commands and
 * turning replies into status values. A reply is searched for a key, the text behind it is split
 * at commas, and a parse function writes the fields it needs to the status record. Registration
 * replies also go through the online rule, which either sets the LED and the online time or
 * restarts the DHCP client. The listing of a detection pass is kept per thread, while the
 * replaceable clock is shared by all threads.
 */
#include "network/modem_family.h"

#include "core/run_timer.h"
#include "core/settings.h"
#include "core/status_leds.h"
#include "core/system_utils.h"
#include "network/modem_status.h"
#include "network/udhcpc.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

time_t system_wall_clock() { return time(nullptr); }
std::atomic<time_t (*)()> wall_clock{system_wall_clock};

// The listing of the detection pass open on this thread, once asked for.
thread_local bool pass_open = false;
// A flag of its own, because an empty listing is an answer too and must not make every test of the
// pass run lsusb again.
thread_local bool pass_listed = false;
thread_local std::string pass_listing;

} // namespace

usb_listing_pass::usb_listing_pass()
{
    pass_open = true;
    pass_listed = false;
    pass_listing.clear();
}

usb_listing_pass::~usb_listing_pass()
{
    pass_open = false;
    pass_listed = false;
    pass_listing.clear();
}

bool lsusb_lists(const char* id)
{
    if (pass_open) {
        if (!pass_listed) {
            get_command_output("lsusb", pass_listing);
            pass_listed = true;
        }
        return pass_listing.find(id) != std::string::npos;
    }
    std::string listing;
    get_command_output("lsusb", listing);
    return listing.find(id) != std::string::npos;
}

bool at_field_ok(const std::string& text)
{
    if (text.find_first_of("\"\r\n") == std::string::npos)
        return true;
    printf("modem: a quote or line break in an APN setting, not sent\n");
    return false;
}

bool at_fields_ok(const std::string& apn, const std::string& user, const std::string& password)
{
    return at_field_ok(apn) && at_field_ok(user) && at_field_ok(password);
}

std::string password_shown(const std::string& password) { return password.empty() ? "" : "****"; }

std::string model_from_reply(const std::string& reply, const std::string& word, bool after)
{
    size_t at = reply.find(word);
    if (at == std::string::npos)
        return reply;
    // With the word "Model: ", the reply "Model: X1\r\n" gives "X1" when `after` is set and
    // "Model: X1" when it is not.
    size_t start = after ? at + word.size() : at;
    size_t end = reply.find("\r\n", start);
    if (end == std::string::npos)
        return reply;
    return reply.substr(start, end - start);
}

std::string query_model(const char* port, const char* command, at_stop stop, const char* word, bool after)
{
    std::string reply;
    if (!at_exchange(port, command, stop, modem_budget::query_ms, reply))
        return "";
    return model_from_reply(reply, word, after);
}

int status_query(const char* port, const std::vector<const char*>& rotation, unsigned& counter,
                 void (*parse)(const std::string&))
{
    std::string reply;
    // Only "OK" ends the read early, so an error reply takes the whole time limit and is then
    // parsed all the same. Silence moves the counter on too; after a failed open it stays, and the
    // same command is tried at the next step.
    if (!at_exchange(port, rotation[counter % rotation.size()], at_stop::ok, modem_budget::status_ms, reply))
        return -1;
    ++counter;
    parse(reply);
    return 0;
}

void set_apn_on_ttyusb1(const std::string& apn, const std::string& user, const std::string& password,
                        const std::function<std::string(const std::string& password)>& auth_line)
{
    if (!at_fields_ok(apn, user, password))
        return;
    std::string line = "AT+CGDCONT=1,\"IP\",\"" + apn + "\"\r\n";
    printf("%s", line.c_str());
    std::string reply;
    if (!at_exchange("/dev/ttyUSB1", line, at_stop::line_feed, modem_budget::apn_ms, reply))
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (user.empty())
        return;
    printf("%s\n", auth_line(password_shown(password)).c_str());
    // at_exchange appends to the reply and tests the stop condition before it reads. With the
    // first answer left in, its final line feed would end the second exchange before a byte was
    // read.
    reply.clear();
    at_exchange("/dev/ttyUSB1", auth_line(password) + "\r\n", at_stop::line_feed, modem_budget::apn_ms, reply);
}

void set_apn_with_cgauth(const std::string& apn, const std::string& user, const std::string& password,
                         int auth_type)
{
    set_apn_on_ttyusb1(apn, user, password, [&](const std::string& pw) {
        return "AT+CGAUTH=1,\"IP\",\"" + std::to_string(auth_type) + "\",\"" + pw + "\",\"" + user + "\"";
    });
}

time_t modem_wall_clock() { return wall_clock.load()(); }
void set_modem_wall_clock(time_t (*now)()) { wall_clock.store(now ? now : system_wall_clock); }
// With last = 100, a now of 119 is too early, 120 passes, and 90 passes as a clock set back.
bool modem_spacing_passed(time_t last, time_t now) { return now - last >= 20 || now < last; }

// An empty piece takes no index: "1,,7" gives two fields, with "7" at index 1. The last field
// keeps all that follows it, so " 0,1\r\n\r\nOK" gives " 0" and "1\r\n\r\nOK", which field_number
// still reads as 1.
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

int field_number(const std::string& field) { return atoi(field.c_str()); }

// The order of `keys` decides, not the position in the reply. When -1 is returned for a non-empty
// list, `at` is npos and must not be used as a position.
int first_key(const std::string& reply, const std::vector<const char*>& keys, size_t& at)
{
    for (size_t i = 0; i < keys.size(); ++i) {
        at = reply.find(keys[i]);
        if (at != std::string::npos)
            return static_cast<int>(i);
    }
    return -1;
}

void modem_went_offline(bool copy_to_cme_err, int status)
{
    std::string iface = settings_text(g_system_config.g4_interface);
    udhcpc_stop(iface);
    udhcpc_start(iface);
    g4_status_edit([&](g4_status_values& s) {
        s.online_since = 0;
        if (copy_to_cme_err)
            s.cme_err = status;
    });
    set_modem_led(0);
}

void modem_online_rule(bool online, bool copy_to_cme_err, int status)
{
    if (!online) {
        modem_went_offline(copy_to_cme_err, status);
        return;
    }
    set_modem_led(1);
    g4_status_edit([](g4_status_values& s) {
        // Zero stands for offline, so repeated online replies keep the first time until
        // modem_went_offline resets it.
        if (s.online_since == 0)
            s.online_since = static_cast<int>(run_timer::seconds());
    });
}

void parse_registration(const std::vector<std::string>& fields, bool copy_to_cme_err)
{
    if (fields.size() < 2)
        return;
    int status = field_number(fields[1]);
    g4_status_edit([&](g4_status_values& s) { s.status = status; });
    // "+CREG: 0,1" carries state 1 and is online; "+CREG: 0,2" restarts the DHCP client and, when
    // asked, puts 2 into cme_err.
    modem_online_rule(status == 1, copy_to_cme_err, status);
}

std::string operator_name(const std::vector<std::string>& fields)
{
    if (fields.size() < 3)
        return "Unknown";
    std::string provider = fields[2];
    // The line end is cut before the quotes: when the name is the last field, "\r\n" and "OK"
    // follow its closing quote, which would then not be the last character.
    size_t end = provider.find_first_of("\r\n");
    if (end != std::string::npos)
        provider.erase(end);
    if (!provider.empty() && provider.front() == '"')
        provider.erase(0, 1);
    if (!provider.empty() && provider.back() == '"')
        provider.pop_back();
    return provider;
}

void parse_operator(const std::vector<std::string>& fields, bool with_mode)
{
    std::string provider = operator_name(fields);
    std::string mode = "Unknown";
    // A short reply such as "+COPS: 0" sets the provider to "Unknown" and, with `with_mode`, the
    // mode as well.
    if (fields.size() >= 4) {
        int act = field_number(fields[3]);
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
    int strength = field_number(fields[0]) + offset;
    g4_status_edit([&](g4_status_values& s) { s.strength = strength; });
}

void parse_cme_error(const std::string& reply, size_t at)
{
    // 11 is the length of "+CME ERROR:", and atoi skips the blank, so "+CME ERROR: 10" gives 10.
    // `at` must be where that key was found, or the read could start beyond the text.
    int code = atoi(reply.c_str() + at + 11);
    g4_status_edit([&](g4_status_values& s) { s.cme_err = code; });
}
