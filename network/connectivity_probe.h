// How far the unit's network reaches (the connectivity probe, run on its own
// "ping" thread), whether a push URL's host and port accept a TCP connection now
// (the test the push workers wait on), and a host name resolver.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace boost { class thread; }

// What the probe pings, in order: public web hosts (by name), public DNS server
// addresses, then the default gateway. Tests point them at the sandbox's own hosts.
struct probe_targets {
    std::vector<std::string> web_hosts;
    std::vector<std::string> dns_servers;
    // The current default gateway, empty when there is none.
    std::function<std::string()> gateway;
};

// The public hosts and the gateway of the default route.
probe_targets default_probe_targets();

class ping_status {
public:
    // -1 until the first probe ends, then 1 a web host answered, 2 only a DNS server,
    // 3 only the gateway, 4 nothing (or no gateway known).
    static int status();
    // Starts a new probe unless one still runs after a 1-s wait; keeps the result.
    static void restart();
    // Runs one probe on the calling thread and returns its result (not stored).
    static int probe();
    static void set_targets(const probe_targets& targets);

private:
    ping_status();
    static ping_status& instance();
    void start();
    void ping();
    int probe_web_hosts();
    int probe_dns_servers();
    int probe_gateway();
    probe_targets targets_copy();

    std::atomic<int> status_{-1};
    int count_ = 0;
    std::shared_ptr<boost::thread> thread_;
};

// Runs "ping HOST -4 -c 2 -W 2" once; its exit status (0: an answer).
int ping_host(const std::string& host);

// Whether the host and port of a push URL (rtmp, rtmps and rtmpt with default
// port 1935, rtsp with 554) accept a TCP connection now. False for no URL, other
// schemes, an empty host, a failed resolution or connection, during the first 24 s
// of the program, and while the modem is enabled, preferred and not online.
bool check_push_target(const char* url);

// The first IPv4 address of name in dotted-decimal form, empty on failure.
std::string resolve_host(const std::string& name);
