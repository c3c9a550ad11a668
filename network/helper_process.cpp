/*
 * Finds helpers by filtering the output of ps, and checks a process id against /proc before
 * killing it. The filter matches a name anywhere in a line, so a listing only suggests an id;
 * pid_runs_program compares the kernel's own command name and turns down an id that now belongs to
 * another program.
 */
#include "network/helper_process.h"

#include "network/net_command.h"
#include "platform/os/shell.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

std::string process_listing(const char* name)
{
    std::string listing;
    shell_read(std::string("ps | grep '") + name + "' | grep -v 'grep'", listing);
    return listing;
}

bool helper_running(const char* name) { return process_listing(name).size() > 20; }

int first_listed_pid(const std::string& listing)
{
    size_t pos = 0;
    while (pos < listing.size() && isspace(static_cast<unsigned char>(listing[pos])))
        ++pos;
    return atoi(listing.c_str() + pos);
}

bool pid_runs_program(int pid, const char* name)
{
    // Rules out init, and also the 0 that first_listed_pid gives for an empty listing.
    if (pid <= 1)
        return false;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string command;
    std::getline(comm, command);
    // The kernel keeps the first 15 characters of the command name.
    return !command.empty() && command == std::string(name).substr(0, 15);
}

int kill_helper(int pid, const char* name)
{
    if (!pid_runs_program(pid, name)) {
        printf("process %d is not %s, not killed\n", pid, name);
        return 0;
    }
    net_run({"kill", "-9", std::to_string(pid)}, echo::on);
    return 1;
}
