// The SIMCom drivers (types 1 and 2): reply parsers, band masks and dial lines as tables;
// dialogues with scripted modems behind pseudo-terminals (pieces, delays, silence, a
// vanished port) for the band setting, the dial, the status rotation, the dial-mode
// switch and the interface waiter; the spacing of dials and DHCP restarts on a test
// clock. Commands are recorded; each case runs in its own sandbox (lease files in /tmp).
#include "core/settings.h"
#include "network/modem.h"
#include "network/modem_family.h"
#include "network/modem_simcom.h"
#include "network/net_config.h"
#include "tests/network/fake_modem.h"
#include "tests/network/modem_fixture.h"
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

using unit_support::wait_until;

time_t test_now = 1000000;
time_t test_clock() { return test_now; }

class simcom_test : public modem_test {
protected:
    void SetUp() override
    {
        modem_test::SetUp();
        simcom_reset();
        test_now = 1000000;
        set_modem_wall_clock(test_clock);
    }
    void TearDown() override
    {
        set_modem_wall_clock(nullptr);
        modem_test::TearDown();
    }
    // A modem of `type` plugged in, enabled, on `iface`.
    void plug(int type, const char* iface)
    {
        g_system_config.g4_type = type;
        g_system_config.g4_dev_exist = 1;
        g_system_config.g4_enable = 1;
        g_system_config.g4_interface = iface;
    }
    // The interface gets a DHCP address (the lease files the DHCP client writes).
    void lease(const std::string& iface)
    {
        std::ofstream("/tmp/" + iface + "_dhcp_ip") << "10.64.1.2\n";
        std::ofstream("/tmp/" + iface + "_dhcp_mask") << "255.255.255.0\n";
        net_apply();
        ASSERT_FALSE(net_get_g4_ip().empty());
    }
    static size_t count(const std::vector<std::string>& commands, const std::string& command)
    {
        return static_cast<size_t>(std::count(commands.begin(), commands.end(), command));
    }
};

TEST_F(simcom_test, reply_parsers)
{
    auto sim = parse_status_sim7600;
    auto a76 = parse_status_a7600;
    const parsed_case cases[] = {
        {sim, "\r\n+CSQ: 20,99\r\n\r\nOK\r\n", "", 57, 0, 0, "unkown", 8},
        {a76, "+CSQ: 99,99\r\nOK\r\n", "", 136, 0, 0, "unkown", 8},
        {sim, "+CNSMOD: 0,4\r\n\r\nOK\r\n", "WCDMA", 0, 0, 0, "unkown", 7},
        {sim, "+CNSMOD: 0,7\r\nOK", "HSPA", 0, 0, 0, "unkown", 7},
        {sim, "+CNSMOD: 0,8\r\nOK", "LTE", 0, 0, 0, "unkown", 8},
        {sim, "+CNSMOD: 0,9\r\nOK", "TDS-CDMA", 0, 0, 0, "unkown", 8},
        {sim, "+CNSMOD: 0,11\r\nOK", "TDS- HSUPA", 0, 0, 0, "unkown", 8},
        {sim, "+CNSMOD: 0,16\r\nOK", "1XLTE", 0, 0, 0, "unkown", 8},
        {sim, "+CNSMOD: 0,99\r\nOK", "LTE", 0, 0, 0, "unkown", 8},
        {a76, "+CNSMOD: 0,9\r\nOK", "LTE", 0, 0, 0, "unkown", 8},
        {a76, "+CNSMOD: 0,4\r\nOK", "WCDMA", 0, 0, 0, "unkown", 8},
        {a76, "+CNSMOD: 0,0\r\nOK", "no service", 0, 0, 0, "unkown", 8},
        // The operator names no mode on either type; type 2 names operator codes.
        {sim, "+COPS: 0,0,\"CHINA MOBILE\",7\r\nOK", "", 0, 0, 0, "CHINA MOBILE", 8},
        {sim, "+COPS: 0\r\nOK", "", 0, 0, 0, "Unknown", 8},
        {a76, "+COPS: 0,2,\"46000\",7\r\nOK", "", 0, 0, 0, "CHINA MOBILE", 8},
        {a76, "+COPS: 0,2,\"46001\",7\r\nOK", "", 0, 0, 0, "CHN-UNICOM", 8},
        {a76, "+COPS: 0,2,\"46011\",7\r\nOK", "", 0, 0, 0, "CHN-CT", 8},
        {a76, "+COPS: 0,2,\"26201\",7\r\nOK", "", 0, 0, 0, "26201", 8},
        {a76, "+COPS: 0\r\nOK", "", 0, 0, 0, "Unknown", 8},
        {sim, "+CME ERROR: 30\r\n", "", 0, 0, 30, "unkown", 8},
        {a76, "+CME ERROR: 10\r\n", "", 0, 0, 10, "unkown", 8},
        {sim, "+CEREG: 0,1\r\nOK", "", 0, 1, 0, "unkown", 8},
        {sim, "+CGREG: 2,1,\"1A2B\",\"01C2D3E4\",7\r\nOK", "", 0, 1, 0, "unkown", 8},
        {a76, "+CGREG: 0,1\r\nOK", "", 0, 1, 0, "unkown", 8},
        // Only the first key of the parser's list is parsed.
        {sim, "+COPS: 0,0,\"A\",7\r\n+CSQ: 10,99\r\nOK", "", 47, 0, 0, "unkown", 8},
        {a76, "+CNSMOD: 0,4\r\n+COPS: 0,0,\"46000\"\r\nOK", "", 0, 0, 0, "CHINA MOBILE", 8},
        // Garbled, truncated and empty replies change nothing.
        {sim, "+CNSMOD: 0\r\nOK", "", 0, 0, 0, "unkown", 8},
        {sim, "+CEREG:", "", 0, 0, 0, "unkown", 8},
        {a76, "+CME ERROR:", "", 0, 0, 0, "unkown", 8},
        {a76, "+CGREG: 0\r\n", "", 0, 0, 0, "unkown", 8},
        {sim, "\x01\xff+CS Q: garbage", "", 0, 0, 0, "unkown", 8},
        {a76, "", "", 0, 0, 0, "unkown", 8},
    };
    for (const auto& c : cases) {
        g_system_config.g4_net_mode = 8;
        simcom_reset();
        check_parsed(c);
    }

    // Type 2 keeps its mode text: a "+CNSMOD:" without a mode shows the last one.
    parse_status_a7600("+CNSMOD: 0,4\r\nOK");
    g4_status_edit([](g4_status_values& s) { s.mode = "other"; });
    parse_status_a7600("+CNSMOD: 1\r\nOK");
    EXPECT_EQ(g4_status_snapshot().mode, "WCDMA");
}

