// The unit's serial ports.
#pragma once

// Start-up hook of the serial ports.
void tty_init();
// Adjusts a VGA input's position to the picture; does nothing on this board.
void vga_auto_adjust();
