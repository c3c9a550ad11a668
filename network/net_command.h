// How the network code runs its commands: without a shell (the words go to the
// program as they are, so a value from the settings or a lease file is never read
// as shell text), optionally echoed to standard output first, as the unit's log
// shows every configuration command.
#pragma once

#include <string>
#include <vector>

enum class echo { off, on };

// Runs the command and waits; its exit code, -1 when it could not run.
int net_run(const std::vector<std::string>& argv, echo shown);
// Starts the command in the background ("command &"); 0 once started, else -1.
int net_run_background(const std::vector<std::string>& argv, echo shown);
// Runs the command and returns what it printed on standard output.
std::string net_run_output(const std::vector<std::string>& argv);
