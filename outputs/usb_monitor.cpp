#include "outputs/usb_monitor.h"

// Stand-in until the USB disk monitor is built: watches nothing.
void usb_monitor::start() {}