TEST_F(simcom_test, type1_restarts_the_dhcp_client_at_every_reply_not_online)
{
    plug(1, "wwan0");
    for (int round = 0; round < 2; ++round) {
        recorder.clear();
        g4_status_edit([](g4_status_values& s) { s.online_since = 42; });
        parse_status_sim7600("+CEREG: 0,5\r\nOK");
        auto s = g4_status_snapshot();
        EXPECT_EQ(s.status, 5);
        EXPECT_EQ(s.cme_err, 5);
        EXPECT_EQ(s.online_since, 0);
        EXPECT_TRUE(has_call(recorder, "udhcpc -i wwan0")) << "round " << round;
    }
}

TEST_F(simcom_test, type2_restarts_the_dhcp_client_at_most_once_in_20_seconds)
{
    plug(2, "usb0");
    struct step {
        time_t at; // seconds after the first reply
        const char* reply;
        bool restarted;
    };
    const step steps[] = {
        {0, "+CGREG: 0,2\r\nOK", false},  // the first not-online reply starts the count
        {19, "+CGREG: 0,2\r\nOK", false},
        {20, "+CGREG: 0,3\r\nOK", true},
        {21, "+CGREG: 0,2\r\nOK", false},
        {39, "+CGREG: 0,1\r\nOK", false}, // online: nothing restarted
        {40, "+CGREG: 0,2\r\nOK", true},
        {-3600, "+CGREG: 0,2\r\nOK", true}, // a clock set back an hour holds nothing off
    };
    const time_t start = test_now;
    for (const auto& s : steps) {
        recorder.clear();
        test_now = start + s.at;
        parse_status_a7600(s.reply);
        EXPECT_EQ(has_call(recorder, "udhcpc -i usb0"), s.restarted) << "at " << s.at << " s: " << s.reply;
        if (s.restarted) {
            EXPECT_EQ(g4_status_snapshot().online_since, 0);
            EXPECT_EQ(g4_status_snapshot().cme_err, g4_status_snapshot().status);
        }
    }
}

