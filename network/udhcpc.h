// The DHCP client of an interface (eth0, the Wi-Fi station, the modem): started in
// the background with the unit's event script, which leaves the lease in the files
// /tmp/<interface>_dhcp_*, and stopped by the process id in its pid file.
#pragma once

#include <string>

// "udhcpc -i IF -s /tmp/udhcpc.script -p /tmp/pid_IF -x hostname:HOSTNAME &";
// 0 once started, -1 when it could not start or the interface name is unusable.
int udhcpc_start(const std::string& ifname);
// The process id in /tmp/pid_IF, or 0 when the file is missing or empty.
int udhcpc_read_pid(const std::string& ifname);
// Kills the client of that pid file, when the id names a running udhcpc.
void udhcpc_stop(const std::string& ifname);
