/*
 * Reads the chip temperature from a device whose path can be changed, opening and closing it for
 * each reading.
 */
#include "platform/device/chip_sensor.h"

#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#ifdef ENCODERD_ON_UNIT
#include <sys/ioctl.h>
#endif

namespace {
std::mutex path_mutex;
std::string device_path = "/dev/tsensor";

std::string path()
{
    std::lock_guard<std::mutex> lock(path_mutex);
    return device_path;
}
}

void tsensor_set_path(const std::string& p)
{
    std::lock_guard<std::mutex> lock(path_mutex);
    device_path = p;
}

int tsensor_read()
{
    int fd = open(path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
#ifdef ENCODERD_ON_UNIT
    unsigned char value = 0;
    int rc = ioctl(fd, 33, &value);
    close(fd);
    return rc < 0 ? -1 : value;
#else
    char text[16] = {0};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return -1;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    // "47\n" gives 47, since text after the number is ignored; no digits at all, or a number
    // outside one byte such as 300, counts as a failed read.
    if (end == text || value < 0 || value > 255)
        return -1;
    return static_cast<int>(value);
#endif
}
