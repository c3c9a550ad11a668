// The kernel's device hot-plug messages (uevents): "ACTION@DEVPATH", then
// KEY=VALUE texts, each ended by a NUL. On the unit a netlink socket of the kernel's
// uevent group; on a PC the sandbox's stand-in, a Unix datagram socket at
// uevent_socket_path to which sandbox/disk writes the messages that the kernel
// would send. Only messages that come from the kernel are handed on: on the unit
// those whose sender is port 0, in the sandbox those sent by root.
#pragma once

#include <string>

// A socket for the messages; -1 when it cannot be created.
int uevent_socket_create();
// Subscribes it to the messages: 0, or -1 (the caller closes the socket).
int uevent_socket_bind(int fd);
// Receives one message (blocking) into buffer: its length; 0 for a message that
// did not come from the kernel (dropped); -1 on a receive error.
int uevent_socket_receive(int fd, char* buffer, int size);

// The sandbox's socket path; tests point it elsewhere.
extern std::string uevent_socket_path;
