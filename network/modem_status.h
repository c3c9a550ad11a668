// The modem's state as the drivers' reply parsers last saw it, read by the status report.
#pragma once

#include <functional>
#include <string>

struct g4_status_values {
    std::string mode;     // network-mode text; empty before any driver set one
    int strength = 0;
    int status = 0;       // registration or connection state; 1 = online
    int online_since = 0; // run_timer seconds when last seen online; 0 while not online
    int cme_err = 0;
    std::string provider = "unkown";
};

// A copy of the whole record; the texts are replaced whole under a lock, so a reader on
// the web thread never sees a text being rewritten.
g4_status_values g4_status_snapshot();
// Changes the record under its lock.
void g4_status_edit(const std::function<void(g4_status_values&)>& change);
