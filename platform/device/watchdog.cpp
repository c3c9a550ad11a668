#include "platform/device/watchdog.h"

#include "platform/os/sandbox_marker.h"

#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {
std::mutex path_mutex;
std::string device_path = "/dev/watchdog";
bool path_overridden = false;
}

void watchdog_device_set_path(const std::string& path)
{
    std::lock_guard<std::mutex> lock(path_mutex);
    device_path = path;
    path_overridden = true;
}

int watchdog_device_open()
{
    std::lock_guard<std::mutex> lock(path_mutex);
    // Opening a real watchdog arms it: on a PC only the sandbox's stand-in, or
    // a test's own file, may be opened.
    if (!path_overridden && !inside_sandbox())
        return -1;
    return open(device_path.c_str(), O_RDWR | O_CLOEXEC);
}

int watchdog_device_kick(int fd)
{
    char zero = 0;
    return static_cast<int>(write(fd, &zero, 1));
}
