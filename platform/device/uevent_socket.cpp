/*
 * Receives device hot-plug messages on a socket, in three steps: create, bind, then receive again
 * and again. Each build filters by sender and returns 0 for a message to be skipped, so a reader
 * must not take 0 as the end of the stream. The unit looks at the netlink sender address, the PC
 * at the credentials attached to the datagram.
 */
#include "platform/device/uevent_socket.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef ENCODERD_ON_UNIT
#include <linux/netlink.h>
#else
#include <sys/un.h>
#endif

std::string uevent_socket_path = "/run/sandbox/uevents";

#ifdef ENCODERD_ON_UNIT

int uevent_socket_create()
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0)
        return -1;
    int size = 16 * 1024 * 1024;
    // A large queue holds bursts of messages while the reader is busy. The result is ignored, so a
    // refusal just leaves the default size.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    return fd;
}

int uevent_socket_bind(int fd)
{
    sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    // The process id serves as the port, so a second socket bound this way in the same process is
    // refused.
    address.nl_pid = uint32_t(getpid());
    address.nl_groups = 1;
    return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : -1;
}

int uevent_socket_receive(int fd, char* buffer, int size)
{
    sockaddr_nl sender = {};
    socklen_t length = sizeof sender;
    ssize_t n = recvfrom(fd, buffer, size_t(size), 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (n < 0)
        return -1;
    // A user-space process can send to the uevent group too; only the kernel's own
    // messages (port 0) describe a device.
    if (length != sizeof sender || sender.nl_pid != 0)
        return 0;
    return int(n);
}

#else

int uevent_socket_create()
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    // Without this option no credentials arrive and the receiver would drop every message.
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    return fd;
}

int uevent_socket_bind(int fd)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (uevent_socket_path.size() >= sizeof address.sun_path)
        return -1;
    strcpy(address.sun_path, uevent_socket_path.c_str());
    // A socket file left by an earlier run would make bind fail.
    unlink(address.sun_path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    chmod(address.sun_path, 0600);
    return 0;
}

int uevent_socket_receive(int fd, char* buffer, int size)
{
    iovec data = {buffer, size_t(size)};
    // The union gives the byte buffer the alignment that cmsghdr needs.
    union {
        cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(ucred))];
    } control;
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    ssize_t n = recvmsg(fd, &message, 0);
    if (n < 0)
        return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            ucred credentials;
            memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
            return credentials.uid == 0 ? int(n) : 0;
        }
    }
    return 0;
}

#endif
