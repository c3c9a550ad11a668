/*
 * Turns DHCP lease files and settings into interface addresses, the resolver list, the default
 * route and the Wi-Fi subnet route. net_config::apply drives it: it refreshes the leases of the
 * enabled interfaces and rebuilds the rest only after a change or when the reapply flag was set.
 * Lease texts are replaced under the mutex and the getters copy them under it, so other threads
 * may ask at any time. apply itself reads the texts and file times without the lock, so it must
 * not run on two threads at once.
 */
#include "network/net_config.h"

#include "core/system_utils.h"
#include "core/text_utils.h"
#include "network/iface_query.h"
#include "network/net_command.h"
#include "network/net_values.h"
#include "network/resolv_conf.h"
#include "network/wifi_status.h"

#include <cstdio>
#include <sys/stat.h>

namespace {

bool wifi_on() { return g_system_config.wifi_dev_exist && g_system_config.wifi_enable; }
bool g4_on() { return g_system_config.g4_dev_exist && g_system_config.g4_enable; }

// The station record in use; an index out of range reads as the first record.
const wifi_ap_config& station_record()
{
    int32_t index = g_system_config.wifi_station_ap;
    return g_system_config.ap[index >= 0 && index < 3 ? index : 0];
}

} // namespace

// Returns 1 only when the file holds a new text. A missing file empties the content but returns 0,
// so a removal alone does not count as a change.
int lease_file::refresh(std::mutex& guard)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        std::lock_guard<std::mutex> lock(guard);
        content.clear();
        return 0;
    }
    if (static_cast<int64_t>(info.st_mtime) == mtime)
        return 0;
    // This time was taken before the read, so a later write with a newer time is picked up on the
    // next call.
    mtime = info.st_mtime;
    std::string now = read_file(path);
    // Compared as C strings: a NUL ends the text.
    now.resize(now.find('\0') == std::string::npos ? now.size() : now.find('\0'));
    // A file rewritten with the same text, as after a renewed lease, is no change.
    if (now == content)
        return 0;
    // Only the swap is locked; the file was read outside, so the getters do not wait for it.
    std::lock_guard<std::mutex> lock(guard);
    content = now;
    return 1;
}

// For "eth0" the address file is /tmp/eth0_dhcp_ip. An empty path makes stat fail, so refresh then
// just keeps the content empty.
void iface_lease::bind(const std::string& ifname)
{
    name = ifname;
    // A name that is not an interface name watches nothing (never a path elsewhere).
    const std::string base = net_ifname_ok(ifname) ? "/tmp/" + ifname + "_dhcp_" : "";
    ip.path = base.empty() ? "" : base + "ip";
    mask.path = base.empty() ? "" : base + "mask";
    route.path = base.empty() ? "" : base + "route";
    dns.path = base.empty() ? "" : base + "dns";
    // Zeroed times make the next refresh read the new files even if they are old.
    ip.mtime = mask.mtime = route.mtime = dns.mtime = 0;
}

int iface_lease::apply(std::mutex& guard)
{
    // The address file is the trigger: mask, route and dns are read only in a round where its text
    // has changed.
    if (!ip.refresh(guard))
        return 0;
    mask.refresh(guard);
    route.refresh(guard);
    dns.refresh(guard);
    std::string address = without_newlines(ip.content);
    std::string netmask = without_newlines(mask.content);
    if (address.empty() || netmask.empty())
        return 1;
    // The lease texts become command arguments, so they are checked first. A refusal still returns
    // 1, and the caller goes on to rebuild DNS and routes.
    if (!net_ipv4_ok(address) || !net_netmask_ok(netmask) || !net_ifname_ok(name)) {
        printf("%s: lease address \"%s\" netmask \"%s\" refused\n", name.c_str(), address.c_str(), netmask.c_str());
        return 1;
    }
    net_run({"ifconfig", name, address, "netmask", netmask}, echo::on);
    // eth0 and the Wi-Fi interface take the configured MTU; any other name, such as the G4
    // interface, gets 1400.
    bool own_mtu = name == "eth0" || name == settings_text(g_system_config.wifi_interface);
    net_run({"ifconfig", name, "mtu", std::to_string(own_mtu ? g_system_config.mtu_size : 1400)}, echo::on);
    return 1;
}

