#include "network/wired_network.h"

void apply_wired_network() {}
void net_apply() {}
