// The WS-Discovery responder: listens for multicast probes on 239.255.255.250
// port 3702 on its own thread "discover" and answers each Probe with ProbeMatches
// naming the unit's endpoint and its ONVIF device service address, once for the
// wired address and once for the Wi-Fi address when there is one, each sent three
// times. After an address change the network code asks it to reopen its socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace boost { class thread; }

class discover {
public:
    static discover& instance();

    void run();
    // Waits up to 1 s for one datagram and answers it; false asks for a new socket.
    bool handle_probe(int sock, const std::string& wired_id, const std::string& wifi_id);
    void start();
    void rebind() { running_.store(0); }
    bool running() const { return running_.load() != 0; }

private:
    std::atomic<uint8_t> running_{0};
    std::shared_ptr<boost::thread> thread_;
};

int discover_start();
void discover_rebind();

// The endpoint identifiers, from the mac setting with every ":" removed and in
// lower case.
std::string onvif_endpoint_uuid();
std::string onvif_endpoint_uuid_wifi();

// What a datagram asks: the message id of a Probe (the text after the first
// "uuid:" up to the next "</"), or "" when the datagram is no Probe or has no id.
std::string discovery_probe_id(const std::string& datagram);
// The ProbeMatches text answering message id with the endpoint and service address.
std::string discovery_probe_matches(const std::string& relates_to, const std::string& endpoint,
                                    const std::string& xaddrs);
