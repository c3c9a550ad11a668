/*
 * Reads and sets the clock through a device path that can be changed at run time. Each call opens
 * the device, makes one request and closes it again, so a new path applies from the next call. An
 * open failure and a failed request give different codes. The unit exchanges the binary record
 * with the driver, while the PC parses and prints a line of text.
 */
#include "platform/device/rtc.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

std::mutex path_mutex;
std::string device_path = "/dev/hi_rtc";

#ifdef ENCODERD_ON_UNIT
const unsigned long HI_RTC_RD_TIME = 0x801C7009;
const unsigned long HI_RTC_SET_TIME = 0x401C700A;
#endif

} // namespace

std::string rtc_device_path()
{
    std::lock_guard<std::mutex> lock(path_mutex);
    return device_path;
}

void rtc_device_set_path(const std::string& path)
{
    std::lock_guard<std::mutex> lock(path_mutex);
    device_path = path;
}

#ifdef ENCODERD_ON_UNIT
#include <sys/ioctl.h>

int rtc_device_read(rtc_time& record)
{
    int fd = open(rtc_device_path().c_str(), O_RDWR);
    if (fd < 0)
        return rtc_open_failed;
    int rc = ioctl(fd, HI_RTC_RD_TIME, &record);
    close(fd);
    return rc < 0 ? rtc_request_failed : rtc_ok;
}

int rtc_device_write(const rtc_time& record)
{
    int fd = open(rtc_device_path().c_str(), O_RDWR);
    if (fd < 0)
        return rtc_open_failed;
    int rc = ioctl(fd, HI_RTC_SET_TIME, &record);
    close(fd);
    return rc < 0 ? rtc_request_failed : rtc_ok;
}

#else

int rtc_device_read(rtc_time& record)
{
    int fd = open(rtc_device_path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return rtc_open_failed;
    char text[64] = {0};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n < 0)
        return rtc_request_failed;
    unsigned y, mo, d, h, mi, s;
    if (n == 0) {
        time_t now = time(nullptr);
        struct tm tm;
        if (!localtime_r(&now, &tm))
            return rtc_request_failed;
        // struct tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
        y = tm.tm_year + 1900, mo = tm.tm_mon + 1, d = tm.tm_mday;
        h = tm.tm_hour, mi = tm.tm_min, s = tm.tm_sec;
    } else if (sscanf(text, "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s) != 6) {
        // Text with fewer than six numbers is refused, and record stays untouched.
        return rtc_request_failed;
    }
    record = rtc_time{y, mo, d, h, mi, s, 0};
    return rtc_ok;
}

int rtc_device_write(const rtc_time& record)
{
    // Truncating removes the old text first; without O_CREAT a missing file is an open failure.
    int fd = open(rtc_device_path().c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return rtc_open_failed;
    char text[64];
    int len = snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u\n", record.year, record.month,
                       record.date, record.hour, record.minute, record.second);
    // A short write counts as a failure too.
    bool ok = write(fd, text, static_cast<size_t>(len)) == len;
    close(fd);
    return ok ? rtc_ok : rtc_request_failed;
}

#endif
