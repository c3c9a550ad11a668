// The chip's temperature sensor (/dev/tsensor, one-byte reading through ioctl
// request 33). On a PC the device is a stand-in file holding the degrees as text.
#pragma once

#include <string>

// The reading 0-255, or -1 when the device cannot be opened or read.
int tsensor_read();

void tsensor_set_path(const std::string& path);
