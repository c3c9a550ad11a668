// The NTP client: ntpd restarted against the configured server.
#pragma once

void ntp_start();
