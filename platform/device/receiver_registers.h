// The video receiver's register writes: ioctl request 1 on its device with the
// three bytes {0x94, register, value}. On a PC the device is a plain file of the
// sandbox, and each write is appended to it as those three bytes.
#pragma once

#include <cstdint>

// Opens /dev/GV7601 when it exists, else /dev/it66021fn_driver, read-write; -1
// when neither opens.
int receiver_device_open();
// One register write; the ioctl's (or the stand-in's write's) result.
int receiver_register_write(int fd, uint8_t reg, uint8_t value);
