#include "outputs/usb_monitor.h"

void usb_monitor::start() {}
