#include "network/wifi.h"

// Stand-in until the Wi-Fi access point and station are built: starts and stops nothing.
void wifi_start() {}
void stop_wifi_services() {}
