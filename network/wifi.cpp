/*
 * Brings Wi-Fi up as access point or station by writing the daemon's configuration and launching
 * it. For a station, a single monitor thread then repeats scan, read and check. When the check
 * finds a newly joined network, it applies the stored address and either restarts DHCP or asks for
 * a rebuild of DNS and routes. The cached SSID and the re-apply flag spare an unchanged connection
 * that work.
 */
#include "network/wifi.h"

#include "core/atomic_file.h"
#include "core/settings.h"
#include "core/status_leds.h"
#include "core/system_utils.h"
#include "core/thread_registry.h"
#include "network/net_command.h"
#include "network/net_config.h"
#include "network/net_values.h"
#include "network/udhcpc.h"
#include "network/wifi_config.h"
#include "network/wifi_status.h"

#include <atomic>
#include <boost/thread.hpp>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

const char* const hostapd_conf = "/tmp/hostapd.conf";
// The image's template, kept before the first fill so that every start fills the
// placeholders afresh (a file edited in place would keep the first values forever).
const char* const hostapd_template = "/tmp/hostapd.conf.template";
const char* const wpa_conf = "/tmp/wpa_supplicant.conf";

std::mutex station_mutex;
std::string cached_station_ssid;             // guarded by station_mutex
// Starts at 1 so that the first connection found is applied.
std::atomic<uint8_t> station_reapply_flag{1};
std::atomic<uint32_t> pass_counter{0};
std::atomic<bool> monitor_started{false};

bool wifi_on() { return g_system_config.wifi_dev_exist && g_system_config.wifi_enable; }

void set_cached_ssid(const std::string& ssid)
{
    std::lock_guard<std::mutex> lock(station_mutex);
    cached_station_ssid = ssid;
}

void sleep_seconds(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

void route_check()
{
    thread_register("route_check");
    for (;;) {
        sleep_seconds(1);
        // In access point mode the thread stays alive and looks again each second. Clearing the
        // SSID and the counter makes a return to station mode apply the address anew and begin
        // with short waits.
        if (g_system_config.wifi_ap_mode) {
            set_cached_ssid("");
            pass_counter.store(0);
            continue;
        }
        wifi_scan();
        // Leaves the scan time to collect networks before its results are read.
        sleep_seconds(8);
        wifi_read_scan_results();
        wifi_check_station();
        uint32_t passes = pass_counter.fetch_add(1) + 1;
        // Passes 1 to 3 are followed by 5 seconds, later ones by 120. Resetting the counter does
        // not cut short a wait already running.
        sleep_seconds(passes <= 3 ? 5 : 24 * 5);
    }
}

} // namespace

void wifi_start()
{
    if (!wifi_on())
        return;
    if (g_system_config.wifi_ap_mode) {
        wifi_ap_start();
        set_cached_ssid("");
        return;
    }
    // Makes the next check apply the address even if the SSID is the cached one.
    station_reapply_flag.store(1);
    wifi_station_start();
    // exchange returns the old value, so repeated calls start only one monitor thread.
    if (!monitor_started.exchange(true))
        boost::thread(route_check).detach();
}

void stop_wifi_services()
{
    net_run({"killall", "udhcpd"}, echo::off);
    net_run({"killall", "hostapd"}, echo::off);
    net_run({"killall", "wpa_supplicant"}, echo::off);
    // With the file gone, the next refresh of the wlan0 lease empties its address.
    net_run({"rm", "/tmp/wlan0_dhcp_ip"}, echo::off);
}

bool hostapd_write_config()
{
    std::string source;
    if (access(hostapd_template, F_OK) == 0) {
        source = read_file(hostapd_template);
    } else {
        source = read_file(hostapd_conf);
        // Only text that still has its placeholder is kept as the template; a file already filled
        // in must not become the source for later starts.
        if (source.find("%%ssid%%") != std::string::npos)
            replace_file_atomically(hostapd_template, source, 0600);
    }
    std::string text, why;
    if (!hostapd_config_text(source, g_system_config, text, why)) {
        printf("wifi: %s, access point not configured\n", why.c_str());
        return false;
    }
    // It holds the passphrase: readable by root only.
    return replace_file_atomically(hostapd_conf, text, 0600);
}

