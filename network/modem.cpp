#include "network/modem.h"

// Stand-in until the modem manager and drivers are built: no modem is found, nothing is dialled.
int g4_exists() { return 0; }
void g4_init() {}
void g4_poll() {}
