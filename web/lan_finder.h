// The LAN finder: on its own thread "broadcast" it answers the finder tool's
// 184-byte probes on UDP 34462 with a record of the unit's wired addresses, ports
// and MAC address (to the prober and to the limited broadcast address), and takes
// a new wired address from a set-address record that names this unit's current
// address, netmask and MAC address; the new address is saved and the unit reboots.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "web/finder_record.h"

namespace boost { class thread; }

// The reply record from the current settings.
finder_record finder_reply_record();
// Checks a set-address record against the current settings and the rules of a
// usable address; true when it names this unit and its new values are sound.
// new_ip, new_mask and new_gateway receive the new texts.
bool finder_accepts(const finder_record& record, std::string& new_ip, std::string& new_mask, std::string& new_gateway);
class broadcast {
public:
    static broadcast& instance();

    void start();
    void run();
    // Reads and serves one datagram; false asks for a new socket.
    bool receive(int sock);
    bool reply_probe(int sock, uint32_t address, int port);
    bool apply_address(const finder_record& record);

private:
    std::atomic<uint8_t> running_{0};
    std::shared_ptr<boost::thread> thread_;
};

int broadcast_start();
