// The modem manager and drivers: reply parsers (tables of replies -> parsed state), AT
// exchanges with a scripted modem behind a pseudo-terminal (delays, partial replies,
// silence, endless replies, a vanished port), detection and hot-plug through a recorded
// lsusb, the dial line and the traffic counters. No command runs: a recorder answers.
#include "core/settings.h"
#include "network/modem.h"
#include "network/modem_drivers.h"
#include "tests/network/fake_modem.h"
#include "tests/network/modem_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST_F(modem_test, reply_parsers)
{
    const parsed_case cases[] = {
        {parse_status_fm150ae, "\r\n+CSQ: 20,99\r\n\r\nOK\r\n", "", 57, 0, 0, "unkown"},
        {parse_status_kelv307, "+CSQ: 99,99\r\nOK", "", 136, 0, 0, "unkown"},
        {parse_status_fm150ae, "+COPS: 0,0,\"CHINA MOBILE\",7\r\nOK", "LTE", 0, 0, 0, "CHINA MOBILE"},
        {parse_status_fm150ae, "+COPS: 0,0,\"X\",11\r\nOK", "NR5G-SA", 0, 0, 0, "X"},
        {parse_status_kelv307, "+COPS: 0,0,\"X\",2\r\nOK", "Unknown", 0, 0, 0, "X"},
        {parse_status_me909s, "+COPS: 0\r\nOK", "Unknown", 0, 0, 0, "Unknown"},
        // Only the first key of the parser's list is parsed.
        {parse_status_fm150ae, "+COPS: 0,0,\"A\",7\r\n+CSQ: 10,99\r\nOK", "", 47, 0, 0, "unkown"},
        {parse_status_me909s, "^HCSQ: \"LTE\",49,43,151,32\r\nOK", " \"LTE\"", 49, 0, 0, "unkown"},
        {parse_status_me909s, "^NDISSTATQRY: 1,,,\"IPV4\"\r\nOK", "", 0, 1, 0, "unkown"},
        {parse_status_me909s, "+CME ERROR: 30\r\n", "", 0, 0, 30, "unkown"},
        {parse_status_kelv307, "+ynwinfo: LTE,rsrp:-80,rsrq:-9\r\nOK", "", 39, 0, 0, "unkown"},
        {parse_status_kelv307, "+CEREG: 0,1\r\nOK", "", 0, 1, 0, "unkown"},
        {parse_status_kelv307, "+CME ERROR: 10\r\n", "", 0, 0, 10, "unkown"},
        // Garbled and truncated replies change nothing.
        {parse_status_fm150ae, "+CGREG:\r\n", "", 0, 0, 0, "unkown"},
        {parse_status_fm150ae, "\x01\xff garbage", "", 0, 0, 0, "unkown"},
        {parse_status_me909s, "^HCSQ:", "", 0, 0, 0, "unkown"},
    };
    for (const auto& c : cases)
        check_parsed(c);
}

TEST_F(modem_test, registration_not_online_restarts_the_dhcp_client)
{
    g_system_config.g4_interface = "wwan0";
    g4_status_edit([](g4_status_values& s) { s.online_since = 42; });
    parse_status_fm150ae("+CGREG: 0,5\r\nOK");
    auto s = g4_status_snapshot();
    EXPECT_EQ(s.status, 5);
    EXPECT_EQ(s.cme_err, 5);
    EXPECT_EQ(s.online_since, 0);
    EXPECT_TRUE(has_call(recorder, "udhcpc")) << "a DHCP client is started on the modem interface";

    recorder.clear();
    g4_status_edit([](g4_status_values& s) { s.online_since = 7; });
    parse_status_fm150ae("+CGREG: 0,1\r\nOK");
    EXPECT_EQ(g4_status_snapshot().online_since, 7) << "an online modem keeps its first online time";
    EXPECT_FALSE(has_call(recorder, "udhcpc"));
    EXPECT_TRUE(g4_is_online());
}

TEST_F(modem_test, status_copy)
{
    std::string mode = "before";
    int strength = -1, status = -1, online = -1, cme = -1;
    g4_get_status(mode, strength, status, online, cme);
    EXPECT_EQ(mode, "before") << "no driver has set a mode yet";
    EXPECT_EQ(online, 0);
    g4_status_edit([](g4_status_values& s) {
        s.mode = "LTE";
        s.strength = 57;
    });
    g4_get_status(mode, strength, status, online, cme);
    EXPECT_EQ(mode, "LTE");
    EXPECT_EQ(strength, 57);
}

