#include "web/discovery.h"

// Stand-in until WS-Discovery and the LAN finder are built: answers nothing.
void discover_start() {}
void broadcast_start() {}
