// The network code acting for real on the sandbox's machine: eth0's address, alias,
// MAC, default route and resolvers read back from the kernel; a DHCP lease from
// busybox udhcpd on the LAN side applied; the helper programs restarted when they
// are not running; and the whole unit applying its default wired address.
#include "core/settings.h"
#include "network/frpc.h"
#include "network/helper_process.h"
#include "network/net_config.h"
#include "network/ntp.h"
#include "network/remserial.h"
#include "network/udhcpc.h"
#include "network/wired_network.h"
#include "tests/network/network_fixture.h"
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using unit_support::read_file;
using unit_support::shell_output;

namespace {

bool eventually(const std::function<bool()>& pred, int timeout_s)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < until) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return pred();
}

std::string eth0_addresses() { return shell_output("ip -o -4 addr show dev eth0 | awk '{print $4}'"); }
std::string default_route() { return shell_output("ip route show default"); }
std::string eth0_mac() { return read_file("/sys/class/net/eth0/address"); }

// The pids of the processes whose command name is name.
// The pids of the programs running under that name, once each runs as the program
// itself: a stand-in's shell runs under the name too while it starts, as another pid.
std::string pids_of(const std::string& name)
{
    const std::string pids = shell_output("pidof " + name);
    struct stat program {}, running {};
    if (stat((unit_support::source_dir() + "/sandbox/lib/sleepers/" + name).c_str(), &program) != 0)
        return pids;
    std::istringstream words(pids);
    std::string pid;
    while (words >> pid)
        if (stat(("/proc/" + pid + "/exe").c_str(), &running) != 0 || running.st_dev != program.st_dev ||
            running.st_ino != program.st_ino)
            return "";
    return pids;
}

class network_machine : public network_settings {};

} // namespace

TEST_F(network_machine, wired_set_up_reads_back_from_the_kernel)
{
    auto& s = g_system_config;
    s.additional_enable = 1;
    s.additional_ip = "10.20.30.40";
    s.additional_mask = "255.255.255.0";
    s.dns0 = "192.168.1.53";
    apply_wired_network();
    EXPECT_EQ(eth0_addresses(), "192.168.1.168/24\n10.20.30.40/24\n");
    EXPECT_EQ(default_route(), "default via 192.168.1.1 dev eth0 \n");
    EXPECT_EQ(eth0_mac(), "02:00:c0:a8:01:a8\n");
    EXPECT_EQ(read_file("/etc/resolv.conf"), "nameserver 192.168.1.53\nnameserver 192.168.1.1\n");
    // The LAN side answers on the new address.
    EXPECT_EQ(unit_support::run_command({"ping", "-c", "1", "-W", "5", "192.168.1.1"}).status, 0);
}

TEST_F(network_machine, dhcp_lease_from_the_lan_is_applied)
{
    ASSERT_TRUE(unit_support::write_file("/tmp/lan-udhcpd.conf", "interface lan0\n"
                                                                 "start 192.168.1.150\n"
                                                                 "end 192.168.1.150\n"
                                                                 "lease_file /tmp/lan-udhcpd.leases\n"
                                                                 "pidfile /tmp/lan-udhcpd.pid\n"
                                                                 "option subnet 255.255.255.0\n"
                                                                 "option router 192.168.1.1\n"
                                                                 "option dns 192.168.1.53 192.168.1.54\n"));
    unit_support::write_file("/tmp/lan-udhcpd.leases", "");
    unit_support::background_process server;
    ASSERT_TRUE(server.start(unit_support::lan_argv({"udhcpd", "-f", "/tmp/lan-udhcpd.conf"})));

    auto& s = g_system_config;
    s.dhcp_enable = 1;
    s.mac = "00:00:00:00:00:00";
    apply_wired_network();
    // The static address first; then the lease, once the event script wrote it and a
    // pass of the results ran.
    ASSERT_TRUE(eventually(
        [] {
            net_apply();
            return eth0_addresses() == "192.168.1.150/24\n";
        },
        60))
        << eth0_addresses() << server.output();
    EXPECT_EQ(default_route(), "default via 192.168.1.1 dev eth0 \n");
    EXPECT_EQ(read_file("/etc/resolv.conf"), "nameserver 192.168.1.53\nnameserver 192.168.1.54\n");
    EXPECT_EQ(net_get_gateway(), "192.168.1.1");

    int pid = udhcpc_read_pid("eth0");
    EXPECT_TRUE(pid_runs_program(pid, "udhcpc")) << pid;
    udhcpc_stop("eth0");
    EXPECT_TRUE(eventually([&] { return !pid_runs_program(pid, "udhcpc"); }, 30));
}

