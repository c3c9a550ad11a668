// AT exchanges with a modem's USB serial port: one command written, the reply read until
// a stop condition or a time limit. Every exchange is bounded in time (a silent modem
// never holds the caller) and exchanges on one port run one at a time.
#pragma once

#include <string>

// When an exchange has its whole reply: "OK" seen; "OK" or "ERROR" seen; also "DONE"
// seen (the SIMCom dial); a line feed read.
enum class at_stop { ok, ok_or_error, ok_error_or_done, line_feed };

// Where the port named by its unit path (such as "/dev/ttyUSB0") really is; tests point
// the unit paths at pseudo-terminals. An empty target restores the unit path.
void set_modem_port_path(const std::string& unit_path, const std::string& target);
std::string modem_port_path(const std::string& unit_path);

// Writes `command` to the port and reads the reply until `stop` holds, until no byte
// comes within `budget_ms` in total, or until the reply reaches its size limit. Returns
// false (after printing "open %s failed") when the port cannot be opened.
bool at_exchange(const std::string& unit_path, const std::string& command, at_stop stop, int budget_ms,
                 std::string& reply);

// Writes `command` to the port and reads nothing (as "echo ... > port" does). False
// when the port cannot be opened.
bool at_write(const std::string& unit_path, const std::string& command);

// Collects the first run of 8 or more decimal digits of what the port answers to
// `command` (an IMEI), within `budget_ms`; empty when the port cannot be opened.
std::string at_read_digits(const std::string& unit_path, const std::string& command, int budget_ms);
