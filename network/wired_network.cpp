#include "network/wired_network.h"

void apply_wired_network() {}
void net_apply() {}
int get_interface_mac(const char*, std::string&) { return 0; }
