#include "network/tty.h"

void tty_init() {}
void vga_auto_adjust() {}
