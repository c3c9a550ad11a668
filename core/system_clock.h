// The system clock and the program's start time: the clock is set from the RTC
// at start-up (an unset clock reads as 2018-03-22 22:22:22), RTC and clock are
// set together from the web API, and the local and elapsed time are formatted
// for the overlays and the status report.
#pragma once

#include "platform/device/rtc.h"

#include <cstdint>
#include <ctime>
#include <string>

// Sets the clock to the start-up date, then from the RTC; -1 when the RTC could
// not be read (the clock stays at the start-up date), else 0.
int init_system_clock();
// 0, or -1 when the device cannot be opened or the read request fails.
int rtc_read(rtc_time& record);
// 0, or -1 when the device cannot be opened.
int rtc_write(const rtc_time& record);
// Runs "date -s" for the record when its year is 2018 or later.
void set_date_from_tm(const rtc_time& record);
// Sets RTC and system clock to the given time (seconds since the epoch).
void set_system_time(time_t seconds);

// Writes /etc/TZ ("ABC%d\n" with the negated time_zone) only when its content
// differs; prints the new text when it writes.
void write_time_zone();
void write_time_zone_to(const std::string& path);

void mark_start_time();
time_t start_time();
uint32_t seconds_since_start();

// Each text function returns its own copy of the text, so callers on several
// threads never share a buffer.
std::string uptime_string();
std::string uptime_string_for(time_t elapsed);
std::string elapsed_clock_string();
std::string local_time_string();
std::string local_time_string_ms();
std::string local_clock_string();
std::string long_date_string();   // GBK text
std::string weekday_name(int weekday);   // GBK text

// Minutes since local midnight, or -1 while the clock is not set.
int minutes_of_day();
int minutes_of_day_at(time_t when);
