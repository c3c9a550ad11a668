// The NTP client: ntpd (re)started against the configured server. Each start
// replaces a running ntpd.
#pragma once

// Nothing when ntp_enable is 0; otherwise ntpd_stop, then "ntpd -p SERVER &".
void ntp_start();
// Kills the first listed ntpd (only a process that really is ntpd).
void ntpd_stop();