TEST_F(network_machine, helper_programs_are_restarted_when_gone)
{
    // ./remserial is found in the unit's working directory.
    ASSERT_EQ(chdir(unit_support::binary_dir().c_str()), 0);
    auto& s = g_system_config;
    s.frp_enable = 1;
    s.frp_server_addr = "192.168.1.1";
    s.remserial_server_mode = 1;

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        remserial_check();
        frpc_check();
        // Both start in the background: wait until they run under their names.
        std::string tunnel, bridge;
        ASSERT_TRUE(eventually(
            [&] {
                tunnel = pids_of("frpc");
                bridge = pids_of("remserial");
                return !tunnel.empty() && !bridge.empty();
            },
            30));
        // Running: a second check starts nothing more.
        remserial_check();
        frpc_check();
        EXPECT_EQ(pids_of("frpc"), tunnel);
        EXPECT_EQ(pids_of("remserial"), bridge);
        // Gone: the next check brings them back.
        for (const std::string& pid : {tunnel, bridge})
            if (atoi(pid.c_str()) > 1)
                kill(atoi(pid.c_str()), SIGKILL);
        EXPECT_TRUE(eventually([] { return pids_of("frpc").empty() && pids_of("remserial").empty(); }, 30));
    }
    std::string ini = read_file("/tmp/frpc.ini");
    EXPECT_NE(ini.find("server_addr = 192.168.1.1\nserver_port = 7000\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("remote_port = 7077\n"), std::string::npos) << ini;
    struct stat info;
    ASSERT_EQ(stat("/tmp/frpc.ini", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Every time service start replaces the running one.
    s.ntp_enable = 1;
    ntp_start();
    ASSERT_TRUE(eventually([] { return !pids_of("ntpd").empty(); }, 30));
    std::string first = pids_of("ntpd");
    ntp_start();
    EXPECT_TRUE(eventually(
        [&] {
            std::string now = pids_of("ntpd");
            return !now.empty() && now != first && now.find(' ') == std::string::npos;
        },
        30))
        << pids_of("ntpd");

    std::string journal = read_file(getenv("SANDBOX_JOURNAL"));
    EXPECT_NE(journal.find("frpc -c /tmp/frpc.ini\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("remserial -p 5150 -s '9600 raw' /dev/ttyAMA1\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("ntpd -p pool.ntp.org\n"), std::string::npos) << journal;
}

TEST(network_unit, start_up_applies_the_default_wired_address)
{
    std::string settings;
    for (int g = 0; g < 4; ++g)
        settings += "g" + std::to_string(g) + "_vi_cap_width:320\ng" + std::to_string(g) + "_vi_cap_height:180\n";
    unit_support::unit_process unit(settings);
    ASSERT_TRUE(unit.start());
    // The wired set-up runs before the web server starts.
    ASSERT_TRUE(unit.wait_for_port(80, 60000)) << unit.output();
    EXPECT_EQ(eth0_addresses(), "192.168.1.168/24\n");
    EXPECT_EQ(default_route(), "default via 192.168.1.1 dev eth0 \n");
    EXPECT_EQ(eth0_mac(), "02:00:c0:a8:01:a8\n");
    EXPECT_EQ(read_file("/etc/resolv.conf"), "nameserver 8.8.8.8\nnameserver 192.168.1.1\n");
    EXPECT_EQ(unit_support::run_command({"ping", "-c", "1", "-W", "5", "192.168.1.1"}).status, 0);
    // The unit answers from the LAN on its address.
    EXPECT_TRUE(unit_support::run_in_lan({"sh", "-c", "exec 3<>/dev/tcp/192.168.1.168/80"}).status == 0 ||
                unit_support::run_in_lan({"bash", "-c", "exec 3<>/dev/tcp/192.168.1.168/80"}).status == 0);
    unit.stop();
}

// The running unit looks for a modem every probe period and starts one plugged in later: a
// DHCP client is started on the modem's interface, and the AT port that is not there is
// only reported.
TEST(network_unit, a_modem_plugged_in_later_is_started)
{
    unit_support::unit_process unit("g0_vi_cap_width:320\ng0_vi_cap_height:180\n");
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80, 60000)) << unit.output();
    const char* answers = getenv("SANDBOX_ANSWERS");
    ASSERT_NE(answers, nullptr);
    EXPECT_TRUE(eventually([] { return read_file(getenv("SANDBOX_JOURNAL")).find("lsusb\n") != std::string::npos; }, 60))
        << "the unit looks for a modem";
    EXPECT_EQ(unit.output().find("udhcpc -i wwan0"), std::string::npos);
    mkdir(answers, 0755);
    ASSERT_TRUE(unit_support::write_file(std::string(answers) + "/lsusb",
                                         "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n"
                                         "Bus 001 Device 002: ID 1e0e:9001 SimTech, Inc. SIM7600\n"));
    EXPECT_TRUE(eventually([&] { return unit.output().find("udhcpc -i wwan0") != std::string::npos; }, 120))
        << unit.output();
    EXPECT_NE(unit.output().find("open /dev/ttyUSB2 failed"), std::string::npos) << unit.output();
    unit.stop();
}