net_config& net_config::instance()
{
    static net_config config;
    return config;
}

net_config::net_config()
{
    leases_[g4_lease].bind(settings_text(g_system_config.g4_interface));
    leases_[wifi_lease].bind("wlan0");
    leases_[wired_lease].bind("eth0");
}

void net_config::apply()
{
    int changed = 0;
    if (g4_on()) {
        std::string g4_iface = settings_text(g_system_config.g4_interface);
        // The G4 interface name can change in the settings while the program runs; the other two
        // leases keep the names bound in the constructor.
        if (leases_[g4_lease].name != g4_iface)
            leases_[g4_lease].bind(g4_iface);
        changed = leases_[g4_lease].apply(mutex_);
    }
    if (wifi_on() && leases_[wifi_lease].apply(mutex_) == 1)
        changed = 1;
    if (g_system_config.dhcp_enable && leases_[wired_lease].apply(mutex_) == 1) {
        reapply_flag_.store(0);
    } else if (reapply_flag_.exchange(0) == 0 && changed == 0) {
        return;
    }
    apply_dns();
    apply_default_route();
    apply_wifi_subnet_route();
    std::function<void()> receiver;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock but called outside it, so the receiver can use the getters, which
        // take the same mutex.
        receiver = change_receiver_;
    }
    if (receiver)
        receiver();
}

void net_config::apply_dns()
{
    std::string wired;
    if (g_system_config.dhcp_enable)
        wired = leases_[wired_lease].dns.content;
    else
        wired = settings_text(g_system_config.dns0) + "\n" + settings_text(g_system_config.dns1) + "\n";
    std::string g4_dns, g4_gateway, wifi;
    if (g4_on()) {
        g4_dns = leases_[g4_lease].dns.content;
        g4_gateway = leases_[g4_lease].route.content;
    }
    if (wifi_on())
        wifi = leases_[wifi_lease].dns.content;

    std::string text;
    // The setting picks the order of the servers. Orders 2 and 3 also list the G4 gateway as a
    // server, right after the G4 lease's own.
    switch (g_system_config.g4_dns_order) {
    case 1: text = wired + g4_dns + wifi; break;
    case 2: text = g4_dns + g4_gateway + wifi + wired; break;
    case 3: text = wired + g4_dns + g4_gateway + wifi; break;
    default: text = g4_dns + wifi + wired; break;
    }
    std::vector<std::string> lines;
    split_lines(text.data(), text.size(), lines);
    write_resolv_conf_list(lines);
}

// True means this gateway was taken and the search can stop. On false nothing was touched, so the
// caller can try the next interface and the old route stays if none is left.
bool net_config::add_default_route(const std::string& gateway, const std::string& ifname)
{
    if (gateway.empty())
        return false;
    if (!net_ipv4_ok(gateway) || !net_ifname_ok(ifname)) {
        printf("route: gateway \"%s\" on \"%s\" refused\n", gateway.c_str(), ifname.c_str());
        return false;
    }
    // The old defaults go only after the new gateway has passed its checks.
    route_del_defaults();
    net_run({"route", "add", "default", "gw", gateway, "dev", ifname}, echo::on);
    std::lock_guard<std::mutex> lock(mutex_);
    current_gateway_ = gateway;
    return true;
}

// Tries interfaces in turn until one has a usable gateway. Order 2 or more tries G4, Wi-Fi, wired;
// order 1 tries Wi-Fi, wired; order 0 wired only. An interface that is off or has no gateway is
// passed over.
void net_config::apply_default_route()
{
    uint32_t order = g_system_config.route_order;
    if (g4_on() && order > 1 &&
        add_default_route(without_newlines(leases_[g4_lease].route.content),
                          settings_text(g_system_config.g4_interface)))
        return;
    if (wifi_on() && !g_system_config.wifi_ap_mode && order != 0) {
        const wifi_ap_config& record = station_record();
        std::string gateway;
        if (record.dhcp_enable) {
            gateway = without_newlines(leases_[wifi_lease].route.content);
        } else {
            gateway = settings_text(record.gateway);
            // A static gateway of all zeros means none is set, and add_default_route turns down an
            // empty text.
            if (gateway == "0.0.0.0")
                gateway.clear();
        }
        if (add_default_route(gateway, settings_text(g_system_config.wifi_interface)))
            return;
    }
    std::string gateway;
    if (!g_system_config.dhcp_enable) {
        gateway = settings_text(g_system_config.gateway);
        if (gateway == "0.0.0.0")
            gateway.clear();
    } else {
        gateway = without_newlines(leases_[wired_lease].route.content);
    }
    add_default_route(gateway, "eth0");
}

