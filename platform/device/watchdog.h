// The hardware watchdog device ("/dev/watchdog"), which must be written to
// regularly. On a PC the device is the sandbox's stand-in; outside the sandbox
// it is never opened, so the host's own watchdog can never be armed.
#pragma once

#include <string>

// Opens the device read-write; the descriptor, or -1.
int watchdog_device_open();
// Writes one zero byte; the write's result.
int watchdog_device_kick(int fd);

// The device path; tests point it at a file of their own.
void watchdog_device_set_path(const std::string& path);