TEST_F(modem_test, at_exchange_is_bounded_and_reads_partial_replies)
{
    fake_modem modem;
    ASSERT_FALSE(modem.port().empty());
    set_modem_port_path("/dev/ttyUSB1", modem.port());
    modem.on("AT+CSQ", {{"\r\n+CS", "Q: 20", ",99\r\n", "\r\nOK\r\n"}, 20});
    modem.on("AT+ENDLESS", {std::vector<std::string>(300, "0123456789ABCDEF"), 0});

    std::string reply;
    ASSERT_TRUE(at_exchange("/dev/ttyUSB1", "AT+CSQ\r\n", at_stop::ok, 10000, reply));
    EXPECT_NE(reply.find("+CSQ: 20,99"), std::string::npos) << reply;
    EXPECT_NE(reply.find("OK"), std::string::npos);

    // A silent modem: the exchange ends when its budget is spent, with what came.
    reply.clear();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(at_exchange("/dev/ttyUSB1", "AT+SILENT\r\n", at_stop::ok, 300, reply));
    EXPECT_TRUE(reply.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

    // An endless reply stops at the size limit.
    reply.clear();
    ASSERT_TRUE(at_exchange("/dev/ttyUSB1", "AT+ENDLESS\r\n", at_stop::ok, 20000, reply));
    EXPECT_LE(reply.size(), 4096u);
    EXPECT_FALSE(reply.empty());

    // A vanished port: the open fails and nothing else happens.
    set_modem_port_path("/dev/ttyUSB1", "/nonexistent/ttyUSB1");
    reply.clear();
    EXPECT_FALSE(at_exchange("/dev/ttyUSB1", "AT\r\n", at_stop::ok, 100, reply));
}

// The web thread and the timer thread may talk to one port at once: each exchange gets
// its own reply whole, never the other's nor a mix.
TEST_F(modem_test, exchanges_on_one_port_take_turns)
{
    fake_modem modem;
    set_modem_port_path("/dev/ttyUSB1", modem.port());
    modem.on("AT+A", {{"\r\n+A: ", "1\r\n", "\r\nOK\r\n"}, 15});
    modem.on("AT+B", {{"\r\n+B: ", "2\r\n", "\r\nOK\r\n"}, 15});
    std::atomic<int> wrong{0};
    auto talk = [&](const std::string& command, const std::string& expected) {
        for (int i = 0; i < 6; ++i) {
            std::string reply;
            if (!at_exchange("/dev/ttyUSB1", command + "\r\n", at_stop::ok, 20000, reply) || reply != expected)
                ++wrong;
        }
    };
    std::thread other([&] { talk("AT+A", "\r\n+A: 1\r\n\r\nOK"); });
    talk("AT+B", "\r\n+B: 2\r\n\r\nOK");
    other.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(modem.commands().size(), 12u);
}

TEST_F(modem_test, imei_is_the_first_long_run_of_digits)
{
    fake_modem modem;
    set_modem_port_path("/dev/ttyUSB1", modem.port());
    modem.on("AT+GSN", {{"AT+GSN\r\r\n12345 ", "867", "530041234567\r\n\r\nOK\r\n"}, 10});
    EXPECT_EQ(get_module_imei_fm150ae(), "867530041234567");
    modem.on("ATI", {{"Manufacturer: Fibocom\r\nModel: FM150-AE\r\nRevision: 1\r\n\r\nOK\r\n"}, 0});
    EXPECT_EQ(get_module_name_fm150ae(), "FM150-AE");
}

TEST_F(modem_test, detection_hot_plug_and_disabled_modem)
{
    // No modem: one lsusb probe a second, nothing found, the fallbacks.
    lsusb = "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n";
    EXPECT_EQ(g4_detect(), -1);
    EXPECT_EQ(g_system_config.g4_type, -1);
    EXPECT_EQ(g_system_config.g4_interface, "usb0");
    EXPECT_FALSE(g4_exists());
    EXPECT_EQ(g4_get_module_name(), "unknown");
    EXPECT_EQ(g4_get_imei(), "unkown");
    EXPECT_EQ(g4_poll(), -1);

    // Plugged in later, with the setting off: found, enabled and started at once.
    fake_modem modem;
    set_modem_port_path("/dev/ttyUSB1", modem.port());
    modem.on("ATI", {{"Model: FM150-AE\r\n", "OK\r\n"}, 10});
    modem.on("AT+GSN", {{"867530041234567\r\nOK\r\n"}, 0});
    g_system_config.g4_enable = 0;
    g_system_config.g4_apn = "internet";
    recorder.clear();
    lsusb += "Bus 002 Device 003: ID 2cb7:0104 Fibocom FM150-AE\n";
    g4_poll();
    EXPECT_EQ(g_system_config.g4_dev_exist, 1u);
    EXPECT_EQ(g_system_config.g4_enable, 1u);
    EXPECT_EQ(g_system_config.g4_type, 11);
    EXPECT_EQ(g_system_config.g4_interface, "wwan0");
    EXPECT_EQ(g4_get_module_name(), "FM150-AE");
    EXPECT_EQ(g4_imei(), "867530041234567");
    EXPECT_TRUE(has_call(recorder, "ifconfig wwan0 up"));
    EXPECT_TRUE(has_call(recorder, "udhcpc"));
    auto commands = modem.commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "AT+CGDCONT=1,\"IP\",\"internet\""), commands.end());

    // Present but disabled: the step does nothing, not even a probe.
    g_system_config.g4_enable = 0;
    recorder.clear();
    size_t before = modem.commands().size();
    g4_poll();
    EXPECT_TRUE(recorder.texts().empty());
    EXPECT_EQ(modem.commands().size(), before);

    // Enabled: the first step switches the SIM slot and, with no address, starts the dialer.
    g_system_config.g4_enable = 1;
    g4_poll();
    commands = modem.commands();
    EXPECT_EQ(commands.back(), "AT+GTDUALSIM=0");
    EXPECT_TRUE(has_call(recorder, "killall fibocom-dial"));
    EXPECT_TRUE(has_call(recorder, "/tmp/fibocom-dial &"));
}

