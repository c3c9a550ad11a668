// The network code's text work without the machine: value checks, address forms,
// wpa_cli output parsing, the network list document, and the generated hostapd,
// wpa_supplicant, frp and remserial configurations.
#include "network/frpc.h"
#include "network/iface_query.h"
#include "network/interface_mac.h"
#include "network/net_values.h"
#include "network/remserial.h"
#include "network/wifi_config.h"
#include "network/wifi_status.h"
#include "tests/network/network_fixture.h"

#include <gtest/gtest.h>

TEST(network_values, checks_of_outside_values)
{
    struct {
        std::string text;
        bool ipv4, netmask, mac, host, ifname;
    } cases[] = {
        {"192.168.1.168", true, false, false, true, true},
        {"255.255.255.0", true, true, false, true, true},
        {"0.0.0.0", true, true, false, true, true},
        {"255.0.255.0", true, false, false, true, true},
        {"192.168.1.300", false, false, false, true, true},
        {"1.2.3", false, false, false, true, true},
        {"1.2.3.4 ", false, false, false, false, false},
        {"02:00:C0:a8:01:A8", false, false, true, false, false},
        {"02-00-C0-A8-01-A8", false, false, false, true, false},
        {"pool.ntp.org", false, false, false, true, true},
        {"-oProxyCommand=x", false, false, false, false, false},
        {"a;reboot", false, false, false, false, false},
        {"$(reboot)", false, false, false, false, false},
        {"../../etc", false, false, false, false, false},
        {"wlan0", false, false, false, true, true},
        {"averyveryverylongname", false, false, false, true, false},
        {"", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        // Names the text in a failure report, since the five expectations below print only the
        // result and the expected flag.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(net_ipv4_ok(c.text), c.ipv4);
        EXPECT_EQ(net_netmask_ok(c.text), c.netmask);
        EXPECT_EQ(net_mac_ok(c.text), c.mac);
        EXPECT_EQ(net_host_ok(c.text), c.host);
        EXPECT_EQ(net_ifname_ok(c.text), c.ifname);
    }
    // The accepted length is 8 to 63 characters, so both ends are tried from each side. The last
    // text has nine characters, which leaves its control character as the reason for the refusal.
    EXPECT_FALSE(net_passphrase_ok("1234567"));
    EXPECT_TRUE(net_passphrase_ok("12345678"));
    EXPECT_TRUE(net_passphrase_ok(std::string(63, 'a')));
    EXPECT_FALSE(net_passphrase_ok(std::string(64, 'a')));
    EXPECT_FALSE(net_passphrase_ok("abcdefgh\x01"));
    EXPECT_EQ(without_newlines("10.0.0.1\r\n\n"), "10.0.0.1");
}

TEST(network_values, address_forms)
{
    // The first octet lands in the highest byte. The u suffix matters: 192 shifted left by 24 does
    // not fit a signed int.
    EXPECT_EQ(string_to_ip("192.168.1.2"), 192u << 24 | 168u << 16 | 1u << 8 | 2u);
    EXPECT_EQ(ip_to_string(string_to_ip("192.168.1.2")), "192.168.1.2");
    // 0x02 and 0x0a show that each byte keeps its leading zero, 0xc0 and 0xff that the letters
    // come out in upper case.
    const unsigned char mac[6] = {0x02, 0x00, 0xc0, 0xa8, 0x0a, 0xff};
    EXPECT_EQ(mac_to_string(mac), "02:00:C0:A8:0A:FF");
    const unsigned char addr[4] = {10, 1, 2, 3};
    EXPECT_EQ(gateway_from_addr(addr), "10.1.2.1");
    EXPECT_EQ(in_addr_to_string(addr), "10.1.2.3");
}

// An escape here is the four characters \x41, not the byte itself. Decoded NUL bytes are dropped,
// so \x00AB becomes AB, and a name with nothing left becomes "Hidden Network". Two backslashes
// before x41 are both consumed, while x41 without one stays as it is.
TEST(wifi_status, decode_ssid_cases)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"\\x41\\x42", "AB"},
        {"\\x00", "Hidden Network"},
        {"\\x00AB", "AB"},
        {"x41", "x41"},
        {"caf\\xc3\\xa9", "caf\xc3\xa9"},
        {"a\\\\x41b", "aAb"},
        {"", "Hidden Network"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        // decode_ssid rewrites its argument, so it gets a copy and the table entry stays available
        // for the failure message.
        std::string text = c.in;
        decode_ssid(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(wifi_status, extract_line_value_leaves_out_untouched_without_key_or_newline)
{
    // The same variable runs through all four calls, so an untouched value shows up as the result
    // of the previous step. The first call has the key but no newline to end the value.
    std::string out = "kept";
    extract_line_value("wpa_state=COMPLETED", "wpa_state=", out);
    EXPECT_EQ(out, "kept");
    // The key is matched anywhere in the text, so "ssid=" also hits the tail of "bssid=". The next
    // call avoids that by starting its key with the newline that precedes the line.
    extract_line_value("bssid=x\n", "ssid=", out);
    EXPECT_EQ(out, "x");
    extract_line_value("a=1\nssid=Home\n", "\nssid=", out);
    EXPECT_EQ(out, "Home");
    extract_line_value("nothing\n", "\nssid=", out);
    EXPECT_EQ(out, "Home");
}

TEST(wifi_status, network_list_document)
{
    const std::string bssid = "00:11:22:33:44:55";
    // Rows are tab-separated: BSSID, frequency, level, flags, SSID. A row that is short, has an
    // empty SSID or has a malformed BSSID is skipped and the list goes on, whereas the
    // 19-character row stops it, so AfterTheEnd must not appear.
    wifi_build_scan_xml({
        bssid + "\t2412\t-40\t[WPA2-PSK-CCMP][ESS]\tHome",
        bssid + "\t2437\t-50\t[ESS]",                   // four fields
        bssid + "\t2437\t-50\t[ESS]\t",                 // empty SSID
        "00:11:22:33:44\t2462\t-60\t[ESS]\tShortMac",  // BSSID not 17 characters
        bssid + "\t5180\t-70\t[ESS]\ta<b&\\x41",
        "0123456789012345678",                         // 19 characters: the list ends
        bssid + "\t2412\t-40\t[ESS]\tAfterTheEnd",
    });
    // Ids count the entries written, not the rows read: the fifth row gets id 1. Its SSID is
    // decoded as well as escaped, so a<b&\x41 ends as a&lt;b&amp;A.
    EXPECT_EQ(wifi_get_scan_xml(), "<wifi>\r\n"
                                   "<ap id=\"0\">\r\n<mac>00:11:22:33:44:55</mac>\r\n<frequency>2412</frequency>\r\n"
                                   "<level>-40</level>\r\n<ssid>Home</ssid>\r\n</ap>\r\n"
                                   "<ap id=\"1\">\r\n<mac>00:11:22:33:44:55</mac>\r\n<frequency>5180</frequency>\r\n"
                                   "<level>-70</level>\r\n<ssid>a&lt;b&amp;A</ssid>\r\n</ap>\r\n"
                                   "</wifi>\r\n");
    // One document per read; the newest of seven is answered.
    for (int i = 0; i < 7; ++i)
        wifi_store_scan_xml("<wifi>" + std::to_string(i) + "</wifi>");
    EXPECT_EQ(wifi_get_scan_xml(), "<wifi>6</wifi>");
}

TEST(wifi_config, is_utf8_cases)
{
    // The refused texts include a lead byte with nothing after it (c3), a continuation byte on its
    // own (a9), bytes that UTF-8 never uses (fe, ff), and a sequence whose second byte 0x41 is not
    // a continuation. Empty text counts as UTF-8.
    struct {
        std::string bytes;
        int utf8;
    } cases[] = {
        {"", 1}, {"plain", 1}, {"caf\xc3\xa9", 1}, {"\xe4\xb8\xad", 1}, {"\xc3", 0},
        {"\xa9", 0}, {"\xfe", 0}, {"\xff", 0}, {"\xc0\x80", 1}, {"\xe4\x41\xad", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_utf8(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), c.utf8)
            << testing::PrintToString(c.bytes);
}

// Adds nothing to the base but a suite name; the inherited set-up matters because these tests
// write to the global settings.
class wifi_config_text : public network_settings {};

TEST_F(wifi_config_text, station_networks)
{
    // A reference, so the assignments below change the settings that the generator is given.
    auto& ap = g_system_config.ap;
    ap[0] = {};
    ap[0].essid = "Short\\xKey\\xTwice";
    ap[0].psk = "1234567"; // 7 characters: an open network, no psk written
    ap[1] = {};
    ap[2] = {};
    std::string text = wpa_supplicant_config_text(g_system_config);
    // The open network keeps both \x sequences in its name. The two cleared slots give one network
    // between them, named 88888888.
    EXPECT_EQ(text, "ctrl_interface=/var/run/wpa_supplicant\n"
                    "network={\nssid=\"Short\\xKey\\xTwice\"\nkey_mgmt=NONE\n}\n"
                    "network={\nssid=\"88888888\"\nkey_mgmt=NONE\n}\n");

    // With a passphrase set, the first \x is removed from the name and the second stays:
    // HomeNet\xWork.
    ap[0].essid = "Home\\xNet\\xWork";
    ap[0].psk = "12345678";
    // These bytes are not UTF-8, so the network is written by its bssid, without an ssid line.
    ap[1].essid = "\xff\xfeLatin";
    ap[1].psk = "abcdefgh";
    ap[1].bssid = "00:11:22:33:44:55";
    // The quotes and the newline would end the quoted value and open another network block. The
    // name is therefore written as unquoted hex, where the newline is just 0a.
    ap[2].essid = "Say \"hi\"\nnetwork={";
    ap[2].psk = "";
    text = wpa_supplicant_config_text(g_system_config);
    // The lines shared by both passphrase networks, placed between the name or bssid and the psk.
    const std::string wpa = "key_mgmt=WPA-PSK\nproto=WPA RSN\npairwise=CCMP TKIP\ngroup=CCMP TKIP WEP104 WEP40\n";
    EXPECT_EQ(text, "ctrl_interface=/var/run/wpa_supplicant\n"
                    "network={\nssid=\"HomeNet\\xWork\"\n" + wpa + "psk=\"12345678\"\n}\n"
                    "network={\nbssid=00:11:22:33:44:55\n" + wpa + "psk=\"abcdefgh\"\n}\n"
                    "network={\nssid=53617920226869220a6e6574776f726b3d7b\nkey_mgmt=NONE\n}\n");

    // A passphrase wpa_supplicant would refuse leaves its network out, never open.
    ap[1].psk = std::string(64, 'k');
    // An empty name in the last slot still yields the 88888888 network, which also shows that
    // leaving out the slot before it does not end the list.
    ap[2].essid = "";
    text = wpa_supplicant_config_text(g_system_config);
    EXPECT_EQ(text.find("Latin"), std::string::npos);
    // This slot was identified by its bssid rather than its name, so this is the check that proves
    // its block is gone.
    EXPECT_EQ(text.find("00:11:22:33:44:55"), std::string::npos);
    EXPECT_NE(text.find("ssid=\"88888888\""), std::string::npos);
}

TEST_F(wifi_config_text, access_point_from_template)
{
    // The ssid placeholder appears twice on purpose: only its first occurrence is filled in, and
    // the comment line at the end keeps its own.
    const std::string tmpl = "ssid=%%ssid%%\nwpa_passphrase=%%password%%\nchannel=%%channel%%\n"
                             "hw_mode=%%hw_mode%%\n# %%ssid%%\n";
    auto& sys = g_system_config;
    sys.wifi_hostap_essid = "AP_Encoder";
    sys.wifi_hostap_psk = "47019386";
    sys.wifi_hostap_channel = 6;
    sys.wifi_hostap_hw_mode = "g";
    std::string out, why;
    ASSERT_TRUE(hostapd_config_text(tmpl, sys, out, why)) << why;
    EXPECT_EQ(out, "ssid=AP_Encoder\nwpa_passphrase=47019386\nchannel=6\nhw_mode=g\n# %%ssid%%\n");

    // The tab cannot go into a plain ssid line, so the key changes to ssid2 and the value to hex,
    // with 09 for the tab.
    sys.wifi_hostap_essid = "Cafe\tBar";
    // Only the g may reach the file; the text after the newline would otherwise become a directive
    // of its own.
    sys.wifi_hostap_hw_mode = "g\nctrl_interface=/tmp";
    ASSERT_TRUE(hostapd_config_text(tmpl, sys, out, why)) << why;
    EXPECT_EQ(out, "ssid2=4361666509426172\nwpa_passphrase=47019386\nchannel=6\nhw_mode=g\n# %%ssid%%\n");

    // A plain name again, so that the refusals below come from the passphrase alone.
    sys.wifi_hostap_essid = "AP";
    // Too short, long enough but with a newline, and empty: an empty passphrase is refused too,
    // not turned into an open access point.
    for (const char* bad : {"1234567", "pass\nword1", ""}) {
        sys.wifi_hostap_psk = bad;
        EXPECT_FALSE(hostapd_config_text(tmpl, sys, out, why)) << bad;
    }
    sys.wifi_hostap_psk = "47019386";
    // One byte over the 32 an SSID may have; the good passphrase is restored first so that only
    // the length can fail.
    sys.wifi_hostap_essid = std::string(33, 'a');
    EXPECT_FALSE(hostapd_config_text(tmpl, sys, out, why));
}

class helper_config_text : public network_settings {};

TEST_F(helper_config_text, frp_template_placeholders)
{
    g_system_config.frp_server_addr = "10.0.0.5";
    g_system_config.frp_server_port = 7000;
    g_system_config.frp_remote_port = 7077;
    // A template may lack a placeholder, and a repeated one is replaced only the first time. An
    // empty template succeeds with empty output.
    struct {
        std::string tmpl, out;
    } cases[] = {
        {"a=%%frp_server_addr%%\np=%%frp_server_port%%\nr=%%frp_remote_port%%\n", "a=10.0.0.5\np=7000\nr=7077\n"},
        {"a=%%frp_server_addr%%\nr=%%frp_remote_port%%\n", "a=10.0.0.5\nr=7077\n"},
        {"a=%%frp_server_addr%% b=%%frp_server_addr%%\n", "a=10.0.0.5 b=%%frp_server_addr%%\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(frpc_config_text(c.tmpl, out));
        EXPECT_EQ(out, c.out);
    }
    // A newline in the address would add a second line, here a token setting, to the generated
    // file, so the whole text is refused.
    g_system_config.frp_server_addr = "10.0.0.5\ntoken = stolen";
    std::string out;
    EXPECT_FALSE(frpc_config_text("a=%%frp_server_addr%%", out));
}

TEST_F(helper_config_text, serial_bridge_command_by_mode)
{
    g_system_config.remserial_tcp_port = 5150;
    g_system_config.remserial_baudrate = 9600;
    const std::vector<std::string> server = {"./remserial", "-p", "5150", "-s", "9600 raw", "/dev/ttyAMA1"};
    const std::vector<std::string> client = {"./remserial", "-r", "10.0.0.9", "-p", "5150", "-s", "9600 raw",
                                             "/dev/ttyAMA1"};
    // Mode 1 gives the server command whatever the remote is, and an empty remote gives it in
    // every mode listed. Mode 0 with a valid remote gives the client command. Mode 2 with a
    // remote, or a remote that is not a valid host, gives an empty command.
    struct {
        int mode;
        std::string remote;
        std::vector<std::string> argv;
    } cases[] = {
        {1, "10.0.0.9", server}, {1, "", server}, {0, "", server},       {2, "", server},
        {0, "10.0.0.9", client}, {2, "10.0.0.9", {}}, {0, "-x;reboot", {}},
    };
    for (const auto& c : cases) {
        g_system_config.remserial_server_mode = c.mode;
        g_system_config.remserial_remote_server = c.remote;
        // Needed in every round: remserial_command works from the kept settings, so without this
        // call it would not see the row's mode and remote.
        remserial_keep_settings();
        EXPECT_EQ(remserial_command(), c.argv) << c.mode << " " << c.remote;
    }
}

// remserial runs with the settings of the program's start: a change the settings API
// stores waits for the next start, as its reply says.
TEST_F(helper_config_text, serial_bridge_keeps_the_settings_of_the_start)
{
    g_system_config.remserial_server_mode = 1;
    g_system_config.remserial_tcp_port = 5150;
    g_system_config.remserial_baudrate = 9600;
    g_system_config.remserial_remote_server = "";
    remserial_keep_settings();
    // All four settings change, so any one read live instead of from the kept copy would alter the
    // command expected next.
    g_system_config.remserial_server_mode = 0;
    g_system_config.remserial_remote_server = "10.0.0.9";
    g_system_config.remserial_tcp_port = 6000;
    g_system_config.remserial_baudrate = 115200;
    EXPECT_EQ(remserial_command(),
              (std::vector<std::string>{"./remserial", "-p", "5150", "-s", "9600 raw", "/dev/ttyAMA1"}));
    remserial_keep_settings(); // the next start
    EXPECT_EQ(remserial_command(), (std::vector<std::string>{"./remserial", "-r", "10.0.0.9", "-p", "6000", "-s",
                                                             "115200 raw", "/dev/ttyAMA1"}));
}