TEST_F(simcom_test, band_masks_and_commands)
{
    struct mask_case {
        const char* bands;
        const char* mask;
    };
    const mask_case masks[] = {
        {"", "0x000007FF3FDF3FFF"},
        {"1,3,5", "0x000000000000002a"},
        {"40", "0x0000000010000000000"},
        {"66", "0x0000000400000000"},
        {"1,66", "0x0000000400000002"},
        {"127", "0x800000000000000000000000"},
        {"0", "0x0000000000000001"},
        {",1,,3,", "0x000000000000000a"},
        {" 3 ", "0x0000000000000008"},
        // Numbers outside 0..127 and pieces that are not numbers are ignored; a text with
        // no usable band leaves every band on rather than none.
        {"1,128,200", "0x0000000000000002"},
        {"1,-5,abc,3x", "0x0000000000000002"},
        {"128", "0x000007FF3FDF3FFF"},
        {"abc", "0x000007FF3FDF3FFF"},
        {"99999999999999999999", "0x000007FF3FDF3FFF"},
    };
    for (const auto& c : masks)
        EXPECT_EQ(sim7600_lte_band_mask(c.bands), c.mask) << c.bands;

    struct command_case {
        const char* reply;
        const char* bands;
        const char* command; // empty: nothing sent
    };
    const command_case commands[] = {
        {"\r\n+CNBP: 0x0002000000400183,0x000007FF3FDF3FFF,0x000f\r\n\r\nOK\r\n", "1",
         "AT+CNBP=0x0002000000400183,0x0000000000000002\r\n"},
        {"+CNBP: 0x0002000000400183\r\nOK\r\n", "", "AT+CNBP=0x0002000000400183,0x000007FF3FDF3FFF\r\n"},
        {"+CNBP:   0x1 , 0x2\r\nOK", "3", "AT+CNBP=0x1,0x0000000000000008\r\n"},
        {"+CME ERROR: 4\r\nERROR\r\n", "1", ""},
        {"\r\nOK\r\n", "1", ""},
        {"", "1", ""},
        {"+CNBP: 0x1\"\r\nOK", "1", ""},
        {"+CNBP: ;AT+CFUN=0\r\nOK", "1", ""},
        {"+CNBP:\r\nOK", "1", ""},
    };
    for (const auto& c : commands)
        EXPECT_EQ(sim7600_band_command(c.reply, c.bands), c.command) << c.reply;
}

TEST_F(simcom_test, dial_lines_and_dial_modes)
{
    struct dial_case {
        const char *apn, *user, *password;
        int auth;
        const char* line;
    };
    const dial_case dials[] = {
        {"", "", "", 0, "AT$QCRMCALL=1,1\r\n"},
        {"", "", "", 2, "AT$QCRMCALL=1,1\r\n"},
        {"net", "", "", 0, "AT$QCRMCALL=1,1,,,,,\"net\"\r\n"},
        {"net", "u", "p", 2, "AT$QCRMCALL=1,1,,,,,\"net\",\"u\",\"p\",2\r\n"},
        {"net", "u", "", 0, "AT$QCRMCALL=1,1,,,,,\"net\",\"u\"\r\n"},
        {"", "u", "p", 1, "AT$QCRMCALL=1,1,,,,,,\"u\",\"p\",1\r\n"},
    };
    for (const auto& c : dials)
        EXPECT_EQ(sim7600_dial_command(c.apn, c.user, c.password, c.auth), c.line) << c.apn << c.user << c.password;

    struct mode_case {
        const char* reply;
        int mode;
    };
    const mode_case modes[] = {
        {"\r\n+DIALMODE: 1\r\n\r\nOK\r\n", 1}, {"+DIALMODE:0\r\nOK", 0}, {"+DIALMODE: 2", 2},
        {"\r\nERROR\r\n", -1},                 {"+DIALMODE: x\r\nOK", -1}, {"+DIALMODE:\r\nOK", -1},
        {"", -1},                              {"+DIALMODE: 99999999999999\r\n", -1},
    };
    for (const auto& c : modes)
        EXPECT_EQ(a7600_dialmode_from(c.reply), c.mode) << c.reply;
}

