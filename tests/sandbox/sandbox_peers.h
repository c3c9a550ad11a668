// Helpers of the sandbox's whole-unit tests: the processes that are running, and what
// the LAN side's multicast receiver (tests/sandbox/lan_receiver.py) has counted.
#pragma once
#include "tests/support/unit_process.h"

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace sandbox_peers {

// The PIDs of the running processes whose command line and environment (as
// /proc/PID/cmdline and /proc/PID/environ give them, NUL-separated) match.
inline std::vector<pid_t> processes_where(
    const std::function<bool(const std::string& cmdline, const std::string& environ)>& match)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        if (match(unit_support::read_file(dir + "/cmdline"), unit_support::read_file(dir + "/environ")))
            found.push_back(std::atoi(e->d_name));
    }
    closedir(proc);
    return found;
}

// The last "received N" of the receiver's output: the datagrams it got so far.
inline long received(const std::string& output)
{
    const size_t at = output.rfind("received ");
    return at == std::string::npos ? 0 : std::atol(output.c_str() + at + 9);
}

}  // namespace sandbox_peers
