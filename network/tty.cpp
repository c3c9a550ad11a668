#include "network/tty.h"

void tty_init() {}
