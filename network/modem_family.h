// What every modem driver shares: the time limits of its AT exchanges, the status query
// with its command rotation, the model query, the APN setting on /dev/ttyUSB1, the
// reply fields and the rules that turn a parsed reply into the modem status record.
#pragma once

#include "network/modem_port.h"

#include <ctime>
#include <functional>
#include <string>
#include <vector>

// Queries that have no time limit of their own on the unit are bounded too, so that a
// silent modem never holds the timer thread (which kicks the watchdog).
namespace modem_budget {
const int status_ms = 1000; // the per-second status query, and the type-2 dial-mode query
const int imei_ms = 3000;
const int query_ms = 3000;  // model, dial and band exchanges
const int apn_ms = 2000;
} // namespace modem_budget

// The presence test: whether "lsusb" lists the USB id. Within a usb_listing_pass the
// listing is asked for once and every test of the pass reads that one answer.
bool lsusb_lists(const char* id);

// One detection pass over the candidate modems, on the calling thread: the first
// presence test runs lsusb, the others of the pass match against its answer, so a pass
// starts one process however many candidates it tests. Passes do not nest.
class usb_listing_pass {
public:
    usb_listing_pass();
    ~usb_listing_pass();
    usb_listing_pass(const usb_listing_pass&) = delete;
    usb_listing_pass& operator=(const usb_listing_pass&) = delete;
};

// False (and a message) when a text holds a double quote or a line break, which would
// end the AT command's quoted field early and let the rest be read as another command.
bool at_field_ok(const std::string& text);
bool at_fields_ok(const std::string& apn, const std::string& user, const std::string& password);
// What stands for a password in a printed command line: "****", or nothing for none.
// Printed lines are built with it rather than edited afterwards, so that the password
// never shows even when it equals another field.
std::string password_shown(const std::string& password);

// The model out of an "AT+CGMM" or "ATI" reply: the line from `word` (after it when
// `after` is set), or the whole reply when the word or its line end is missing.
std::string model_from_reply(const std::string& reply, const std::string& word, bool after);
// Asks the port for its model; empty when the port cannot be opened.
std::string query_model(const char* port, const char* command, at_stop stop, const char* word, bool after);

// One status query: command (counter modulo rotation length), the reply (whatever came
// within a second) to the parser. -1 when the port cannot be opened.
int status_query(const char* port, const std::vector<const char*>& rotation, unsigned& counter,
                 void (*parse)(const std::string&));

// "AT+CGDCONT=1,..." with the APN, then, with a user name, the authentication line that
// `auth_line` builds for a password (printed with the mask), both on /dev/ttyUSB1;
// nothing is sent when a text holds a quote or a line break.
void set_apn_on_ttyusb1(const std::string& apn, const std::string& user, const std::string& password,
                        const std::function<std::string(const std::string& password)>& auth_line);
// The same with "AT+CGAUTH=1,\"IP\",..." (auth type, password, then user) as the
// authentication line.
void set_apn_with_cgauth(const std::string& apn, const std::string& user, const std::string& password,
                         int auth_type);

// Wall-clock seconds for the drivers' 20-s spacings; tests may replace the clock.
time_t modem_wall_clock();
void set_modem_wall_clock(time_t (*now)());
// Whether 20 s have passed since `last` (a clock set back counts as passed, so that a
// clock change never holds off a dial for as long as it went back).
bool modem_spacing_passed(time_t last, time_t now);

// Reply parsing: the pieces between commas of the text after a key, as C strtok gives
// them (empty pieces skipped); a field's number as C atoi reads it.
std::vector<std::string> fields_after(const std::string& reply, size_t at, size_t key_length);
int field_number(const std::string& field);
// The index in `keys` of the first key that occurs in the reply (and where), or -1.
int first_key(const std::string& reply, const std::vector<const char*>& keys, size_t& at);

// Online: LED on and the online time noted once. Otherwise the DHCP client of the modem
// interface is restarted, the online time dropped and (when asked) the state copied into
// cme_err.
void modem_online_rule(bool online, bool copy_to_cme_err, int status);
void modem_went_offline(bool copy_to_cme_err, int status);
// A registration reply: the second field is the state, then the online rule.
void parse_registration(const std::vector<std::string>& fields, bool copy_to_cme_err);
// "+COPS:": the provider is the third field without its quotes, or "Unknown"; with
// `with_mode` the fourth field (7 LTE, 11 NR5G-SA) gives the mode.
std::string operator_name(const std::vector<std::string>& fields);
void parse_operator(const std::vector<std::string>& fields, bool with_mode);
// "+CSQ:" and the like: strength = the first field's number + offset.
void parse_signal(const std::vector<std::string>& fields, int offset);
// "+CME ERROR:" at `at`: cme_err = the number after the colon.
void parse_cme_error(const std::string& reply, size_t at);