// While no modem is present the timer asks the bus once per probe period, not every
// second; a modem plugged in is found at the next probe and from then on stepped every
// second without asking the bus again.
TEST_F(modem_test, the_timer_asks_the_bus_once_per_probe_period)
{
    lsusb = "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n";
    const auto lsusb_calls = [&] {
        auto texts = recorder.texts();
        return std::count(texts.begin(), texts.end(), "lsusb");
    };
    recorder.clear();
    const uint32_t steps = 6 * modem_probe_period;
    for (uint32_t s = 1; s <= steps; s++)
        g4_timer_step(s);
    EXPECT_EQ(lsusb_calls(), 6);
    EXPECT_EQ(g_system_config.g4_dev_exist, 0u);

    for (const char* p : {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"})
        set_modem_port_path(p, "/nonexistent/port");
    g_system_config.g4_enable = 0;
    lsusb += "Bus 002 Device 003: ID 2cb7:0104 Fibocom FM150-AE\n";
    recorder.clear();
    uint32_t s = steps;
    while (!g_system_config.g4_dev_exist && s < 2 * steps)
        g4_timer_step(++s);
    EXPECT_EQ(g_system_config.g4_dev_exist, 1u);
    EXPECT_EQ(s, steps + modem_probe_period) << "found at the next probe";
    recorder.clear();
    for (uint32_t n = 0; n < modem_probe_period; n++)
        g4_timer_step(++s);
    EXPECT_EQ(lsusb_calls(), 0) << "a present modem is not looked for";
}

TEST_F(modem_test, the_defaults_name_the_modem_type_or_minus_one)
{
    device_probes probes = unit_device_probes();
    probes.modem_exists = g4_exists;
    lsusb = "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n";
    default_config(probes);
    EXPECT_EQ(g_system_config.g4_type, -1) << "no modem";
    EXPECT_EQ(g_system_config.g4_dev_exist, 0u);
    EXPECT_EQ(g_system_config.g4_enable, 0u);
    EXPECT_EQ(g_system_config.g4_interface, "usb0");

    // A SIM7600 whose port is gone: found by its USB id, no model or IMEI known.
    set_modem_port_path("/dev/ttyUSB2", "/nonexistent/ttyUSB2");
    lsusb += "Bus 002 Device 002: ID 1e0e:9001 SIMCOM SIM7600\n";
    default_config(probes);
    EXPECT_EQ(g_system_config.g4_type, 1);
    EXPECT_EQ(g_system_config.g4_dev_exist, 1u);
    EXPECT_EQ(g_system_config.g4_enable, 1u);
    EXPECT_EQ(g_system_config.g4_interface, "wwan0");
    EXPECT_EQ(g4_get_module_name(), "unknown");
}

TEST_F(modem_test, apn_texts_with_quotes_or_line_breaks_are_refused)
{
    fake_modem modem;
    set_modem_port_path("/dev/ttyUSB1", modem.port());
    modem.on("AT+CGDCONT=1,\"IP\",\"net\"", {{"OK\r\n"}, 0});
    set_apn_fm150ae("in\"ternet", "", "", 0);
    set_apn_fm150ae("net\r\nAT+CFUN=0", "", "", 0);
    set_apn_kelv307("net", "user", "pa\"ss", 1);
    EXPECT_TRUE(modem.commands().empty());

    set_apn_kelv307("net", "user", "secret", 1);
    auto commands = modem.commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1], "AT+CGAUTH=1,\"IP\",\"1\",\"secret\",\"user\"");
}

