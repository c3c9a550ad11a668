// Follows the kernel's hot-plug messages and tells the recorder when the USB disk
// or an SD card is plugged in or removed; the recorder mounts or unmounts the
// recording disk on its next step. Started once; runs for the life of the process.
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>

namespace boost { class thread; }

// A message header ("ACTION@DEVPATH") of a whole disk that comes or goes: true with
// inserted (1 added, 0 removed) and is_usb (1 "/block/sda", 0 an SD card).
bool classify_disk_uevent(const char* header, int& inserted, int& is_usb);

class usb_monitor {
public:
    static void start();
    int open_socket();
    void run();

private:
    int socket_ = -1;
    std::atomic<bool> running_{false};
    boost::shared_ptr<boost::thread> thread_;
};
