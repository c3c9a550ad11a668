// The whole unit rebooting in the sandbox (sandbox/boot), seen from the LAN side as
// the device's clients see it: "Restart now" in the browser applies a next-start port;
// after /reboot a GB28181 platform gets the unit's registration again and RTSP and HTTP
// viewers decode pictures again; a unit whose web server cannot start (its port held by
// the connections of a killed unit) reboots and comes back with it; a start that fails
// every time stops the sandbox with the reason; a burst of reboot requests gives one
// restart, keeps the acknowledged setting and leaves nothing of the old run behind.
#include "tests/gbagent/platform_process.h"
#include "tests/sandbox/sandbox_peers.h"
#include "tests/support/test_length.h"
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace unit_support;
using clock_type = std::chrono::steady_clock;

namespace {

const std::string unit_address = "192.168.1.100";
constexpr const char* gb_password = "tulip-gb";
// The unit's reboot delay (reboot -d 6 for /reboot), the sandbox's shutdown bound
// and a start of the unit under the sanitizers on a busy machine: what the README
// promises a user, "back within a minute", plus the delay.
constexpr int back_within_ms = 60000;

// Small, slow inputs (one input) keep the simulated encoders cheap; the address the
// sandbox gives the unit, so that the unit's own network set-up keeps it.
std::string unit_settings(const std::string& more = "")
{
    return "ip:192.168.1.100\nnetmask:255.255.255.0\ngateway:192.168.1.1\n"
           "g0_vi_cap_width:320\ng0_vi_cap_height:180\ng0_s0_venc_bitrate:400\n" +
           more;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The end of a long output: what the unit and sandbox/boot printed last.
std::string last_lines(const std::string& output, size_t size = 12000)
{
    return output.size() > size ? "..." + output.substr(output.size() - size) : output;
}

// A request to the unit from the LAN side.
command_result from_lan(const std::string& path, int port = 80, int seconds = 5)
{
    return run_in_lan({"curl", "-s", "-m", std::to_string(seconds), "--anyauth", "-u", "admin:tulip",
                       "http://" + unit_address + ":" + std::to_string(port) + path});
}

bool web_answers(int port = 80)
{
    const command_result r = from_lan("/get_status", port);
    return r.status == 0 && has(r.output, "<runtime>");
}

// The number of the unit's current start under sandbox/boot; 0 when none runs.
int boot_count() { return std::atoi(read_file("/run/sandbox/boot/count").c_str()); }

// Waits until start n of the unit answers on its web port.
bool wait_for_start(int n, int timeout_ms = 240000)
{
    return wait_until([n] { return boot_count() == n && web_answers(); }, timeout_ms, 250);
}

std::string journal() { return read_file(getenv("SANDBOX_JOURNAL") ? getenv("SANDBOX_JOURNAL") : ""); }

// gb28181_publish_status of input 0 seen from the LAN: 1 registered, 0 not.
int registered()
{
    const std::string status = from_lan("/get_status").output;
    const std::string tag = "<gb28181_publish_status>";
    const size_t at = status.find(tag);
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + tag.size());
}

// What the decoder printed when it last found no picture.
std::string last_decoder_output;

// One picture of input 0's first stream decoded by ffmpeg from url (from the LAN
// side): its frame checksum line, "" when none was decoded.
std::string decoded_picture(const std::string& url)
{
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin"};
    if (url.rfind("rtsp:", 0) == 0)
        argv.insert(argv.end(), {"-rtsp_transport", "tcp"});
    argv.insert(argv.end(), {"-i", url, "-frames:v", "1", "-vf", "scale=320:180", "-pix_fmt", "gray", "-f",
                             "framecrc", "-"});
    std::vector<std::string> timed = {"timeout", "30"};
    timed.insert(timed.end(), argv.begin(), argv.end());
    const command_result r = run_in_lan(timed);
    // A video line: stream 0, a 320x180 grey picture of 57600 bytes, its checksum.
    size_t line = 0;
    while (r.status == 0 && line < r.output.size()) {
        const size_t end = std::min(r.output.find('\n', line), r.output.size());
        const std::string text = r.output.substr(line, end - line);
        if (text.rfind("0,", 0) == 0 && has(text, " 57600, 0x"))
            return text;
        line = end + 1;
    }
    last_decoder_output = url + ": status " + std::to_string(r.status) + "\n" + r.output.substr(0, 2000);
    return "";
}

bool pictures_decode()
{
    return !decoded_picture("rtsp://" + unit_address + "/0").empty() &&
           !decoded_picture("http://" + unit_address + "/0.ts").empty();
}

// The runs (SANDBOX_BOOT_RUN tags) of the processes now running, and the network
// namespaces they are in.
struct process_census {
    std::set<std::string> runs;
    std::set<ino_t> networks;
};

process_census census()
{
    process_census seen;
    DIR* proc = opendir("/proc");
    if (!proc)
        return seen;
    while (dirent* e = readdir(proc)) {
        const std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string environ = read_file("/proc/" + pid + "/environ");
        const std::string key = std::string("SANDBOX_BOOT_RUN=");
        for (size_t at = 0; at < environ.size(); at = environ.find('\0', at) + 1) {
            if (environ.compare(at, key.size(), key) == 0) {
                seen.runs.insert(environ.substr(at + key.size(), environ.find('\0', at) - at - key.size()));
                break;
            }
            if (environ.find('\0', at) == std::string::npos)
                break;
        }
        struct stat st{};
        if (stat(("/proc/" + pid + "/ns/net").c_str(), &st) == 0)
            seen.networks.insert(st.st_ino);
    }
    closedir(proc);
    return seen;
}

ino_t current_unit_network()
{
    struct stat st{};
    return stat("/run/sandbox/boot/net", &st) == 0 ? st.st_ino : 0;
}

// The PID of encoderd in run number run of the unit under sandbox/boot (supervised
// from PID supervisor), by default the current one; -1 when none runs.
pid_t encoderd_pid(pid_t supervisor, int run)
{
    const std::string tag = "SANDBOX_BOOT_RUN=" + std::to_string(supervisor) + "." + std::to_string(run);
    const auto found = sandbox_peers::processes_where([&](const std::string& cmdline, const std::string& environ) {
        const std::string program = cmdline.substr(0, cmdline.find('\0'));
        return program.size() >= 9 && program.compare(program.size() - 9, 9, "/encoderd") == 0 &&
               has(environ, tag + '\0');
    });
    return found.empty() ? -1 : found.back();
}

pid_t encoderd_pid(pid_t supervisor) { return encoderd_pid(supervisor, boot_count()); }

using sandbox_peers::received;

off_t file_size(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Peers on the LAN side that stay through the unit's whole life: a receiver joined
// once to the unit's multicast group on lan0 (tests/sandbox/lan_receiver.py), and a
// viewer of the unit's HTTP live stream that reconnects whenever its stream ends or
// stalls, appending all it gets to one file.
// The viewer asks the address in the file address (the unit's, which a reset of its
// settings changes); as a player would, it gives up a connection attempt after 5 s, so
// that an attempt to an address the unit left (which no host answers) does not hold
// it for the system's two minutes of SYN retries.
struct lan_peers {
    background_process receiver;
    background_process viewer;
    std::string viewed = scratch_path("viewer.ts");
    std::string address = scratch_path("address");

    bool start()
    {
        return write_file(address, unit_address) &&
               receiver.start(lan_argv({"python3", source_dir() + "/tests/sandbox/lan_receiver.py"})) &&
               viewer.start(lan_argv({"sh", "-c",
                                      "while :; do a=$(cat " + address + "); curl -s -N --connect-timeout 5 -y 20 -Y 1 -m 600 http://$a/0.ts >>" + viewed +
                                          "; echo \"$a: curl $?\"; sleep 0.2; done"}));
    }
    // Both get more than they had: the multicast group's datagrams and the stream.
    bool receive_more(int timeout_ms)
    {
        const long datagrams = received(receiver.output());
        const off_t bytes = file_size(viewed);
        seen = "";
        if (!wait_until([&] { return received(receiver.output()) > datagrams + 10; }, timeout_ms, 200))
            seen = "the receiver got " + std::to_string(received(receiver.output()) - datagrams) + " datagrams more";
        else if (!wait_until([&] { return file_size(viewed) > bytes + 20000; }, timeout_ms, 200))
            seen = "the viewer got " + std::to_string(file_size(viewed) - bytes) + " bytes more; its last connections:\n" +
                   last_lines(viewer.output(), 600);
        return seen.empty();
    }
    // What the last receive_more found missing.
    std::string seen;
};

class reboot_unit : public ::testing::Test {
protected:
    // The unit's /tmp is emptied at each of its starts; the test's scratch folder there
    // is not the unit's and stays.
    void SetUp() override
    {
        setenv("ENCODERD_SIM_INPUTS", "320x180@10,off,off,off", 1);
        setenv("SANDBOX_TMP_KEEP", scratch_dir().c_str(), 1);
    }
};

// The system page: a new second web port saved, "Restart now" pressed; the page
// follows the unit down and back by itself and shows the new port, on which the unit
// now answers (and no longer on the old one). A page opened through port 80 reloads
// there; one opened through the old second port goes to the new one.
TEST_F(reboot_unit, restart_now_in_the_browser_applies_a_next_start_port)
{
    struct row {
        int page_port;
        std::string address_after;
    };
    for (const row& r : {row{80, "http://192.168.1.100"}, row{8086, "http://192.168.1.100:8087"}}) {
        SCOPED_TRACE("page through port " + std::to_string(r.page_port));
        unit_process unit{unit_settings()};
        ASSERT_TRUE(unit.start_rebooting()) << unit.output();
        ASSERT_TRUE(wait_for_start(1)) << unit.output();
        ASSERT_TRUE(web_answers(8086));

        background_process browser;
        // The browser keeps its own temporary files in the scratch folder too.
        ASSERT_TRUE(browser.start(lan_argv({"env", "TMPDIR=" + scratch_dir(), "/usr/bin/python3",
                                            source_dir() + "/tests/sandbox/restart_now_driver.py",
                                            "--password", "tulip", "--base",
                                            "http://" + unit_address + ":" + std::to_string(r.page_port),
                                            "--new-port", "8087", "--artifacts", binary_dir() + "/test-artifacts",
                                            "--profile", scratch_path("chromium-" + std::to_string(r.page_port))})));
        const int status = browser.wait_exit(480000);
        const std::string seen = browser.output();
        ASSERT_EQ(status, 0) << seen << unit.output().substr(0, 4000);
        EXPECT_TRUE(has(seen, "\"port_before\": \"8086\"")) << seen;
        EXPECT_TRUE(has(seen, "\"saved_value\": \"8087\"")) << seen;
        EXPECT_TRUE(has(seen, "\"progress\": \"Restarting: waiting for the unit")) << seen;
        EXPECT_TRUE(has(seen, "\"port_after\": \"8087\"")) << seen;
        EXPECT_TRUE(has(seen, "\"address\": \"" + r.address_after + "\"")) << seen;

        EXPECT_EQ(boot_count(), 2);
        EXPECT_TRUE(has(read_file("/nodu/nodu.ini"), "http_port:8087"));
        EXPECT_TRUE(web_answers(8087)) << unit.output();
        EXPECT_FALSE(web_answers(8086));
        unit.stop();
    }
}

// /reboot with a platform and viewers: the unit says goodbye to the platform, the
// sandbox restarts it, and it registers again; RTSP and HTTP viewers on the LAN
// decode its pictures before and after.
TEST_F(reboot_unit, after_a_reboot_the_platform_sees_the_unit_again_and_viewers_decode_again)
{
    platform_process platform;
    ASSERT_TRUE(platform.start("ok", {"--auth", gb_password})) << platform.output();
    unit_process unit{unit_settings(std::string("g0_gb28181_enable:1\ng0_gb28181_server_addr:192.168.1.1\n"
                                                "g0_gb28181_server_port:5060\n"
                                                "g0_gb28181_server_id:34020000002000000001\n"
                                                "g0_gb28181_user_id:34020000001320000001\ng0_gb28181_user_pwd:") +
                                    gb_password + "\ng0_gb28181_heartbeat_time:5\n")};
    ASSERT_TRUE(unit.start_rebooting()) << unit.output();
    ASSERT_TRUE(wait_for_start(1)) << unit.output();
    ASSERT_TRUE(wait_until([] { return registered() == 1; }, 120000)) << platform.output();
    ASSERT_TRUE(wait_until(pictures_decode, 120000, 500)) << last_decoder_output;

    EXPECT_EQ(from_lan("/reboot").output.substr(0, 7), "succeed");
    ASSERT_TRUE(wait_for_start(2)) << unit.output();
    ASSERT_TRUE(wait_until([] { return registered() == 1; }, 120000)) << platform.output();

    // Registered, unregistered (expires 0) before the reboot, registered again.
    const auto registers = platform.seen("REGISTER");
    size_t unregister = registers.size(), again = registers.size();
    for (size_t i = 0; i < registers.size(); ++i) {
        if (registers[i].field.at("expires") == "0" && unregister == registers.size())
            unregister = i;
        else if (unregister < registers.size() && registers[i].field.at("expires") != "0" &&
                 registers[i].field.at("step") == "ok")
            again = i;
    }
    EXPECT_LT(unregister, registers.size()) << platform.output();
    EXPECT_LT(again, registers.size()) << platform.output();
    EXPECT_TRUE(wait_until(pictures_decode, 120000, 500)) << last_decoder_output;
}

// A unit killed while a viewer was connected leaves port 80 held by that connection
// for a while; the next start cannot listen there, says so and asks for a reboot, and
// the sandbox's reboot (the old sockets gone with the old network) brings the web
// server back within the bound.
TEST_F(reboot_unit, a_web_server_that_could_not_start_comes_back_after_the_reboot)
{
    {
        unit_process killed{unit_settings()};
        ASSERT_TRUE(killed.start()) << killed.output();
        ASSERT_TRUE(killed.wait_for_port(80)) << killed.output();
        const std::string received = scratch_path("viewer.ts");
        background_process viewer;
        ASSERT_TRUE(viewer.start({"curl", "-s", "-N", "-o", received, "http://127.0.0.1/0.ts"}));
        ASSERT_TRUE(wait_until([&] { return read_file(received).size() > 10000; }, 120000, 100));
        kill(killed.pid(), SIGKILL);
        killed.stop();
        viewer.wait_exit(30000);
    }

    unit_process unit{unit_settings()};
    ASSERT_TRUE(unit.start_rebooting()) << unit.output();
    ASSERT_TRUE(wait_until([&] { return has(unit.output(), "start web_manager failed"); }, 120000))
        << "the port was free again: " << unit.output().substr(0, 4000);
    const auto failed = clock_type::now();
    ASSERT_TRUE(wait_for_start(2, back_within_ms)) << unit.output().substr(0, 8000);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - failed).count(),
              back_within_ms);
    EXPECT_TRUE(has(unit.output(), "sandbox/boot: the unit reboots (normal)"));
}

