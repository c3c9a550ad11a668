#include "web/discovery.h"

void discover_start() {}
void broadcast_start() {}
