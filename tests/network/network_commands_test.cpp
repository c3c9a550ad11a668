// The network commands as the unit would run them, recorded instead of run (inside
// the sandbox, since the code also reads the sandbox's eth0, /tmp and /etc): wired
// set-up, DHCP results with DNS order and default route (lease files with explicit
// times), Wi-Fi station and access point, NTP.
#include "core/system_utils.h"
#include "network/interface_mac.h"
#include "network/net_config.h"
#include "network/ntp.h"
#include "network/wifi.h"
#include "network/wifi_status.h"
#include "network/wired_network.h"
#include "platform/os/shell.h"
#include "tests/network/network_fixture.h"
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes a lease (or any) file and gives it the modification time mtime.
void write_timed(const std::string& path, const std::string& text, time_t mtime)
{
    // A failed ASSERT returns from this helper alone; the calling test carries on with its next
    // statement.
    ASSERT_TRUE(unit_support::write_file(path, text)) << path;
    // The first entry is the access time and the second the modification time. Setting them by
    // hand lets two writes within the same moment count as files of different age.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Each text is written as given, so callers supply the line feed themselves. An empty text makes
// an empty file, not a missing one, which is how a lease without a route is set up.
void write_lease(const std::string& ifname, const std::string& ip, const std::string& mask, const std::string& route,
                 const std::string& dns, time_t mtime)
{
    write_timed("/tmp/" + ifname + "_dhcp_mask", mask, mtime);
    write_timed("/tmp/" + ifname + "_dhcp_route", route, mtime);
    write_timed("/tmp/" + ifname + "_dhcp_dns", dns, mtime);
    write_timed("/tmp/" + ifname + "_dhcp_ip", ip, mtime);
}

// Results of unlink are ignored, as most of these paths usually do not exist. The fixture calls
// this before and after each test because /tmp outlives a single test, and a leftover lease would
// be read by the next one.
void remove_leases()
{
    for (const char* ifname : {"eth0", "wlan0", "usb0", "wwan0"})
        for (const char* kind : {"ip", "mask", "route", "dns"})
            unlink(("/tmp/" + std::string(ifname) + "_dhcp_" + kind).c_str());
}

std::string resolv_conf() { return unit_support::read_file("/etc/resolv.conf"); }

// A file that cannot be examined gives 0, so a comparison with 0600 fails for it too. The mask
// drops the file type bits, turning 0100600 into 0600.
mode_t file_mode(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// The deletions expected ahead of a new default route while the modem interface is called usb0.
// After a change to wwan0 this text no longer fits, so the rename test looks for the added route
// by itself.
const std::string route_defaults_usb0 = "route del default gw 0.0.0.0 dev eth0|"
                                        "route del default gw 0.0.0.0 dev wlan0|"
                                        "route del default gw 0.0.0.0 dev usb0|";

// Each command is closed by a bar, the last one included, so an expected text ending in a bar
// matches up to the end of a command and cannot stop in the middle of a longer one. No commands
// give an empty string.
std::string joined(const std::vector<std::string>& texts)
{
    std::string out;
    for (const auto& t : texts)
        out += t + "|";
    return out;
}

class network_commands : public network_settings {
protected:
    void SetUp() override
    {
        network_settings::SetUp();
        remove_leases();
        // An address from the documentation range that no case configures: finding it afterwards
        // proves that the file was left alone.
        unit_support::write_file("/etc/resolv.conf", "nameserver 192.0.2.99\n");
        wpa_status = "wpa_state=DISCONNECTED\n";
        // The lambda reads the fixture's members at each call, so a test changes what a command
        // answers by assigning wpa_status, scan_results or ps_listing. Commands that match no
        // branch, such as a plain scan, get an empty reply.
        recorder.set_reply([this](const std::string& text) {
            if (text.find("wpa_cli -iwlan0 status") != std::string::npos)
                return wpa_status;
            if (text.find("wpa_cli -iwlan0 scan_r") != std::string::npos)
                return scan_results;
            if (text.find("wpa_cli -iwlan0 bss") != std::string::npos)
                return std::string("id=0\nfreq=2437\nlevel=-48\n");
            if (text.rfind("ps |", 0) == 0)
                return ps_listing;
            return std::string();
        });
    }
    void TearDown() override
    {
        remove_leases();
        network_settings::TearDown();
    }

    std::string wpa_status, scan_results, ps_listing;
    // Declared after the texts its reply function reads, so it is destroyed before them.
    shell_recorder recorder;
};

} // namespace

// Every case starts from default settings, changes a few and compares the whole command sequence,
// so an extra, missing or reordered command fails. The table's status is what all commands of that
// case report, not just the route commands.
TEST_F(network_commands, wired_set_up_cases)
{
    struct {
        const char* name;
        std::function<void(system_config&)> settings;
        int status; // what every recorded command answers
        std::string commands;
        std::string resolv;
        std::string gateway_after;
    } cases[] = {
        {"static defaults, alias equal to the address",
         [](system_config& s) {
             // With an all-zero address the expected list has no down, hw ether and up commands,
             // which keeps the other cases short.
             s.mac = "00:00:00:00:00:00";
             s.additional_enable = 1;
             // An alias equal to the main address produces no eth0:0 command.
             s.additional_ip = s.ip;
         },
         0,
         "ifconfig eth0 192.168.1.168 netmask 255.255.255.0|route del default gw 0.0.0.0 dev eth0|"
         "route add default gw 192.168.1.1 dev eth0|",
         "nameserver 8.8.8.8\nnameserver 192.168.1.1\n", "192.168.1.1"},
        {"alias, a new MAC, DHCP, one name server",
         [](system_config& s) {
             s.additional_enable = 1;
             s.additional_ip = "10.20.30.40";
             s.additional_mask = "255.0.0.0";
             // The new hardware address is set between taking eth0 down and bringing it up, and
             // the IP address follows. The DHCP client comes last, so the static address and route
             // are in place until a lease arrives.
             s.mac = "02:00:C0:A8:01:A9";
             s.dhcp_enable = 1;
             s.dns1 = "";
         },
         0,
         "ifconfig eth0 down|ifconfig eth0 hw ether 02:00:C0:A8:01:A9|ifconfig eth0 up|"
         "ifconfig eth0 192.168.1.168 netmask 255.255.255.0|ifconfig eth0:0 10.20.30.40 netmask 255.0.0.0|"
         "route del default gw 0.0.0.0 dev eth0|route add default gw 192.168.1.1 dev eth0|"
         "udhcpc -i eth0 -s /tmp/udhcpc.script -p /tmp/pid_eth0 -x hostname:Encoder &|",
         "nameserver 8.8.8.8\n", "192.168.1.1"},
        // The sandbox's eth0 holds 192.168.1.100 (the recorder keeps the address).
        {"no gateway: derived from the interface and stored",
         [](system_config& s) {
             s.mac = "00:00:00:00:00:00";
             s.gateway = "0.0.0.0";
         },
         0,
         "ifconfig eth0 192.168.1.168 netmask 255.255.255.0|route del default gw 0.0.0.0 dev eth0|"
         "route add default gw 192.168.1.1 dev eth0|",
         "nameserver 8.8.8.8\nnameserver 192.168.1.1\n", "192.168.1.1"},
        {"failing route: the derived gateway is tried, the setting kept",
         [](system_config& s) {
             s.mac = "00:00:00:00:00:00";
             s.gateway = "10.9.9.9";
         },
         1,
         "ifconfig eth0 192.168.1.168 netmask 255.255.255.0|route del default gw 0.0.0.0 dev eth0|"
         "route add default gw 10.9.9.9 dev eth0|route add default gw 192.168.1.1 dev eth0|",
         "nameserver 8.8.8.8\nnameserver 192.168.1.1\n", "10.9.9.9"},
        {"values that are not addresses reach no command; empty dns0 keeps the file",
         [](system_config& s) {
             // Each bad value is dropped on its own: no MAC commands, no ifconfig for the address,
             // and a DHCP client without its hostname option. The bad gateway is replaced by the
             // derived one for the route, yet its stored text is left untouched.
             s.mac = "02:00:C0:A8:01:A8 ; reboot";
             s.ip = "192.168.1.168;reboot";
             s.gateway = "1.2.3.4 -net";
             // With the first server empty the file is not written at all, even though dns1 still
             // has its default.
             s.dns0 = "";
             s.dhcp_enable = 1;
             s.hostname = "-x;reboot";
         },
         0,
         "route del default gw 0.0.0.0 dev eth0|route add default gw 192.168.1.1 dev eth0|"
         "udhcpc -i eth0 -s /tmp/udhcpc.script -p /tmp/pid_eth0 &|",
         "nameserver 192.0.2.99\n", "1.2.3.4 -net"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset must come before the case's own changes, as reset_settings would undo them.
        // The name server file is rewritten as well, so that one case's result cannot pass for the
        // next one's.
        reset_settings();
        c.settings(g_system_config);
        unit_support::write_file("/etc/resolv.conf", "nameserver 192.0.2.99\n");
        recorder.clear();
        recorder.set_status(c.status);
        apply_wired_network();
        EXPECT_EQ(joined(recorder.texts()), c.commands);
        EXPECT_EQ(resolv_conf(), c.resolv);
        EXPECT_EQ(g_system_config.gateway, c.gateway_after);
    }
    recorder.set_status(0);
}

// The address is read from the live interface and lowered in case, so the comparison inside
// set_iface_mac has to ignore case. Otherwise it would take eth0 down and up for an address it
// already has. The all-zero address is likewise expected to run nothing.
TEST_F(network_commands, mac_already_set_in_lower_case_runs_nothing)
{
    std::string current;
    ASSERT_EQ(get_interface_mac("eth0", current), 1);
    std::transform(current.begin(), current.end(), current.begin(), ::tolower);
    set_iface_mac(current, "eth0");
    set_iface_mac("00:00:00:00:00:00", "eth0");
    EXPECT_TRUE(recorder.texts().empty()) << joined(recorder.texts());
}

// One net_config lives through all the steps, since each step checks what it remembers from the
// one before. Steps therefore cannot be reordered or run alone.
TEST_F(network_commands, wired_lease_changes)
{
    auto& s = g_system_config;
    s.dhcp_enable = 1;
    net_config config;
    struct step {
        const char* name;
        std::function<void()> files;
        std::string commands;
        std::string resolv; // empty: unchanged from the step before
    } steps[] = {
        {"first lease",
         [] {
             // The first lease is applied in full: address and netmask, the wired MTU of 1500,
             // removal of the old default routes, then the new route.
             write_lease("eth0", "192.168.1.150\n", "255.255.255.0\n", "192.168.1.1\n", "192.168.1.53\n8.8.4.4\n",
                         1000);
         },
         "ifconfig eth0 192.168.1.150 netmask 255.255.255.0|ifconfig eth0 mtu 1500|" + route_defaults_usb0 +
             "route add default gw 192.168.1.1 dev eth0|",
         "nameserver 192.168.1.53\nnameserver 8.8.4.4\n"},
        {"rewritten with the same content", [] { write_lease("eth0", "192.168.1.150\n", "255.255.255.0\n",
                                                             "192.168.1.1\n", "192.168.1.53\n8.8.4.4\n", 2000); },
         "", ""},
        {"only the name servers change", [] { write_timed("/tmp/eth0_dhcp_dns", "192.168.1.54\n", 3000); }, "", ""},
        {"the address file goes", [] { unlink("/tmp/eth0_dhcp_ip"); }, "", ""},
        {"a new address without a netmask file",
         [] {
             unlink("/tmp/eth0_dhcp_mask");
             write_timed("/tmp/eth0_dhcp_ip", "192.168.1.151\n", 4000);
         },
         route_defaults_usb0 + "route add default gw 192.168.1.1 dev eth0|", "nameserver 192.168.1.54\n"},
        {"garbage lease",
         [] {
             write_lease("eth0", "192.168.1.152; reboot\n", "255.255.255.0\n", "$(reboot)\n",
                         "options rotate\n\n10.0.0.53\n", 5000);
         },
         "", "nameserver 10.0.0.53\n"},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.name);
        // Must be read before apply, because an empty expected text means that the file equals
        // this copy.
        std::string before = resolv_conf();
        st.files();
        recorder.clear();
        config.apply();
        EXPECT_EQ(joined(recorder.texts()), st.commands);
        EXPECT_EQ(resolv_conf(), st.resolv.empty() ? before : st.resolv);
    }
    // The refused route of the last step has not displaced the gateway learned earlier.
    EXPECT_EQ(config.current_gateway(), "192.168.1.1");
}

// The two orders are independent. In these cases a route_order of 0 picks eth0, 1 the Wi-Fi
// station and 2 the modem, while dns_order arranges the modem's server and gateway, the wired
// servers and the Wi-Fi server. The last case asks for the modem, whose lease has no route, and
// expects the station instead.
TEST_F(network_commands, dns_order_and_default_route_across_interfaces)
{
    struct {
        const char* name;
        uint32_t dns_order, route_order;
        bool modem_route, wifi;
        std::string resolv;
        std::string route;
    } cases[] = {
        {"modem first (order 2): A, G, X, Y", 2, 2, true, false,
         "nameserver 10.64.0.53\nnameserver 10.64.0.1\nnameserver 8.8.8.8\nnameserver 192.168.1.1\n",
         "route add default gw 10.64.0.1 dev usb0"},
        {"order 0: modem DNS, wired", 0, 2, true, false,
         "nameserver 10.64.0.53\nnameserver 8.8.8.8\nnameserver 192.168.1.1\n",
         "route add default gw 10.64.0.1 dev usb0"},
        {"order 1 with Wi-Fi: wired, modem DNS, Wi-Fi", 1, 1, true, true,
         "nameserver 8.8.8.8\nnameserver 192.168.1.1\nnameserver 10.64.0.53\nnameserver 10.0.0.53\n",
         "route add default gw 10.0.0.1 dev wlan0"},
        {"order 3: wired, modem DNS and gateway, Wi-Fi; route_order 0 keeps eth0", 3, 0, true, true,
         "nameserver 8.8.8.8\nnameserver 192.168.1.1\nnameserver 10.64.0.53\nnameserver 10.64.0.1\n"
         "nameserver 10.0.0.53\n",
         "route add default gw 192.168.1.1 dev eth0"},
        {"modem without a route: the station carries it", 0, 2, false, true,
         "nameserver 10.64.0.53\nnameserver 10.0.0.53\nnameserver 8.8.8.8\nnameserver 192.168.1.1\n",
         "route add default gw 10.0.0.1 dev wlan0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_settings();
        remove_leases();
        auto& s = g_system_config;
        s.g4_dev_exist = s.g4_enable = 1;
        s.g4_dns_order = c.dns_order;
        s.route_order = c.route_order;
        if (c.wifi) {
            s.wifi_dev_exist = s.wifi_enable = 1;
            // The station's lease file counts here because its network entry is set to DHCP; the
            // station test further down uses a static entry instead.
            s.ap[0].dhcp_enable = 1;
            write_lease("wlan0", "10.0.0.7\n", "255.255.255.0\n", "10.0.0.1\n", "10.0.0.53\n", 1000);
        }
        write_lease("usb0", "10.64.0.2\n", "255.255.255.252\n", c.modem_route ? "10.64.0.1\n" : "", "10.64.0.53\n",
                    1000);
        // A new object for each case, so that no lease remembered from the last one hides a
        // change.
        net_config config;
        recorder.clear();
        config.apply();
        std::string commands = joined(recorder.texts());
        // Searched for instead of compared whole, because cases with Wi-Fi run further commands.
        // The modem link gets an MTU of 1400, against 1500 on eth0.
        EXPECT_NE(commands.find("ifconfig usb0 10.64.0.2 netmask 255.255.255.252|ifconfig usb0 mtu 1400|"),
                  std::string::npos)
            << commands;
        // Joining the deletions and the chosen route in one search text also checks that the route
        // is added directly after the old ones are removed.
        EXPECT_NE(commands.find(route_defaults_usb0 + c.route + "|"), std::string::npos) << commands;
        EXPECT_EQ(resolv_conf(), c.resolv);
        EXPECT_EQ(config.g4_ip(), "10.64.0.2");
    }
}

TEST_F(network_commands, modem_interface_rename_rebinds_its_lease)
{
    auto& s = g_system_config;
    s.g4_dev_exist = s.g4_enable = 1;
    write_lease("usb0", "10.64.0.2\n", "255.255.255.252\n", "10.64.0.1\n", "", 1000);
    net_config config;
    config.apply();
    // The lease lives in the object that applied it: a new net_config has no modem address
    // although the files are there.
    EXPECT_EQ(net_config().g4_ip(), "");
    EXPECT_EQ(config.g4_ip(), "10.64.0.2");
    s.g4_interface = "wwan0";
    // The new file is deliberately older, 500 against 1000, so the lease is found only if the
    // rename drops the remembered state instead of waiting for a later time.
    write_lease("wwan0", "10.65.0.2\n", "255.255.255.0\n", "10.65.0.1\n", "", 500);
    recorder.clear();
    config.apply();
    std::string commands = joined(recorder.texts());
    EXPECT_NE(commands.find("ifconfig wwan0 10.65.0.2 netmask 255.255.255.0|ifconfig wwan0 mtu 1400|"),
              std::string::npos)
        << commands;
    EXPECT_NE(commands.find("route add default gw 10.65.0.1 dev wwan0|"), std::string::npos) << commands;
    EXPECT_EQ(config.g4_gateway(), "10.65.0.1");
    EXPECT_EQ(config.current_gateway(), "10.65.0.1");
}

// The expectations build on each other: association, a repeated check, routing, then a change of
// mode. The station code and net_apply share global state, so the order of the calls is part of
// the test.
TEST_F(network_commands, station_association_and_subnet_route)
{
    auto& s = g_system_config;
    s.wifi_dev_exist = s.wifi_enable = 1;
    s.ap[1].essid = "Home";
    s.ap[1].ip = "10.0.0.7";
    s.ap[1].netmask = "255.255.255.0";
    s.ap[1].gateway = "10.0.0.1";
    s.ap[1].dhcp_enable = 0;

    // The link is reported complete but without a network name, so it counts as not associated.
    // Entry 0 of the list is not taken as a match either, and nothing beyond the status query
    // runs.
    wpa_status = "bssid=00:11:22:33:44:55\nwpa_state=COMPLETED\nssid=\n";
    EXPECT_EQ(wifi_check_station(), 0);
    EXPECT_EQ(joined(recorder.texts()), "./wpa_cli -iwlan0 status|");

    // The reported name is looked up in the configured networks, and "Home" at index 1 brings in
    // that entry's static address.
    wpa_status = "bssid=00:11:22:33:44:55\nfreq=2437\nssid=Home\nid=1\nwpa_state=COMPLETED\nip_address=10.0.0.7\n";
    recorder.clear();
    EXPECT_EQ(wifi_check_station(), 1);
    EXPECT_EQ(joined(recorder.texts()), "./wpa_cli -iwlan0 status|ifconfig wlan0 10.0.0.7 netmask 255.255.255.0|");
    EXPECT_EQ(s.wifi_station_ap, 1);

    // The same network again: nothing to apply.
    recorder.clear();
    EXPECT_EQ(wifi_check_station(), 1);
    EXPECT_EQ(joined(recorder.texts()), "./wpa_cli -iwlan0 status|");

    // The static address marked the results dirty: the next pass routes through the
    // station and keeps its subnet on wlan0.
    recorder.clear();
    net_apply();
    EXPECT_EQ(joined(recorder.texts()), route_defaults_usb0 +
                                            "route add default gw 10.0.0.1 dev wlan0|"
                                            "./wpa_cli -iwlan0 status|"
                                            "route del -net 10.0.0.0 netmask 255.255.255.0 dev wlan0 metric 0|"
                                            "route add -net 10.0.0.0 netmask 255.255.255.0 dev wlan0 metric 0|");
    EXPECT_EQ(net_get_wifi_ip(), "10.0.0.7");
    EXPECT_EQ(net_get_wifi_gateway(), "10.0.0.1");
    EXPECT_EQ(net_get_gateway(), "10.0.0.1");

    std::string state, ssid, ip, freq, level;
    // The state, name and address come from the status reply, whereas the level of -48 appears
    // just in the reply to the bss query.
    wifi_get_link_info(state, ssid, ip, freq, level);
    EXPECT_EQ(state + "|" + ssid + "|" + ip + "|" + freq + "|" + level, "COMPLETED|Home|10.0.0.7|2437|-48");

    // Access-point mode forgets the network; back in station mode it is applied again,
    // now with DHCP: the client restarts (no pid file, nothing to kill).
    s.wifi_ap_mode = 1;
    wifi_start();
    s.wifi_ap_mode = 0;
    s.ap[1].dhcp_enable = 1;
    // Clearing after wifi_start leaves the access-point commands out of the comparison, so only
    // the return to station mode is checked.
    recorder.clear();
    EXPECT_EQ(wifi_check_station(), 1);
    EXPECT_EQ(joined(recorder.texts()), "./wpa_cli -iwlan0 status|ifconfig wlan0 10.0.0.7 netmask 255.255.255.0|"
                                        "udhcpc -i wlan0 -s /tmp/udhcpc.script -p /tmp/pid_wlan0 -x "
                                        "hostname:Encoder &|");
}

TEST_F(network_commands, station_scan_fills_the_network_list)
{
    auto& s = g_system_config;
    // The doubled backslashes put literal escape sequences into the listing, the way wpa_cli
    // prints bytes outside ASCII. The XML must contain the bytes themselves, as the single
    // backslashes in the expected text show. The heading line takes up no id.
    scan_results = "bssid / frequency / signal level / flags / ssid\n"
                   "00:11:22:33:44:55\t2412\t-40\t[WPA2-PSK-CCMP][ESS]\tHome\n"
                   "66:77:88:99:aa:bb\t5180\t-71\t[ESS]\t\\xe5\\x8a\\x9e\\xe5\\x85\\xac\n";
    route_check_pass();
    EXPECT_TRUE(recorder.texts().empty()) << "Wi-Fi off runs nothing";
    s.wifi_dev_exist = s.wifi_enable = 1;
    route_check_pass();
    // One pass starts a scan, fetches the results and then checks the station. The list is filled
    // from whatever scan_r returns at that moment.
    EXPECT_EQ(joined(recorder.texts()), "./wpa_cli -iwlan0 scan|./wpa_cli -iwlan0 scan_r|./wpa_cli -iwlan0 status|");
    std::string xml = wifi_get_scan_xml();
    EXPECT_NE(xml.find("<ap id=\"0\">\r\n<mac>00:11:22:33:44:55</mac>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<ap id=\"1\">\r\n<mac>66:77:88:99:aa:bb</mac>\r\n<frequency>5180</frequency>\r\n"
                       "<level>-71</level>\r\n<ssid>\xe5\x8a\x9e\xe5\x85\xac</ssid>"),
              std::string::npos)
        << xml;
}

TEST_F(network_commands, station_and_access_point_configurations)
{
    auto& s = g_system_config;
    s.wifi_dev_exist = s.wifi_enable = 1;
    s.ap[0].essid = "Home";
    s.ap[0].psk = "secret-passphrase";
    wifi_station_start();
    EXPECT_EQ(joined(recorder.texts()),
              "ifconfig wlan0 up|./wpa_supplicant -Dwext -iwlan0 -c /tmp/wpa_supplicant.conf -d -B|");
    // The quotes are part of the match: wpa_supplicant reads a quoted psk as a passphrase and an
    // unquoted one as a raw hexadecimal key.
    EXPECT_NE(unit_support::read_file("/tmp/wpa_supplicant.conf").find("psk=\"secret-passphrase\""),
              std::string::npos);
    // The file holds the network key in plain text, so just its owner may read it.
    EXPECT_EQ(file_mode("/tmp/wpa_supplicant.conf"), 0600u);

    // The image's template (sandbox/lib/image/hostapd.conf) is filled afresh each time.
    s.wifi_ap_mode = 1;
    recorder.clear();
    wifi_ap_start();
    EXPECT_EQ(joined(recorder.texts()), "./hostapd -B hostapd.conf|ifconfig wlan0 192.168.8.8|"
                                        "udhcpd -fS /tmp/udhcpd.conf &|");
    std::string conf = unit_support::read_file("/tmp/hostapd.conf");
    EXPECT_NE(conf.find("ssid=AP_Encoder\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("wpa_passphrase=47019386\n"), std::string::npos) << conf;
    // Including the start of the next line proves that the channel value ends there and that its
    // line feed survived the filling.
    EXPECT_NE(conf.find("channel=6\nauth_algs"), std::string::npos) << conf;
    EXPECT_EQ(file_mode("/tmp/hostapd.conf"), 0600u);

    s.wifi_hostap_essid = "Second";
    s.wifi_hostap_psk = "another-key";
    s.wifi_hostap_channel = 11;
    s.wifi_hostap_hw_mode = "b";
    wifi_ap_start();
    conf = unit_support::read_file("/tmp/hostapd.conf");
    // Three neighbouring lines are matched as one text, so values left over from the first start
    // or a changed line order would fail.
    EXPECT_NE(conf.find("ssid=Second\nhw_mode=b\nchannel=11\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("wpa_passphrase=another-key\n"), std::string::npos) << conf;

    // A passphrase hostapd cannot use starts nothing.
    s.wifi_hostap_psk = "short";
    recorder.clear();
    wifi_ap_start();
    EXPECT_TRUE(recorder.texts().empty()) << joined(recorder.texts());

    recorder.clear();
    stop_wifi_services();
    // Removing the station's address file keeps a later pass from taking up an old lease. The
    // command is recorded and not run, so the fixture still has to clean up.
    EXPECT_EQ(joined(recorder.texts()), "killall udhcpd|killall hostapd|killall wpa_supplicant|"
                                        "rm /tmp/wlan0_dhcp_ip|");
}

TEST_F(network_commands, time_service_restart_kills_only_its_own_process)
{
    auto& s = g_system_config;
    // The time service is off in the default settings, so not even the process listing is
    // requested.
    ntp_start();
    EXPECT_TRUE(recorder.texts().empty());

    // A process that really is ntpd (the sandbox's stand-in sleeper).
    unit_support::background_process ntpd;
    // SANDBOX_DIR must be set, because a std::string cannot be built from a null pointer.
    ASSERT_TRUE(ntpd.start({std::string(getenv("SANDBOX_DIR")) + "/lib/sleepers/ntpd", "infinity"}));
    // Right after the start the child may still carry its parent's name, so this waits until the
    // kernel reports ntpd, at most 500 times 10 ms or about five seconds.
    for (int i = 0; i < 500 && unit_support::read_file("/proc/" + std::to_string(ntpd.pid()) + "/comm") != "ntpd\n";
         ++i)
        usleep(10000);

    s.ntp_enable = 1;
    // The listing alone must not decide what is killed. The real ntpd is killed before the new
    // start, while process 1 and the test's own process are spared although their lines mention
    // ntpd, because neither process really is one.
    struct {
        std::string listing;
        std::string commands;
    } cases[] = {
        {"", "ps | grep 'ntpd' | grep -v 'grep'|ntpd -p pool.ntp.org &|"},
        {"  " + std::to_string(ntpd.pid()) + " root      2000 S    ntpd -p pool.ntp.org\n",
         "ps | grep 'ntpd' | grep -v 'grep'|kill -9 " + std::to_string(ntpd.pid()) + "|ntpd -p pool.ntp.org &|"},
        {"    1 root      2000 S    ntpd -p pool.ntp.org\n", "ps | grep 'ntpd' | grep -v 'grep'|ntpd -p pool.ntp.org &|"},
        {"  " + std::to_string(getpid()) + " root      2000 S    sh -c echo ntpd\n",
         "ps | grep 'ntpd' | grep -v 'grep'|ntpd -p pool.ntp.org &|"},
    };
    for (const auto& c : cases) {
        ps_listing = c.listing;
        recorder.clear();
        ntp_start();
        EXPECT_EQ(joined(recorder.texts()), c.commands) << c.listing;
    }
    // A server text that starts like an option and carries a second command is refused: the
    // listing is still requested, but no ntpd is started.
    s.ntp_server = "-d;reboot";
    ps_listing.clear();
    recorder.clear();
    ntp_start();
    EXPECT_EQ(joined(recorder.texts()), "ps | grep 'ntpd' | grep -v 'grep'|");
}