// Port 80 held in every start of the unit (by a process of its own run): each start
// fails and asks for a reboot; after the limit the sandbox ends the unit and says why.
TEST_F(reboot_unit, a_start_that_fails_every_time_stops_the_sandbox_with_its_reason)
{
    ASSERT_TRUE(write_file("/nodu/nodu.ini", unit_settings()));
    background_process unit;
    const std::string hold_port_80 =
        "socat TCP-LISTEN:80,fork,bind=0.0.0.0 OPEN:/dev/null & "
        "until (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null; do sleep 0.05; done; exec \"$@\"";
    ASSERT_TRUE(unit.start({source_dir() + "/sandbox/boot", "bash", "-c", hold_port_80, "bash", binary_dir() + "/encoderd"},
                           binary_dir(), {{"SANDBOX_REBOOT_LIMIT", "3:600"}}));
    const int status = unit.wait_exit(400000);
    const std::string out = unit.output();
    EXPECT_EQ(status, 1) << out.substr(0, 8000);
    size_t failures = 0;
    for (size_t at = out.find("start web_manager failed"); at != std::string::npos;
         at = out.find("start web_manager failed", at + 1))
        ++failures;
    EXPECT_EQ(failures, 3u) << out.substr(0, 8000);
    EXPECT_TRUE(has(out, "sandbox/boot: the unit asked for 3 reboots within 600 s: not restarting it again")) << out;
    // Nothing of the unit's runs is left.
    EXPECT_TRUE(census().runs.empty());
    EXPECT_EQ(boot_count(), 0);
}

