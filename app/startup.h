// The start-up sequence of encoderd, run once on the process's first thread
// before the pipeline loop: settings, time zone and clock, then every service
// thread and server, in a fixed order.
#pragma once

#include "app/step_table.h"

#include <string>

// The start-up steps, in order, built from the real functions.
step_table default_startup_steps();
void run_startup();

// Starts telnetd when telnetd_enable is set, else stops it.
void apply_telnetd_switch();
void start_telnetd();
void stop_telnetd();

// SIGINT and SIGTERM print "handle_sig"; the installer is not called at
// start-up: the unit's goodbye (app/unit_goodbye.h) takes both signals.
void handle_sig(int signal);
void install_signal_handlers();
