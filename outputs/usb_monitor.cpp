/*
 * Watches kernel device events and reports when certain disks come or go. start() launches one
 * background thread, whose run() loop receives events, filters them through classify_disk_uevent()
 * and hands matches to disk_event_post(). A receive error leads to a fresh socket, and a failed
 * open is tried again after a second.
 */
#include "outputs/usb_monitor.h"

#include "outputs/disk_recorder.h"
#include "platform/device/uevent_socket.h"

#include <boost/thread.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The first occurrence of needle ends text.
bool first_ends(const char* text, const char* needle)
{
    const char* at = strstr(text, needle);
    // Text after the name rules a match out: a path ending in /block/sda passes, but
    // /block/sda/sda1 does not, so partitions are ignored.
    return at && at[strlen(needle)] == 0;
}

} // namespace

// inserted may already be set when the device test fails, so the outputs count only when this
// returns true.
bool classify_disk_uevent(const char* header, int& inserted, int& is_usb)
{
    if (starts_with(header, "add@/devices/platform/soc/"))
        inserted = 1;
    else if (starts_with(header, "remove@/devices/platform/soc/"))
        inserted = 0;
    else
        return false;
    if (first_ends(header, "/block/sda"))
        is_usb = 1;
    else if (first_ends(header, "/block/mmcblk1") || first_ends(header, "/block/mmcblk0"))
        is_usb = 0;
    else
        return false;
    return true;
}

void usb_monitor::start()
{
    static usb_monitor* monitor = new usb_monitor;   // lives until the process ends
    // exchange() lets exactly one caller see false, so repeated or concurrent calls start no
    // second thread.
    if (monitor->running_.exchange(true))
        return;
    monitor->thread_.reset(new boost::thread([] { monitor->run(); }));
}

int usb_monitor::open_socket()
{
    socket_ = uevent_socket_create();
    if (socket_ < 0) {
        puts("create netlink socket error");
        return -1;
    }
    if (uevent_socket_bind(socket_) != 0) {
        // Closed here because run() retries, and each failed round would otherwise leak a
        // descriptor.
        close(socket_);
        socket_ = -1;
        puts("bind usb socket failed");
        return -1;
    }
    return 0;
}

void usb_monitor::run()
{
    while (running_.load()) {
        if (open_socket() != 0) {
            usleep(1000000);
            continue;
        }
        char buffer[4096];
        while (running_.load()) {
            memset(buffer, 0, sizeof buffer);
            // One byte is kept for the NUL that ends the header of a full buffer.
            int n = uevent_socket_receive(socket_, buffer, sizeof buffer - 1);
            if (n < 0 && errno != EINTR)
                break;   // the socket is opened again
            if (n <= 0)
                continue;
            int inserted = 0, is_usb = 0;
            if (classify_disk_uevent(buffer, inserted, is_usb))
                disk_event_post(inserted, is_usb);
        }
        close(socket_);
        socket_ = -1;
    }
}
