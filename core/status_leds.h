// The four input LEDs (active-low GPIO data registers), the activity state, the
// hardware watchdog kick, and the board hooks through which other subsystems
// report recording, modem, network and output activity (no-ops on this board).
#pragma once

// Drives an input LED 0-3; other numbers do nothing.
void set_led(int led, int on);
// Drives the LED only when the state differs from the last one driven.
void set_led_cached(int led, int state);
int led_state(int led);
void set_activity_led_state(int state);
int activity_led_state();

// Writes one zero byte to the watchdog, opening it on the first call; the
// write's result, or 0 when the device could not be opened.
int kick_watchdog();

int record_button_pressed();
int set_record_led(int state);
int muxer_idle_hook(int stream);
int set_modem_led(int link_state);
int set_net_led(int state);
int wired_link_hook(int value);
int clock_check_hook(int value);
