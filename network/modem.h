// The 4G/5G modem: detection, dialling and the per-second modem step.
#pragma once

int g4_exists();
void g4_init();
void g4_poll();
