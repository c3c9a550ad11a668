// Drivers of the SIMCom modems: type 1 (SIM7600, dialled with "AT$QCRMCALL", LTE bands
// set with "AT+CNBP") and type 2 (A7600, switched to dial mode 0 and brought up by an
// interface waiter). Presence, model, IMEI, APN, the per-second step and the parsers.
#pragma once

#include <string>

bool detect_module_sim7600();
bool detect_module_a7600();
std::string get_module_name_sim7600();
std::string get_module_name_a7600();
std::string get_module_imei_sim7600();
std::string get_module_imei_a7600();

// Type 1 takes its APN in the dial: nothing is sent here.
void set_apn_sim7600(const std::string& apn);
void set_apn_a7600(const std::string& apn, const std::string& user, const std::string& password, int auth_type);

int connect_sim7600();
int connect_a7600();
void parse_status_sim7600(const std::string& reply);
void parse_status_a7600(const std::string& reply);

// Sends the modem's own mode mask back with the LTE band mask of g4_band.
void set_band_sim7600();
// The A7600's dial mode, -1 when the port cannot be opened or the reply has none.
int get_dialmode_a7600();
// Body of the thread that waits for the A7600's interface, brings it up with a DHCP
// client and ends; started at most once per process by the type-2 step.
void a7600_wait_iface();

// The type-1 dial line for the given settings.
std::string sim7600_dial_command(const std::string& apn, const std::string& user, const std::string& password,
                                 int auth_type);
// The LTE band mask text of a g4_band text ("1,3,5"): bit n for band n (0..127); other
// pieces are ignored with a message, and a text naming no usable band gives all bands.
std::string sim7600_lte_band_mask(const std::string& bands);
// The "AT+CNBP=" line for a reply to "AT+CNBP?"; empty (after a message) when the reply
// is an error or holds no usable mode mask.
std::string sim7600_band_command(const std::string& query_reply, const std::string& bands);
// The dial mode of a reply to "AT+DIALMODE?", -1 without one.
int a7600_dialmode_from(const std::string& reply);

// Tests: the drivers' counters, dial and DHCP-restart times and mode texts back to their
// start values (a started interface waiter stays started); the waiter's one-second poll
// and its 15-s settling time; how many waiters were started (0 or 1).
void simcom_reset();
void set_a7600_waiter_timing(int poll_ms, int settle_ms);
int a7600_waiter_starts();
