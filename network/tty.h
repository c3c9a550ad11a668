// The unit's serial ports.
#pragma once

// Start-up hook of the serial ports.
void tty_init();
