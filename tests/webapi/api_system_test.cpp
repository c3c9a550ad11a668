// /set_sys: stored values by the rules, the web password change, the 4G and Wi-Fi
// sections with the Wi-Fi restart, and that no pipeline move is made.
#include "tests/webapi/webapi_fixture.h"

#include "core/settings.h"
#include "web/api_system.h"

namespace {

// Both device flags are on for each test here, because the setter skips the 4G or Wi-Fi parameters
// when the matching flag is 0. Two tests clear a flag themselves to check that.
class set_sys : public webapi_fixture {
protected:
    void SetUp() override
    {
        // The base set-up runs first, so nothing it does to g_system_config can undo the two flags
        // set after it.
        webapi_fixture::SetUp();
        g_system_config.wifi_dev_exist = 1;
        g_system_config.g4_dev_exist = 1;
    }
};

// One request and the one saved entry to look at afterwards. The key is the saved name with its
// colon and can differ from the parameter: rtsp_g711 is saved under g0_rtsp_g711:. Put the
// parameter under test last in params, since the failure message prints the last pair.
struct stored_case {
    api_params params;
    const char* key;
    const char* value; // "<default>": unchanged
};

TEST_F(set_sys, stores_by_the_rules)
{
    // Bad input ends in one of two ways. Some numbers are replaced: a udp_ttl of 300 becomes 128,
    // not the accepted maximum of 255. Other values are refused and the old one stays, as with
    // http_port 65501 or the non-contiguous netmask 255.0.255.0. A wifi_index of 5, or none at
    // all, addresses record 0.
    const std::vector<stored_case> cases = {
        {{{"udp_ttl", "0"}}, "udp_ttl:", "1"},
        {{{"udp_ttl", "300"}}, "udp_ttl:", "128"},
        {{{"udp_ttl", "255"}}, "udp_ttl:", "255"},
        {{{"udp_sock_buf_size", "0"}}, "udp_sock_buf_size:", "1048576"},
        {{{"udp_sock_buf_size", "50000000"}}, "udp_sock_buf_size:", "20971520"},
        {{{"rtsp_udp_sock_buf_size", "0"}}, "rtsp_udp_sock_buf_size:", "1048576"},
        {{{"http_port", "65501"}}, "http_port:", "<default>"},
        {{{"http_port", "8080"}}, "http_port:", "8080"},
        {{{"rtsp_port", "0"}}, "rtsp_port:", "0"},
        {{{"rtsp_port", "65501"}}, "rtsp_port:", "<default>"},
        {{{"ip", "192.168.1.300"}}, "ip:", "<default>"},
        {{{"ip", "10.0.0.5"}}, "ip:", "10.0.0.5"},
        {{{"netmask", "255.255.0.0"}}, "netmask:", "255.255.0.0"},
        {{{"netmask", "255.0.255.0"}}, "netmask:", "<default>"},
        {{{"dns1", "8.8.4.4"}}, "dns1:", "8.8.4.4"},
        {{{"mac", "00-11-22-33-44-55"}}, "mac:", "00:11:22:33:44:55"},
        {{{"mac", "00:11:22:33:44:5A"}}, "mac:", "00:11:22:33:44:5A"},
        {{{"mac", "0011.2233.4455"}}, "mac:", "<default>"},
        {{{"language", "chinese"}}, "language:", "chinese"},
        {{{"language", "french"}}, "language:", "<default>"},
        {{{"hostname", "encoder-7"}}, "hostname:", "encoder-7"},
        {{{"hostname", std::string(128, 'h')}}, "hostname:", "<default>"},
        {{{"rtsp_g711", "4"}}, "g0_rtsp_g711:", "1"},
        {{{"dhcp_enable", "9"}}, "dhcp_enable:", "1"},
        {{{"g4_apn", "0"}}, "g4_apn:", ""},
        {{{"g4_apn", "internet.t"}}, "g4_apn:", "internet.t"},
        {{{"g4_simcard_id", "2"}}, "g4_simcard_id:", "<default>"},
        {{{"wifi_hostap_psk", "1234567"}}, "wifi_hostap_psk:", "<default>"},
        {{{"wifi_hostap_psk", "12345678"}}, "wifi_hostap_psk:", "12345678"},
        {{{"wifi_hostap_channel", "0"}}, "wifi_hostap_channel:", "<default>"},
        {{{"wifi_hostap_channel", "162"}}, "wifi_hostap_channel:", "<default>"},
        // Outside hw_mode "a" a channel above 14 is taken as 12 at once.
        {{{"wifi_hostap_channel", "161"}}, "wifi_hostap_channel:", "12"},
        {{{"wifi_hostap_hw_mode", "a"}, {"wifi_hostap_channel", "161"}}, "wifi_hostap_channel:", "161"},
        {{{"wifi_index", "5"}, {"wifi_essid", "home"}}, "ap0_essid:", "home"},
        {{{"wifi_essid", "home"}}, "ap0_essid:", "home"},
        {{{"wifi_index", "1"}, {"wifi_essid", "office"}, {"wifi_psk", "officekey"}}, "ap1_psk:", "officekey"},
        {{{"wifi_bssid", "aa-bb-cc-dd-ee-ff"}}, "ap0_bssid:", "aa:bb:cc:dd:ee:ff"},
    };
    for (const stored_case& c : cases) {
        // GoogleTest sets the fixture up once per test, not per row, so each row rebuilds it by
        // hand. Without this the hw_mode "a" row would leave its mode to later rows. TearDown
        // comes first because a set-up is already active, and the last SetUp is paired with
        // GoogleTest's own TearDown.
        TearDown();
        SetUp();
        const std::string before = saved_value(c.key);
        // A refused or replaced value still gets the reply "succeed".
        EXPECT_EQ(call(api_set_sys, c.params), api_reply("text/html", "succeed")) << c.key;
        // The value is wrapped in std::string because == on two const char* would compare
        // addresses, not text.
        EXPECT_EQ(saved_value(c.key), std::string(c.value) == "<default>" ? before : c.value)
            << c.key << " from " << c.params.back().first << "=" << c.params.back().second;
        EXPECT_EQ(pipeline_action(), "none");
    }
}

TEST_F(set_sys, password_change_needs_the_old_one_and_refuses_empty)
{
    g_system_config.html_password = "tulip";
    EXPECT_EQ(call(api_set_sys, {{"old_password", "wrong"}, {"html_password", "new1"}, {"hostname", "unit9"}}).second,
              "failed");
    EXPECT_EQ(g_system_config.html_password, "tulip");
    EXPECT_EQ(g_system_config.hostname, "unit9"); // the rest of the request still applies
    // A new password without the old one is not taken, and the reply says so.
    EXPECT_EQ(call(api_set_sys, {{"html_password", "new1"}}).second, "failed");
    EXPECT_EQ(g_system_config.html_password, "tulip");
    // The right old password does not help here: an empty new one is refused by itself.
    EXPECT_EQ(call(api_set_sys, {{"old_password", "tulip"}, {"html_password", ""}}).second, "failed");
    EXPECT_EQ(g_system_config.html_password, "tulip");
    EXPECT_EQ(call(api_set_sys, {{"old_password", "tulip"}, {"html_password", "new1"}}).second, "succeed");
    EXPECT_EQ(g_system_config.html_password, "new1");
    EXPECT_EQ(saved_value("html_password:"), "new1");
}

TEST_F(set_sys, modem_user_and_password_go_together)
{
    g_system_config.g4_username = "user";
    g_system_config.g4_password = "secret";
    // The mask stands for "unchanged", while the empty string further down really clears the
    // password.
    call(api_set_sys, {{"g4_password", settings_secret_mask}});
    EXPECT_EQ(g_system_config.g4_password, "secret");
    call(api_set_sys, {{"g4_password", "other"}});
    EXPECT_EQ(g_system_config.g4_password, "other");
    call(api_set_sys, {{"g4_password", ""}});
    EXPECT_EQ(g_system_config.g4_password, "");
    // A password is put back first, so that the empty one checked below can only come from the
    // next request.
    call(api_set_sys, {{"g4_password", "other"}});
    // A user name of "0" clears the name and the password with it, even though the same request
    // brings a new password.
    call(api_set_sys, {{"g4_username", "0"}, {"g4_password", "again"}});
    EXPECT_EQ(g_system_config.g4_username, "");
    EXPECT_EQ(g_system_config.g4_password, "");
    // The name is already empty at this point, so "later" would show up if the request were
    // applied without a modem.
    g_system_config.g4_dev_exist = 0;
    call(api_set_sys, {{"g4_username", "later"}});
    EXPECT_EQ(g_system_config.g4_username, "");
}

TEST_F(set_sys, wifi_restarts_only_for_what_matters)
{
    struct wifi_case {
        api_params params;
        bool restart;
    };
    // Changes to record 0 restart Wi-Fi, but changes to records 1 and 2 do not. The key "short" is
    // below eight characters and is refused, so nothing changes and nothing restarts.
    const std::vector<wifi_case> cases = {
        {{{"wifi_essid", "home"}}, true},
        {{{"wifi_essid", "home"}, {"wifi_psk", "homekey1"}}, true},
        {{{"wifi_index", "1"}, {"wifi_essid", "office"}}, false},
        {{{"wifi_hostap_channel", "6"}}, true},
        {{{"wifi_hostap_psk", "short"}}, false},
        {{{"ip", "10.0.0.8"}}, false},
        {{{"wifi_enable", "1"}}, false}, // already on
        {{{"wifi_enable", "0"}}, true},
        {{{"wifi_ip", "10.9.9.9"}}, true},
        {{{"wifi_index", "2"}, {"wifi_ip", "10.9.9.9"}}, false},
    };
    for (const wifi_case& c : cases) {
        TearDown();
        SetUp();
        // Known starting values decide what counts as a change: with Wi-Fi on, "1" changes nothing
        // and "0" does, and channel 6 differs from 1.
        g_system_config.wifi_enable = 1;
        g_system_config.wifi_hostap_channel = 1;
        call(api_set_sys, c.params);
        EXPECT_EQ(called("wifi"), c.restart) << c.params.back().first << "=" << c.params.back().second;
    }
    // This part continues from the last row's state without a new set-up, and that row expects no
    // restart. Keep such a row last, or rebuild the fixture here.
    g_system_config.wifi_dev_exist = 0;
    call(api_set_sys, {{"wifi_essid", "elsewhere"}});
    EXPECT_FALSE(called("wifi"));
    EXPECT_NE(g_system_config.ap[0].essid, "elsewhere");
}

TEST_F(set_sys, station_keys_and_records)
{
    // A reference, so the checks below see what the setter writes into record 0.
    wifi_ap_config& ap0 = g_system_config.ap[0];
    ap0.essid = "home";
    ap0.psk = "homekey1";
    // The page sends the mask back: the same network keeps its key.
    call(api_set_sys, {{"wifi_essid", "home"}, {"wifi_psk", settings_secret_mask}});
    EXPECT_EQ(ap0.psk, "homekey1");
    call(api_set_sys, {{"wifi_essid", "home"}});
    EXPECT_EQ(ap0.psk, "homekey1");
    // An empty key makes the known network an open one.
    call(api_set_sys, {{"wifi_essid", "home"}, {"wifi_psk", ""}});
    EXPECT_EQ(ap0.psk, "");
    // The key is restored so that the new network name, not the step before, is what empties it.
    ap0.psk = "homekey1";
    // A new network without a key is an open one.
    call(api_set_sys, {{"wifi_essid", "cafe"}});
    EXPECT_EQ(ap0.essid, "cafe");
    EXPECT_EQ(ap0.psk, "");
    // Records 1 and 2 without a name are deleted; record 0 is not.
    g_system_config.ap[2].essid = "old";
    g_system_config.ap[2].psk = "oldkey12";
    call(api_set_sys, {{"wifi_index", "2"}});
    EXPECT_EQ(g_system_config.ap[2].essid, "");
    EXPECT_EQ(g_system_config.ap[2].psk, "");
    call(api_set_sys, {{"wifi_index", "0"}});
    EXPECT_EQ(ap0.essid, "cafe");
}

} // namespace
