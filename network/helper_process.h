// The helper programs the unit keeps running (ntpd, frpc, remserial, udhcpc):
// whether one runs, judged from the filtered process list, and stopping one by a
// process id that a file or the list gave, only once the id is known to name it.
#pragma once

#include <string>

// The output of "ps | grep 'NAME' | grep -v 'grep'".
std::string process_listing(const char* name);
// True when that listing is longer than 20 characters.
bool helper_running(const char* name);
// The first number of the text after leading white space (atoi); 0 when none.
int first_listed_pid(const std::string& listing);
// True when pid is greater than 1 and the process of that id runs the program
// name (its command name, /proc/PID/comm).
bool pid_runs_program(int pid, const char* name);
// Runs "kill -9 PID" (echoed) when pid_runs_program holds; otherwise prints why
// not and kills nothing. 1 when the kill ran.
int kill_helper(int pid, const char* name);