// Type 1 from its start: the band set from the modem's own mode mask, no APN command,
// the interface up; dials (the password never printed) at most once in 20 s while the
// interface has no address; then the four-command status rotation, whose registration
// query follows the network class.
TEST_F(simcom_test, type1_dialogue)
{
    fake_modem modem;
    ASSERT_FALSE(modem.port().empty());
    set_modem_port_path("/dev/ttyUSB2", modem.port());
    plug(1, "wwan0");
    g_system_config.g4_band = "1,3";
    g_system_config.g4_apn = "net";
    g_system_config.g4_username = "user";
    g_system_config.g4_password = "net"; // the same text as the APN: still masked
    g_system_config.g4_auth_type = 1;
    modem.on("AT+CNBP?", {{"\r\n+CNBP: 0x00020000", "00400183,0x000007FF3FDF3FFF,0x000f\r\n", "\r\nOK\r\n"}, 30});
    modem.on("AT+CNBP=0x0002000000400183,0x000000000000000a", {{"\r\nOK\r\n"}, 0});
    g4_start();
    auto commands = modem.commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1], "AT+CNBP=0x0002000000400183,0x000000000000000a");
    EXPECT_TRUE(has_call(recorder, "ifconfig wwan0 up"));
    EXPECT_TRUE(has_call(recorder, "udhcpc -i wwan0"));

    const std::string dial = "AT$QCRMCALL=1,1,,,,,\"net\",\"user\",\"net\",1";
    modem.on(dial, {{"\r\n", "ERROR\r\n"}, 20});
    testing::internal::CaptureStdout();
    EXPECT_EQ(g4_connect(), 0);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("AT$QCRMCALL=1,1,,,,,\"net\",\"user\",\"****\",1\r\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("\"user\",\"net\""), std::string::npos) << printed;
    test_now += 19;
    g4_connect();
    EXPECT_EQ(count(modem.commands(), dial), 1u) << "no second dial within 20 s";
    test_now += 1;
    modem.on(dial, {{"\r\nOK\r\n"}, 0});
    g4_connect();
    EXPECT_EQ(count(modem.commands(), dial), 2u) << "a rejected dial is tried again after 20 s";

    // With an address: status queries, one a second, in rotation.
    lease("wwan0");
    modem.on("AT+CEREG?", {{"\r\n+CEREG: 0,", "1\r\n", "\r\nOK\r\n"}, 10});
    modem.on("AT+CSQ", {{"\r\n+CSQ: 21,99\r\n\r\nOK\r\n"}, 0});
    modem.on("AT+COPS?", {{"\r\n+COPS: 0,0,\"CHINA MOBILE\",7\r\n\r\nOK\r\n"}, 0});
    modem.on("AT+CNSMOD?", {{"\r\n+CNSMOD: 0,4\r\n", "\r\nOK\r\n"}, 10});
    modem.on("AT+CGREG?", {{"\r\n+CGREG: 0,5\r\n\r\nOK\r\n"}, 0});
    size_t before = modem.commands().size();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(g4_connect(), 0);
    commands = modem.commands();
    ASSERT_EQ(commands.size(), before + 5);
    const std::vector<std::string> rotation = {"AT+CEREG?", "AT+CSQ", "AT+COPS?", "AT+CNSMOD?", "AT+CGREG?"};
    EXPECT_EQ(std::vector<std::string>(commands.begin() + static_cast<long>(before), commands.end()), rotation)
        << "after a 3G mode the registration is asked with AT+CGREG?";
    auto s = g4_status_snapshot();
    EXPECT_EQ(s.strength, 58);
    EXPECT_EQ(s.provider, "CHINA MOBILE");
    EXPECT_EQ(s.mode, "WCDMA");
    EXPECT_EQ(s.status, 5);
    EXPECT_EQ(s.online_since, 0);
    EXPECT_EQ(count(modem.commands(), dial), 2u) << "no dial while the interface has an address";
}

// A silent modem and a vanished port: every exchange ends, nothing is sent on a guess,
// and the next step tries again.
TEST_F(simcom_test, type1_silent_modem_and_vanished_port)
{
    fake_modem modem;
    set_modem_port_path("/dev/ttyUSB2", modem.port());
    plug(1, "wwan0");
    g_system_config.g4_apn = "net";
    set_band_sim7600();
    EXPECT_EQ(modem.commands(), std::vector<std::string>{"AT+CNBP?"}) << "no band command without the modem's mask";

    EXPECT_EQ(connect_sim7600(), 0) << "a dial that gets no answer ends";
    test_now += 20;
    set_modem_port_path("/dev/ttyUSB2", "/nonexistent/ttyUSB2");
    testing::internal::CaptureStdout();
    EXPECT_EQ(connect_sim7600(), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("open /nonexistent/ttyUSB2 failed"), std::string::npos);
    set_modem_port_path("/dev/ttyUSB2", modem.port());
    modem.on("AT$QCRMCALL=1,1,,,,,\"net\"", {{"\r\nOK\r\n"}, 0});
    EXPECT_EQ(connect_sim7600(), 0);
    EXPECT_EQ(count(modem.commands(), "AT$QCRMCALL=1,1,,,,,\"net\""), 2u)
        << "a dial that could not open the port is tried again at the next step";

    // Credentials that would break the command line are never sent.
    test_now += 20;
    g_system_config.g4_password = "p\"\r\nAT+CFUN=0";
    g_system_config.g4_username = "u";
    size_t before = modem.commands().size();
    EXPECT_EQ(connect_sim7600(), 0);
    EXPECT_EQ(modem.commands().size(), before);
}

