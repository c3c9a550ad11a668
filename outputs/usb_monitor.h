// Follows the recording disk's hot-plug events.
#pragma once

class usb_monitor {
public:
    static void start();
};