void wifi_ap_start()
{
    // Without a fresh configuration neither hostapd nor udhcpd is launched.
    if (!hostapd_write_config())
        return;
    net_run({"./hostapd", "-B", "hostapd.conf"}, echo::off);
    std::string ip = settings_text(g_system_config.wifi_ap_mode_ip);
    // A refused address skips only ifconfig; the DHCP server below is started regardless.
    if (net_ipv4_ok(ip))
        net_run({"ifconfig", "wlan0", ip}, echo::off);
    else
        printf("wifi: access point address \"%s\" refused\n", ip.c_str());
    net_run_background({"udhcpd", "-fS", "/tmp/udhcpd.conf"}, echo::off);
}

void wifi_station_start()
{
    if (!wifi_on())
        return;
    std::string ifname = settings_text(g_system_config.wifi_interface);
    if (!net_ifname_ok(ifname)) {
        printf("wifi: interface name \"%s\" refused\n", ifname.c_str());
        return;
    }
    net_run({"ifconfig", ifname, "up"}, echo::off);
    // It holds the passphrases: readable by root only.
    if (!replace_file_atomically(wpa_conf, wpa_supplicant_config_text(g_system_config), 0600))
        printf("open file %s failed\n", wpa_conf);
    // -B puts the supplicant in the background, so this call does not last as long as the
    // connection.
    net_run({"./wpa_supplicant", "-Dwext", "-i" + ifname, "-c", wpa_conf, "-d", "-B"}, echo::off);
}

void route_check_reset_passes() { pass_counter.store(0); }

void route_check_pass()
{
    wifi_scan();
    wifi_read_scan_results();
    wifi_check_station();
}

int wifi_check_station()
{
    std::string ssid;
    if (!wifi_is_connected(ssid))
        return 0;
    // Lit for any association, even when the SSID is empty and the result is 0.
    set_net_led(1);
    if (ssid.empty())
        return 0;
    {
        // The lock ends with this block because set_cached_ssid takes the same non-recursive
        // mutex; holding it further would deadlock.
        std::lock_guard<std::mutex> lock(station_mutex);
        if (ssid == cached_station_ssid && station_reapply_flag.load() == 0)
            return 1;
    }
    wifi_apply_station_address(ssid);
    // Cached even if no stored network matched, so an unknown SSID is not looked up again on every
    // pass.
    set_cached_ssid(ssid);
    station_reapply_flag.store(0);
    return 1;
}

void wifi_apply_station_address(const std::string& ssid)
{
    if (!wifi_on())
        return;
    int index = -1;
    wifi_ap_config record;
    {
        // The record is copied under the lock so that the commands below run without holding up
        // other users of the settings. If two records share an SSID, the lower index wins.
        std::lock_guard<std::recursive_mutex> lock(settings_mutex());
        for (int i = 0; i < 3 && index < 0; ++i) {
            if (g_system_config.ap[i].essid == ssid) {
                index = i;
                record = g_system_config.ap[i];
            }
        }
    }
    if (index < 0)
        return;
    g_system_config.wifi_station_ap = index;
    std::string ifname = settings_text(g_system_config.wifi_interface);
    // The stored address is tried for DHCP networks too, and a refused one does not keep the DHCP
    // client from starting.
    if (net_ipv4_ok(record.ip) && net_netmask_ok(record.netmask) && net_ifname_ok(ifname))
        net_run({"ifconfig", ifname, record.ip, "netmask", record.netmask}, echo::on);
    else
        printf("wifi: ap%d address \"%s\" netmask \"%s\" refused\n", index, record.ip.c_str(),
               record.netmask.c_str());
    if (record.dhcp_enable) {
        // The old client must go first: the new one is given the same pid file, and its id would
        // replace the one needed here.
        udhcpc_stop(ifname);
        udhcpc_start(ifname);
    } else {
        // A static address changes no lease file, so net_apply would not otherwise see a reason to
        // rebuild DNS and routes.
        net_mark_dirty();
    }
}