// Type 2: the APN on /dev/ttyUSB1; while the modem reports dial mode 1 each step switches
// it to dial mode 0 through /dev/ttyUSB2 and drops the DHCP results, and the first such
// step starts the interface waiter, which brings the interface up once it and the port
// are there; after that the steps are status queries.
TEST_F(simcom_test, type2_dialogue)
{
    fake_modem at_port, switch_port;
    set_modem_port_path("/dev/ttyUSB1", at_port.port());
    set_modem_port_path("/dev/ttyUSB2", switch_port.port());
    plug(2, "usb0");
    g_system_config.g4_apn = "cmnet";
    g_system_config.g4_username = "user";
    g_system_config.g4_password = "pw";
    g_system_config.g4_auth_type = 2;
    at_port.on("AT+CGDCONT=1,\"IP\",\"cmnet\"", {{"OK\r\n"}, 0});
    at_port.on("AT+CGAUTH=1,\"IP\",\"2\",\"pw\",\"user\"", {{"OK\r\n"}, 0});
    g4_start();
    EXPECT_EQ(at_port.commands(),
              (std::vector<std::string>{"AT+CGDCONT=1,\"IP\",\"cmnet\"", "AT+CGAUTH=1,\"IP\",\"2\",\"pw\",\"user\""}));
    EXPECT_TRUE(switch_port.commands().empty()) << "type 2 sets no band";

    ifconfig_listing = "usb0      Link encap:Ethernet  HWaddr 02:50:F4:00:00:00\n";
    set_a7600_waiter_timing(20, 50);
    at_port.on("AT+DIALMODE?", {{"\r\n+DIALMODE: ", "1\r\n", "\r\nOK\r\n"}, 10});
    recorder.clear();
    EXPECT_EQ(g4_get_dialmode(), 1);
    EXPECT_EQ(g4_connect(), 0);
    EXPECT_EQ(a7600_waiter_starts(), 1);
    EXPECT_TRUE(has_call(recorder, "rm -f /tmp/usb0_dhcp*"));
    EXPECT_TRUE(wait_until([&] { return has_call(recorder, "ifconfig usb0 up"); }, 30000))
        << "the waiter brings the interface up";
    EXPECT_TRUE(wait_until([&] { return has_call(recorder, "udhcpc -i usb0"); }, 30000));
    EXPECT_EQ(g4_connect(), 0);
    EXPECT_EQ(a7600_waiter_starts(), 1) << "a later step in dial mode 1 starts no second waiter";
    const std::vector<std::string> switch_lines = {"AT+DIALMODE=0", "AT$MYCONFIG=\"usbnetmode\",1"};
    EXPECT_TRUE(wait_until([&] { return switch_port.commands().size() == 4; }, 30000));
    auto written = switch_port.commands();
    EXPECT_EQ(std::vector<std::string>(written.begin(), written.begin() + 2), switch_lines);
    EXPECT_EQ(std::vector<std::string>(written.begin() + 2, written.end()), switch_lines);

    // Dial mode 0, or no answer to the dial-mode query: status queries on /dev/ttyUSB1.
    at_port.on("AT+DIALMODE?", {{"\r\n+DIALMODE: 0\r\n\r\nOK\r\n"}, 0});
    at_port.on("AT+CGREG?", {{"\r\n+CGREG: 0,1\r\n\r\nOK\r\n"}, 0});
    at_port.on("AT+COPS?", {{"\r\n+COPS: 0,2,\"46001\",7\r\n", "\r\nOK\r\n"}, 10});
    at_port.on("AT+CNSMOD?", {{"\r\n+CNSMOD: 0,8\r\n\r\nOK\r\n"}, 0});
    size_t before = at_port.commands().size();
    g4_connect();
    g4_connect();
    at_port.on("AT+DIALMODE?", {{"\r\n+DIAL"}, 0}); // cut short: no dial mode
    g4_connect();
    g4_connect();
    auto asked = at_port.commands();
    ASSERT_EQ(asked.size(), before + 8);
    EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<long>(before), asked.end()),
              (std::vector<std::string>{"AT+DIALMODE?", "AT+CGREG?", "AT+DIALMODE?", "AT+CSQ", "AT+DIALMODE?",
                                        "AT+COPS?", "AT+DIALMODE?", "AT+CNSMOD?"}));
    auto s = g4_status_snapshot();
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.provider, "CHN-UNICOM");
    EXPECT_EQ(s.mode, "LTE");
    EXPECT_EQ(switch_port.commands().size(), 4u);
}

} // namespace
