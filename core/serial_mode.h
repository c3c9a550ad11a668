// Configures a serial port from an stty-like mode text ("115200 raw",
// "9600 -parenb cs8"): line speeds, termios flags, delay fields and raw mode.
#pragma once

// 0, or -1 when the terminal attributes cannot be read or written.
int set_serial_mode(int fd, const char* mode);
