// The agent's log: dated lines appended to a daily file on the memory card
// ("/sdcard/libsip.DAY.log", else under /storage/sdcard0) and printed on standard
// output. A file past 16 MiB is started again empty.
#pragma once

#include <string>

// printf-style; the message is cut at 2047 characters.
void log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Local time as "YYYY-MM-DD hh:mm:ss", and the local date as "YYYY-MM-DD";
// "1900-01-01" when the local time cannot be taken.
std::string get_time();
std::string get_day();
