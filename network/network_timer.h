// The network's share of the one-second timer: the modem step every second while a
// modem is present (a probe for one every tenth second while none is known), DHCP
// results every fifth second,
// remserial and the frp client every tenth, NTP every 1200 s.
#pragma once

#include <cstdint>

// Called once a second with the timer's seconds count.
void network_timer_step(uint32_t seconds);