// Several /reboot at once right after a setting was acknowledged: one restart, the
// setting kept, no process of the old run left; a reboot asked for as soon as the new
// run answers gives one more, and the namespace of the run before is gone.
TEST_F(reboot_unit, a_burst_of_reboots_gives_one_restart_and_keeps_the_acknowledged_setting)
{
    unit_process unit{unit_settings()};
    ASSERT_TRUE(unit.start_rebooting()) << unit.output();
    ASSERT_TRUE(wait_for_start(1)) << unit.output();

    ASSERT_EQ(from_lan("/set_sys?hostname=burst-one").output.substr(0, 7), "succeed");
    std::vector<std::unique_ptr<background_process>> burst;
    for (int i = 0; i < 6; ++i) {
        burst.push_back(std::make_unique<background_process>());
        ASSERT_TRUE(burst.back()->start(lan_argv({"curl", "-s", "-m", "20", "--anyauth", "-u", "admin:tulip",
                                                  "http://" + unit_address + "/reboot"})));
    }
    for (auto& request : burst)
        request->wait_exit(30000);
    ASSERT_TRUE(wait_for_start(2)) << unit.output();
    const size_t second_up = journal().size();

    EXPECT_TRUE(has(from_lan("/get_sys").output, "<hostname>burst-one</hostname>"));
    EXPECT_TRUE(has(read_file("/nodu/nodu.ini"), "hostname:burst-one"));
    const std::string tag = std::to_string(unit.pid()) + ".";
    EXPECT_EQ(census().runs, std::set<std::string>{tag + "2"});
    // The first run was in the sandbox's own network: it is the test's as well. The
    // second run's network is held by a process of sandbox/boot's (named in its
    // supervisor file after its own PID).
    const ino_t second_network = current_unit_network();
    EXPECT_EQ(census().networks.count(second_network), 1u);
    const std::string supervisor = read_file("/run/sandbox/boot/supervisor");
    const pid_t second_holder = std::atoi(supervisor.c_str() + supervisor.find(' ') + 1);
    ASSERT_GT(second_holder, 0) << supervisor;

    // A reboot as soon as the new run answers: one more restart, and the second run's
    // network namespace is gone with its processes and its holder (the kernel may give
    // the next namespace the same inode number).
    EXPECT_EQ(from_lan("/reboot").output.substr(0, 7), "succeed");
    ASSERT_TRUE(wait_for_start(3)) << unit.output();
    EXPECT_EQ(census().runs, std::set<std::string>{tag + "3"});
    EXPECT_NE(kill(second_holder, 0), 0);
    const std::string third = read_file("/run/sandbox/boot/supervisor");
    EXPECT_NE(std::atoi(third.c_str() + third.find(' ') + 1), second_holder);
    // The second run asked for exactly one reboot; the first run's many went with it.
    const std::string later = journal().substr(second_up);
    EXPECT_EQ(later.find("reboot -d 6"), later.rfind("reboot -d 6")) << later;
}

} // namespace

