// remserial, the bridge between the serial port /dev/ttyAMA1 and a TCP connection,
// kept running as server or client by remserial_server_mode.
#pragma once

#include <string>
#include <vector>

// Starts remserial when its mode is not -1 and none runs.
void remserial_check();
void remserial_start();
// The command for the settings; empty when the mode selects none or a value is refused.
std::vector<std::string> remserial_command();