TEST(modem_text, dial_line_and_traffic_counters)
{
    EXPECT_EQ(me909s_dial_command("net", "u", "p", 2), "AT^NDISDUP=1,1,\"net\",\"u\",\"p\",2\r\n");
    EXPECT_EQ(me909s_dial_command("net", "", "", 2), "AT^NDISDUP=1,1\r\n");

    const std::string dev = "Inter-|   Receive\n face |bytes    packets\n"
                            "  usb0:    5000      10    0    0    0     0          0         0     3000      9    0 0 0 0 0 0\n"
                            " wwan0: 6000000000 1 0 0 0 0 0 0 7000000000 2 0 0 0 0 0 0\n";
    uint64_t rx = 0, tx = 0;
    ASSERT_TRUE(iface_traffic_from(dev, "usb0", rx, tx));
    EXPECT_EQ(rx / 1024, 4u);
    EXPECT_EQ(tx, 3000u);
    ASSERT_TRUE(iface_traffic_from(dev, "wwan0", rx, tx));
    EXPECT_EQ(rx, 6000000000u) << "counters past 4 GB stay whole";
    EXPECT_EQ(tx, 7000000000u);
    EXPECT_FALSE(iface_traffic_from(dev, "eth0", rx, tx));
}


TEST_F(modem_test, one_detection_pass_runs_lsusb_once_whatever_it_finds)
{
    struct detection_case {
        const char* listed; // the modem's lsusb line, or empty for none
        int type;
        const char* iface;
    };
    const detection_case cases[] = {
        {"", -1, "usb0"},
        {"Bus 002 Device 002: ID 12d1:15c1 Huawei ME909s\n", 0, "usb0"},
        {"Bus 002 Device 002: ID 1e0e:9001 SIMCOM SIM7600\n", 1, "wwan0"},
        {"Bus 002 Device 002: ID 1e0e:9011 SIMCOM A7600\n", 2, "usb0"},
        {"Bus 002 Device 002: ID 05c6:90db kelv307\n", 10, "wwan0"},
        {"Bus 002 Device 002: ID 2cb7:0104 Fibocom FM150-AE\n", 11, "wwan0"},
        // Two modems: the first candidate in the detection order wins.
        {"Bus 002 Device 002: ID 2cb7:0104 Fibocom\nBus 002 Device 003: ID 1e0e:9011 SIMCOM\n", 2, "usb0"},
    };
    for (const auto& c : cases) {
        lsusb = std::string("Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n") + c.listed;
        for (const char* p : {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"})
            set_modem_port_path(p, "/nonexistent/port");
        recorder.clear();
        EXPECT_EQ(g4_detect(), c.type) << c.listed;
        EXPECT_EQ(g_system_config.g4_interface, c.iface) << c.listed;
        auto texts = recorder.texts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "lsusb"), 1) << c.listed;
    }

    // Each pass asks again: a modem pulled out between passes is no longer found.
    lsusb = "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n";
    recorder.clear();
    EXPECT_EQ(g4_detect(), -1);
    EXPECT_EQ(g4_poll(), -1);
    auto texts = recorder.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "lsusb"), 2);
    // Outside a pass a single presence test still asks the bus itself.
    recorder.clear();
    EXPECT_FALSE(detect_module_me909s());
    EXPECT_FALSE(detect_module_me909s());
    texts = recorder.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "lsusb"), 2);
}

} // namespace
