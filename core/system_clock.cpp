/*
 * Sets the system clock and the RTC, and formats local and elapsed time as text. Both the RTC
 * reading at start-up and a time given to set_system_time become an rtc_time record, which
 * set_date_from_tm turns into the text that sets the clock. The elapsed functions subtract
 * program_start, so mark_start_time has to run first; until then they count from the epoch. Local
 * times and the RTC record follow the TZ value that write_time_zone_to puts in force.
 */
#include "core/system_clock.h"

#include "core/settings.h"
#include "core/system_utils.h"
#include "platform/os/clock_setter.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

namespace {

// The date that stands for an unset clock.
const char* const startup_date = "2018.03.22-22:22:22";

std::atomic<time_t> program_start{0};

// The format must take exactly six ints, in the order year, month, day, hour, minute, second. The
// year and month arrive already converted from tm's counts from 1900 and from 0.
std::string format_tm(const char* format, const struct tm& tm)
{
    char text[128];
    snprintf(text, sizeof text, format, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    return text;
}

std::string format_clock(const struct tm& tm)
{
    char text[128];
    snprintf(text, sizeof text, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

bool local_now(struct tm& tm)
{
    time_t now = time(nullptr);
    return localtime_r(&now, &tm) != nullptr;
}

bool elapsed_tm(struct tm& tm)
{
    // Broken down with gmtime_r, since a local zone would shift the duration: 3700 s has to read
    // 01:01:40 everywhere.
    time_t elapsed = time(nullptr) - program_start.load();
    return gmtime_r(&elapsed, &tm) != nullptr;
}

} // namespace

int rtc_read(rtc_time& record)
{
    int rc = rtc_device_read(record);
    if (rc == rtc_open_failed) {
        printf("open %s failed\n", rtc_device_path().c_str());
        return -1;
    }
    if (rc == rtc_request_failed) {
        puts("ioctl: HI_RTC_RD_TIME failed");
        return -1;
    }
    return 0;
}

int rtc_write(const rtc_time& record)
{
    int rc = rtc_device_write(record);
    if (rc == rtc_open_failed) {
        printf("open %s failed\n", rtc_device_path().c_str());
        return -1;
    }
    if (rc == rtc_request_failed)
        puts("ioctl: HI_RTC_SET_TIME failed");
    return 0;
}

void set_date_from_tm(const rtc_time& r)
{
    if (r.year < 2018)
        return;
    char text[128];
    snprintf(text, sizeof text, "%04u.%02u.%02u-%02u:%02u:%02u", r.year, r.month, r.date, r.hour, r.minute,
             r.second);
    set_system_clock_text(text);
}

int init_system_clock()
{
    // Set first, so that a failed RTC read, or a record from before 2018 that set_date_from_tm
    // ignores, leaves a known date.
    set_system_clock_text(startup_date);
    rtc_time record{};
    if (rtc_read(record) != 0)
        return -1;
    set_date_from_tm(record);
    return 0;
}

void set_system_time(time_t seconds)
{
    struct tm tm;
    if (!localtime_r(&seconds, &tm))
        return;
    rtc_time record{static_cast<uint32_t>(tm.tm_year + 1900), static_cast<uint32_t>(tm.tm_mon + 1),
                    static_cast<uint32_t>(tm.tm_mday), static_cast<uint32_t>(tm.tm_hour),
                    static_cast<uint32_t>(tm.tm_min), static_cast<uint32_t>(tm.tm_sec), 0};
    rtc_write(record);
    // Runs whatever rtc_write returned, so the system clock is still set when the RTC cannot be
    // written.
    set_date_from_tm(record);
}

void mark_start_time() { program_start.store(time(nullptr)); }
time_t start_time() { return program_start.load(); }
uint32_t seconds_since_start() { return static_cast<uint32_t>(time(nullptr) - program_start.load()); }

// Reads the elapsed seconds as a date from 1970-01-01 on and takes that start off each field, so 0
// s gives all zeros. 90000 s is 1970-01-02 01:00:00 and gives "0000-00-01 01:00:00". Months have
// calendar length: 31 days give "0000-01-00 00:00:00".
std::string uptime_string_for(time_t elapsed)
{
    struct tm tm;
    if (!gmtime_r(&elapsed, &tm))
        return "0000-00-00 00:00:00";
    char text[128];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year - 70, tm.tm_mon, tm.tm_mday - 1,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::string uptime_string() { return uptime_string_for(time(nullptr) - program_start.load()); }

// Shows only the time of day of the elapsed time, so the hours wrap: 25 hours read "01:00:00".
std::string elapsed_clock_string()
{
    struct tm tm;
    return elapsed_tm(tm) ? format_clock(tm) : "00:00:00";
}

std::string local_time_string()
{
    struct tm tm;
    return local_now(tm) ? format_tm("%04d-%02d-%02d %02d:%02d:%02d", tm) : "0000-00-00 00:00:00";
}

std::string local_time_string_ms()
{
    struct timeval tv;
    // One reading supplies both the seconds and the milliseconds; two could fall on either side of
    // a second's change.
    gettimeofday(&tv, nullptr);
    time_t now = tv.tv_sec;
    struct tm tm;
    if (!localtime_r(&now, &tm))
        return "0000-00-00 00:00:00:000";
    char text[128];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d:%03d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return text;
}

std::string local_clock_string()
{
    struct tm tm;
    return local_now(tm) ? format_clock(tm) : "00:00:00";
}

std::string weekday_name(int weekday)
{
    // 星期一 .. 星期六, and 星期日 otherwise, in GBK.
    static const char* const names[] = {
        "\xD0\xC7\xC6\xDA\xC8\xD5", "\xD0\xC7\xC6\xDA\xD2\xBB", "\xD0\xC7\xC6\xDA\xB6\xFE",
        "\xD0\xC7\xC6\xDA\xC8\xFD", "\xD0\xC7\xC6\xDA\xCB\xC4", "\xD0\xC7\xC6\xDA\xCE\xE5",
        "\xD0\xC7\xC6\xDA\xC1\xF9"};
    return names[(weekday >= 1 && weekday <= 6) ? weekday : 0];
}

std::string long_date_string()
{
    struct tm tm;
    if (!local_now(tm))
        return "0000-00-00 00:00:00";
    // 年, 月 and 日 in GBK.
    char text[128];
    snprintf(text, sizeof text, "%04d\xC4\xEA%02d\xD4\xC2%02d\xC8\xD5 %s %02d:%02d:%02d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, weekday_name(tm.tm_wday).c_str(), tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

int minutes_of_day_at(time_t when)
{
    struct tm tm;
    if (!localtime_r(&when, &tm))
        return -1;
    int year = tm.tm_year + 1900;
    // tm_mon counts from 0, so everything before June 2018 is taken as unset, including the
    // start-up date in March.
    if (year <= 2017 || (year == 2018 && tm.tm_mon <= 4))
        return -1;
    return tm.tm_hour * 60 + tm.tm_min;
}

int minutes_of_day() { return minutes_of_day_at(time(nullptr)); }

void write_time_zone_to(const std::string& path)
{
    char text[64];
    // A TZ offset counts hours west of UTC as positive, hence the sign: a time_zone of 8 gives
    // "ABC-8", which is UTC+8.
    snprintf(text, sizeof text, "ABC%d\n", -static_cast<int>(g_system_config.time_zone));
    // The C library reads TZ, not /etc/TZ: the process follows the setting itself.
    // Start-up sets TZ before any thread runs, so a later change replaces the value in
    // place and never grows the environment under a thread reading it; tzset and
    // localtime_r take the C library's zone lock.
    std::string zone(text, strlen(text) - 1);
    // Done before the file is compared, so that the process takes the zone even when the file
    // already holds it.
    setenv("TZ", zone.c_str(), 1);
    tzset();
    if (read_file(path) == text)
        return;
    printf("%s", text);
    save_file(path, text);
}

void write_time_zone() { write_time_zone_to("/etc/TZ"); }
