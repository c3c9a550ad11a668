// The pipeline loop on the main thread: each turn builds every output and the
// media pipeline from the current settings, runs the stream pump until it
// returns (a restart request, an encoder stall or an error), and tears it all
// down again; the next turn starts at once.
#pragma once

#include "app/step_table.h"

#include <string>

// The steps of one turn, in order, built from the real functions.
step_table default_turn_steps();

// Never returns: turns the loop with the default steps.
[[noreturn]] void run_pipeline_loop();

// Removes the fMP4 fragments of the previous turn ("rm /tmp/fmp4/*"); prints and runs
// the command only when the folder holds something.
void clean_fmp4_dir(const std::string& folder = "/tmp/fmp4/");
