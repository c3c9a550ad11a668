// The battery-backed real-time clock (/dev/hi_rtc on the unit). On a PC the
// device is a stand-in file: empty, it reads as the system's local time; holding
// "YYYY-MM-DD hh:mm:ss", it reads as that time; a set writes the time into it.
#pragma once

#include <cstdint>
#include <string>

// The record of the driver's read and set requests.
struct rtc_time {
    uint32_t year;     // four digits
    uint32_t month;    // 1-12
    uint32_t date;     // 1-31
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
    uint32_t weekday;  // written as 0
};

enum { rtc_ok = 0, rtc_open_failed = -1, rtc_request_failed = -2 };

// Read and set requests on the device: rtc_ok, rtc_open_failed or rtc_request_failed.
int rtc_device_read(rtc_time& record);
int rtc_device_write(const rtc_time& record);

// The device path ("/dev/hi_rtc"); tests point it elsewhere.
std::string rtc_device_path();
void rtc_device_set_path(const std::string& path);
