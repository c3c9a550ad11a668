// remserial, the bridge between the serial port /dev/ttyAMA1 and a TCP connection,
// kept running as server or client by remserial_server_mode. It runs with the
// remserial settings stored when the program started: the settings API takes a change
// of them for the next start.
#pragma once

#include <string>
#include <vector>

// Keeps the stored remserial settings as the ones remserial runs with (at start-up).
// Until it is called, the stored settings are read as they are.
void remserial_keep_settings();
// Starts remserial when its mode is not -1 and none runs.
void remserial_check();
void remserial_start();
// The command for the settings; empty when the mode selects none or a value is refused.
std::vector<std::string> remserial_command();
