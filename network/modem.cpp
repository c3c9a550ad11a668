#include "network/modem.h"

int g4_exists() { return 0; }
void g4_init() {}
void g4_poll() {}
