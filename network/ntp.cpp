#include "network/ntp.h"

// Stand-in until the NTP, frp and serial-over-IP services are built: starts nothing.
void ntp_start() {}
