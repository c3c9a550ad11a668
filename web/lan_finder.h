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

namespace boost { class thread; }

const int finder_port = 34462;
const size_t finder_record_size = 184;

enum finder_type : uint32_t { finder_probe = 100, finder_reply = 101, finder_set_address = 102 };

// One datagram of the protocol: 32-bit little-endian words, addresses as the
// number whose most significant byte is the first dotted component.
struct finder_record {
    std::array<uint8_t, finder_record_size> bytes{};

    uint32_t word(size_t offset) const;
    void set_word(size_t offset, uint32_t value);
};

// The reply record from the current settings.
finder_record finder_reply_record();
// Checks a set-address record against the current settings and the rules of a
// usable address; true when it names this unit and its new values are sound.
// new_ip, new_mask and new_gateway receive the new texts.
bool finder_accepts(const finder_record& record, std::string& new_ip, std::string& new_mask, std::string& new_gateway);
// A sound wired configuration: a contiguous netmask, a unicast host address of
// its subnet (neither the subnet's own address nor its broadcast) and a gateway
// that is another host of the same subnet.
bool finder_address_sound(uint32_t ip, uint32_t mask, uint32_t gateway);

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
