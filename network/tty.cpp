#include "network/tty.h"

// Stand-in until the serial ports are built: opens nothing.
void tty_init() {}
void vga_auto_adjust() {}
