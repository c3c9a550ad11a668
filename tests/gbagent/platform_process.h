// The test platform (tests/gbagent/platform.py) on the sandbox's LAN side at
// 192.168.1.1:PORT, and what it printed: one line per request it saw.
#pragma once

#include "tests/support/unit_process.h"

#include <map>
#include <string>
#include <vector>

// One line of what the platform saw: the method and its key=value fields.
struct seen_request {
    std::string method;
    std::map<std::string, std::string> field;
};

class platform_process {
public:
    // Starts the platform with a plan and further options of platform.py and
    // waits until it listens; false when it does not.
    bool start(const std::string& plan, const std::vector<std::string>& options = {}, int port = 5060);
    void stop() { process_.stop(); }
    // The requests seen, of one method or all.
    std::vector<seen_request> seen(const std::string& method = "") const;
    size_t keepalives() const;
    std::string output() const { return process_.output(); }
    bool wait_for_output(const std::string& text, int timeout_ms) { return process_.wait_for_output(text, timeout_ms); }

private:
    unit_support::background_process process_;
};

// Sends the platform at 192.168.1.1:port an OPTIONS with Call-ID "marker" from
// the unit's side of the LAN: once the platform printed "callid=marker", it has
// read everything the unit sent before.
void send_marker_to_platform(int port = 5060);
