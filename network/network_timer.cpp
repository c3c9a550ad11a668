/*
 * Spreads periodic network work by remainders of the seconds count.
 */
#include "network/network_timer.h"

#include "network/frpc.h"
#include "network/modem.h"
#include "network/net_config.h"
#include "network/ntp.h"
#include "network/remserial.h"

void network_timer_step(uint32_t seconds)
{
    g4_timer_step(seconds);
    if (seconds % 5 == 3)
        net_apply();
    if (seconds % 10 == 8) {
        remserial_check();
        frpc_check();
    }
    // First true at 128, which also matches both tests above, so NTP comes last.
    if (seconds % 1200 == 128)
        ntp_start();
}
