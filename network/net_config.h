// DHCP results of the modem, the Wi-Fi station and eth0: the lease files that each
// interface's DHCP event script leaves under /tmp are watched (every fifth second,
// from the timer), a new address is applied to its interface, and then the name
// servers (in the order of g4_dns_order) and the default route (the first usable
// interface by route_order) are rebuilt. The current gateway and the modem's and
// station's addresses are answered to the other parts of the unit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/settings.h"

// One watched lease file.
struct lease_file {
    std::string path;
    int64_t mtime = 0;   // modification time (s) at the last read; 0 after binding
    std::string content; // the whole file as last read

    // 1 when the content changed. A missing file empties the content without
    // counting as a change; an unchanged time is not read again. The content is
    // stored under guard, since other threads read it.
    int refresh(std::mutex& guard);
};

// The lease files of one interface: /tmp/<name>_dhcp_ip, _mask, _route, _dns.
struct iface_lease {
    lease_file ip, mask, route, dns;
    std::string name;

    // Sets the name and the four paths and forgets the times (contents are kept).
    void bind(const std::string& ifname);
    // 1 when the address file changed; then the address and netmask are applied
    // to the interface when both are present and valid.
    int apply(std::mutex& guard);
};

class net_config {
public:
    // The unit's object, created on first use.
    static net_config& instance();
    // Leases bound to the modem interface (g4_interface), "wlan0" and "eth0".
    net_config();

    // One pass: apply new leases, then rebuild DNS and routes when something changed.
    void apply();
    void apply_dns();
    void apply_default_route();
    void apply_wifi_subnet_route();
    // Forces the next pass to rebuild DNS and routes.
    void mark_dirty() { reapply_flag_.store(1); }

    std::string current_gateway() const;
    // The modem lease's address and route without newlines.
    std::string g4_ip() const;
    std::string g4_gateway() const;
    // The station's address, netmask and gateway: "0.0.0.0" unless Wi-Fi is present
    // and on; then the lease's (record with DHCP) or the selected record's.
    std::string wifi_ip() const;
    std::string wifi_netmask() const;
    std::string wifi_gateway() const;

    // Called after every rebuild (the composition root registers the WS-Discovery
    // rebind here).
    void set_change_receiver(std::function<void()> receiver);

private:
    enum { g4_lease = 0, wifi_lease = 1, wired_lease = 2 };
    std::string lease_text(int which, const lease_file iface_lease::*file) const;
    std::string station_value(const lease_file iface_lease::*file, const std::string wifi_ap_config::*field) const;
    bool add_default_route(const std::string& gateway, const std::string& ifname);

    mutable std::mutex mutex_; // guards the lease contents, the gateway and the receiver
    iface_lease leases_[3];
    std::string current_gateway_;
    std::atomic<uint32_t> reapply_flag_{0};
    std::function<void()> change_receiver_;
};

// The unit's pass (the timer's fifth-second call and the modem drivers).
void net_apply();
void net_mark_dirty();
// Removes the default routes of eth0, wlan0 and the modem interface.
void route_del_defaults();
std::string net_get_gateway();
std::string net_get_g4_ip();
std::string net_get_g4_gateway();
std::string net_get_wifi_ip();
std::string net_get_wifi_netmask();
std::string net_get_wifi_gateway();
