/*
 * Opens whichever video receiver device is present and writes single registers to it.
 */
#include "platform/device/receiver_registers.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr unsigned long register_write_request = 1;
constexpr uint8_t register_write_marker = 0x94;
}

int receiver_device_open()
{
    const char* path = access("/dev/GV7601", F_OK) == 0 ? "/dev/GV7601" : "/dev/it66021fn_driver";
    return open(path, O_RDWR | O_CLOEXEC);
}

int receiver_register_write(int fd, uint8_t reg, uint8_t value)
{
    uint8_t bytes[3] = {register_write_marker, reg, value};
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        return static_cast<int>(write(fd, bytes, sizeof bytes));
    return ioctl(fd, register_write_request, bytes);
}
