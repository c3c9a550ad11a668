#include "network/wired_network.h"

// Stand-in until the wired set-up and DHCP results are built: changes nothing.
void apply_wired_network() {}
void net_apply() {}
