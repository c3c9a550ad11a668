// Wi-Fi as access point or station.
#pragma once

void wifi_start();
void stop_wifi_services();