void net_config::apply_wifi_subnet_route()
{
    // Only for a Wi-Fi client: in access-point mode there is no station address to route for.
    if (!wifi_on() || g_system_config.wifi_ap_mode)
        return;
    std::string ssid;
    if (!wifi_is_connected(ssid))
        return;
    std::string ip = wifi_ip(), netmask = wifi_netmask();
    if (!net_ipv4_ok(ip) || !net_netmask_ok(netmask)) {
        printf("wlan0: station address \"%s\" netmask \"%s\" refused\n", ip.c_str(), netmask.c_str());
        return;
    }
    // Masking clears the host part: host 37 under a 24-bit mask gives the network whose last byte
    // is 0.
    std::string network = ip_to_string(string_to_ip(ip) & string_to_ip(netmask));
    // Deleted before it is added, so repeated passes do not collide with their own earlier route.
    // The first pass may find nothing to delete, and the exit code is ignored.
    net_run({"route", "del", "-net", network, "netmask", netmask, "dev", "wlan0", "metric", "0"}, echo::on);
    net_run({"route", "add", "-net", network, "netmask", netmask, "dev", "wlan0", "metric", "0"}, echo::on);
}

// The member pointer picks which of the lease's files to read. The caller must not hold mutex_,
// since it is not recursive.
std::string net_config::lease_text(int which, const lease_file iface_lease::*file) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return without_newlines((leases_[which].*file).content);
}

std::string net_config::current_gateway() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return current_gateway_;
}

std::string net_config::g4_ip() const { return lease_text(g4_lease, &iface_lease::ip); }
std::string net_config::g4_gateway() const { return lease_text(g4_lease, &iface_lease::route); }

// With Wi-Fi off the answer is all zeros; with DHCP it is the lease text, which is empty before a
// lease arrives; otherwise it is the static setting.
std::string net_config::station_value(const lease_file iface_lease::*file,
                                      const std::string wifi_ap_config::*field) const
{
    if (!wifi_on())
        return "0.0.0.0";
    const wifi_ap_config& record = station_record();
    if (record.dhcp_enable)
        return lease_text(wifi_lease, file);
    return settings_text(record.*field);
}

std::string net_config::wifi_ip() const { return station_value(&iface_lease::ip, &wifi_ap_config::ip); }
std::string net_config::wifi_netmask() const { return station_value(&iface_lease::mask, &wifi_ap_config::netmask); }
std::string net_config::wifi_gateway() const
{
    return station_value(&iface_lease::route, &wifi_ap_config::gateway);
}

void net_config::set_change_receiver(std::function<void()> receiver)
{
    std::lock_guard<std::mutex> lock(mutex_);
    change_receiver_ = std::move(receiver);
}

void net_apply() { net_config::instance().apply(); }
void net_mark_dirty() { net_config::instance().mark_dirty(); }

void route_del_defaults()
{
    net_run({"route", "del", "default", "gw", "0.0.0.0", "dev", "eth0"}, echo::off);
    net_run({"route", "del", "default", "gw", "0.0.0.0", "dev", "wlan0"}, echo::off);
    std::string g4_iface = settings_text(g_system_config.g4_interface);
    // This name comes from the settings, unlike the two fixed ones above, so it is checked before
    // use.
    if (net_ifname_ok(g4_iface))
        net_run({"route", "del", "default", "gw", "0.0.0.0", "dev", g4_iface}, echo::off);
}

std::string net_get_gateway() { return net_config::instance().current_gateway(); }
std::string net_get_g4_ip() { return net_config::instance().g4_ip(); }
std::string net_get_g4_gateway() { return net_config::instance().g4_gateway(); }
std::string net_get_wifi_ip() { return net_config::instance().wifi_ip(); }
std::string net_get_wifi_netmask() { return net_config::instance().wifi_netmask(); }
std::string net_get_wifi_gateway() { return net_config::instance().wifi_gateway(); }