namespace {

// The start of the watchdog's line; what follows names what the unit did (ended, with
// its status or signal, or stopped kicking).
const std::string watchdog_line = "sandbox/boot: watchdog: the unit ";
// The watchdog's time-out in these tests; a start of the unit kicks well within it.
const std::string watchdog_timeout = "15";

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

// A LAN-side receiver joined to the unit's multicast group and a viewer of its stream,
// through the unit's life: /reboot, a SIGKILL (as a crash) and a SIGSTOP past the
// watchdog's time-out. After each the unit is back with web, RTSP and pictures; the
// viewer (which reconnects) gets the stream again and the receiver, joined once on
// lan0 before the first reboot, receives again without joining again, on the same
// lan0; the watchdog said why it restarted the unit.
TEST_F(reboot_unit, the_watchdog_brings_back_a_killed_or_stopped_unit_and_the_lan_side_keeps_receiving)
{
    unit_process unit{unit_settings("g0_s0_multicast_enable:1\n")};
    ASSERT_TRUE(unit.start_rebooting({}, {{"SANDBOX_WATCHDOG_TIMEOUT", watchdog_timeout}})) << unit.output();
    ASSERT_TRUE(wait_for_start(1)) << unit.output();
    lan_peers peers;
    ASSERT_TRUE(peers.start());
    ASSERT_TRUE(peers.receive_more(120000)) << peers.seen << "\n" << unit.output().substr(0, 4000);
    const std::string index = run_in_lan({"sh", "-c", "ip -o link show lan0 | cut -d: -f1"}).output;

    struct event {
        const char* name;
        int signal;  // 0: /reboot
    };
    // The watchdog's two cases at the CI length; the full length reboots first (the
    // other tests of this program reboot the unit with the LAN side attached as well).
    std::vector<event> events = {event{"SIGKILL", SIGKILL}, event{"SIGSTOP", SIGSTOP}};
    if (test_length::full())
        events.insert(events.begin(), event{"/reboot", 0});
    int start = 1;
    size_t watchdog_restarts = 0;
    for (const event& e : events) {
        SCOPED_TRACE(e.name);
        if (e.signal == 0) {
            EXPECT_EQ(from_lan("/reboot").output.substr(0, 7), "succeed");
        } else {
            const pid_t encoderd = encoderd_pid(unit.pid());
            ASSERT_GT(encoderd, 0);
            ASSERT_EQ(kill(encoderd, e.signal), 0);
        }
        ++start;
        ASSERT_TRUE(wait_for_start(start)) << unit.output().substr(0, 8000);
        watchdog_restarts += e.signal != 0;
        EXPECT_EQ(occurrences(unit.output(), watchdog_line), watchdog_restarts);
        if (e.signal)
            EXPECT_EQ(occurrences(unit.output(), watchdog_line + (e.signal == SIGKILL
                                                                      ? "ended (killed by SIGKILL); restarting it"
                                                                      : "stopped kicking (no kick for ")),
                      1u);
        EXPECT_TRUE(wait_until(pictures_decode, 120000, 500)) << last_decoder_output;
        EXPECT_TRUE(peers.receive_more(120000)) << peers.seen;
    }
    EXPECT_EQ(occurrences(peers.receiver.output(), "joined"), 1u);
    EXPECT_EQ(run_in_lan({"sh", "-c", "ip -o link show lan0 | cut -d: -f1"}).output, index);
    EXPECT_TRUE(unit.running());
}

// The unit's life at random, from a seed (ENCODERD_TEST_SEED repeats a run; the seed is
// printed on failure; REBOOT_LIFE_STEPS sets the number of steps, 2 at the CI length): kills, stops, /reboot, /reset and interrupts of sandbox/boot
// (Ctrl-C), each at a random moment (as the unit starts, while it serves, while a
// reboot waits out its delay), with the LAN-side receiver and viewer attached all
// along. After each: the unit is back within the bound (or, interrupted, gone and
// started again), the last acknowledged host name is kept (the default after an
// acknowledged reset; a /reboot or /reset while a reboot waits is refused), the
// receiver and the viewer get more, and no process or network of an earlier run is
// left.
TEST_F(reboot_unit, random_kills_stops_reboots_resets_and_interrupts_through_the_units_life)
{
    const char* given = getenv("ENCODERD_TEST_SEED");
    const unsigned seed = given && *given ? unsigned(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    std::mt19937 random(seed);
    std::string story = "seed " + std::to_string(seed) + " (ENCODERD_TEST_SEED repeats it):";
    SCOPED_TRACE(testing::Message() << "seed " << seed);

    // The whole return: the watchdog's time-out, a reboot's delay, the shutdown bound
    // and a start under the sanitizers on a busy machine.
    constexpr int return_bound_ms = 180000;
    std::string address = unit_address;
    auto ask = [&](const std::string& path) {
        return run_in_lan({"curl", "-s", "-m", "10", "--anyauth", "-u", "admin:tulip", "http://" + address + path});
    };
    auto up = [&](int start) {
        return wait_until(
            [&] { return boot_count() == start && has(ask("/get_status").output, "<runtime>"); }, return_bound_ms,
            250);
    };
    auto start_unit = [&](background_process& unit) {
        return unit.start({source_dir() + "/sandbox/boot", binary_dir() + "/encoderd"}, binary_dir(),
                          {{"SANDBOX_WATCHDOG_TIMEOUT", watchdog_timeout}, {"SANDBOX_REBOOT_LIMIT", "100:600"}});
    };
    // Small pictures in the groups it has no input for, as a unit_process has them.
    ASSERT_TRUE(write_file("/nodu/nodu.ini", with_small_unnamed_groups(unit_settings("g0_s0_multicast_enable:1\n"),
                                                                       getenv("ENCODERD_SIM_INPUTS"))));
    auto unit = std::make_unique<background_process>();
    ASSERT_TRUE(start_unit(*unit));
    int start = 1;
    ASSERT_TRUE(up(start)) << last_lines(unit->output());
    lan_peers peers;
    ASSERT_TRUE(peers.start());
    std::string hostname = "Encoder";

    enum kind { kill_unit, stop_unit, reboot_unit_now, reset_unit, interrupt };
    const char* kind_names[] = {"kill", "stop", "reboot", "reset", "interrupt"};
    enum moment { starting, serving, rebooting };
    const char* moment_names[] = {"starting", "serving", "rebooting"};
    const int steps = int(test_length::count(2, 6, "REBOOT_LIFE_STEPS"));
    story += " " + std::to_string(steps) + " steps:";
    for (int step = 0; step < steps; ++step) {
        moment when = moment(random() % 3);
        kind what = kind(random() % 5);
        // A unit stopped before it opened the watchdog is one the watchdog does not
        // see (as on the device); HTTP requests need the unit serving.
        if (when == starting && what != interrupt)
            what = kill_unit;
        if (when == rebooting && what == stop_unit)
            what = kill_unit;
        story += std::string(" ") + moment_names[when] + "/" + kind_names[what];
        SCOPED_TRACE(story);

        if (when == serving || when == rebooting) {
            ASSERT_TRUE(up(start)) << last_lines(unit->output());
            hostname = "life-" + std::to_string(step);
            ASSERT_EQ(ask("/set_sys?hostname=" + hostname).output.substr(0, 7), "succeed");
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3000));
        }
        const pid_t supervisor = unit->pid();
        // While a reboot waits out its delay (6 s from the request), the action goes to
        // the run that asked for it: at a random moment of the delay's first 3 s. On a
        // machine so busy that the moment has passed by more than a second, the reboot
        // may have come first: a kill finds that run gone, and a request would reach
        // the next run (a second restart, or none while the unit is down), so it is
        // left out, said in the story.
        pid_t rebooting_encoderd = -1;
        bool too_late = false;
        if (when == rebooting) {
            const int run = boot_count();
            ASSERT_TRUE(wait_until([&] { return (rebooting_encoderd = encoderd_pid(supervisor, run)) > 0; }, 60000, 50));
            const auto asked = std::chrono::steady_clock::now();
            ASSERT_EQ(ask("/reboot").output.substr(0, 7), "succeed");
            const auto moment = asked + std::chrono::milliseconds(random() % 3000);
            std::this_thread::sleep_until(moment);
            too_late = std::chrono::steady_clock::now() - moment > std::chrono::seconds(1);
            if (too_late)
                story += "(late)";
            if (what == kill_unit && encoderd_pid(supervisor, run) != rebooting_encoderd)
                rebooting_encoderd = -1;
        }
        switch (what) {
        case kill_unit:
        case stop_unit: {
            pid_t encoderd = rebooting_encoderd;
            if (when != rebooting) {
                ASSERT_TRUE(wait_until([&] { return (encoderd = encoderd_pid(supervisor)) > 0; }, 60000, 50));
            }
            if (encoderd > 0)
                kill(encoderd, what == kill_unit ? SIGKILL : SIGSTOP);
            else
                story += "(the reboot came first)";
            break;
        }
        case reboot_unit_now:
        case reset_unit:
            if (too_late)
                break;
            // While a reboot waits out its delay the unit takes no request: a /reset
            // then is not carried out (the acknowledged host name stays).
            if (when == rebooting) {
                EXPECT_NE(ask(what == reset_unit ? "/reset" : "/reboot").output.substr(0, 7), "succeed");
                break;
            }
            ASSERT_EQ(ask(what == reset_unit ? "/reset" : "/reboot").output.substr(0, 7), "succeed");
            if (what == reset_unit) {
                // The factory settings: the default host name and address.
                hostname = "Encoder";
                address = "192.168.1.168";
            }
            break;
        case interrupt:
            kill(supervisor, SIGINT);
            break;
        }

        if (what == interrupt) {
            ASSERT_GE(unit->wait_exit(60000), 0) << last_lines(unit->output());
            EXPECT_TRUE(census().runs.empty());
            EXPECT_EQ(boot_count(), 0);
            unit = std::make_unique<background_process>();
            ASSERT_TRUE(start_unit(*unit));
            start = 1;
        } else {
            ++start;
        }
        ASSERT_TRUE(up(start)) << story << "\nstart count " << boot_count() << ", expected " << start << "\n"
                               << last_lines(unit->output());
        ASSERT_TRUE(write_file(peers.address, address));
        // After a reset the unit has its factory settings: the multicast output is
        // switched on again (and acknowledged) for the receiver.
        if (!has(ask("/get_output?input=0&output=0").output, "<multicast_enable>1<")) {
            ASSERT_EQ(ask("/set_output?input=0&output=0&multicast_enable=1").output.substr(0, 7), "succeed");
        }
        EXPECT_TRUE(has(ask("/get_sys").output, "<hostname>" + hostname + "</hostname>")) << ask("/get_sys").output;
        EXPECT_TRUE(peers.receive_more(120000)) << peers.seen;
        EXPECT_EQ(census().runs, std::set<std::string>{std::to_string(unit->pid()) + "." + std::to_string(start)});
        if (what == stop_unit || (what == kill_unit && when != rebooting)) {
            EXPECT_TRUE(has(unit->output(), watchdog_line));
        }
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(occurrences(peers.receiver.output(), "joined"), 1u);
}
