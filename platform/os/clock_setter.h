// The one module that sets the system clock. On the unit it runs the shell's
// "date -s"; inside the PC sandbox the same command reaches the sandbox's
// stand-in date program (journaled), and outside it the shell module refuses,
// so the host's clock is never touched.
#pragma once

// Sets the clock to the time given in date's "YYYY.MM.DD-hh:mm:ss" form; prints
// the command first. Returns the shell's status.
int set_system_clock_text(const char* date_text);
// The same with the time given in UTC ("date -u -s").
int set_system_clock_utc_text(const char* date_text);
