// The simulated video inputs of the software media platform: each input group's
// format and signal, set by tests and by the simulated unit's input list, and the
// receivers' reports of every change. The operations are those of mpp_control.h;
// the receivers' report socket of platform/device/receiver_reports.h is opened
// here, since its first reports carry these inputs.
#pragma once

// Reads the input list file named by ENCODERD_SIM_INPUTS again when it changed.
void mpp_inputs_reload_file();
// Every input back to its default format with a signal; the input list file is
// forgotten. Sends no report.
void mpp_inputs_reset();
