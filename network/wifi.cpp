#include "network/wifi.h"

void wifi_start() {}
void stop_wifi_services() {}
