// What ./run.sh promises, through sandbox/unit: the unit runs in a sandbox, one "web:"
// and one "rtsp:" line name URLs that reach it from the host, and SIGTERM stops the
// unit, its forwarders and its sandbox, leaving no process, mount or port behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sandbox/sandbox_peers.h"
#include "tests/support/test_length.h"
#include "tests/support/unit_process.h"

using namespace unit_support;

namespace {

// A TCP socket bound to a free port of 127.0.0.1; -1 on failure.
int bound_loopback_socket(int& port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Processes of the host that carry the token in their environment: everything the
// script started, in the sandbox or not.
int processes_with(const std::string& token)
{
    return int(sandbox_peers::processes_where([&](const std::string&, const std::string& environ) {
                   return environ.find(token) != std::string::npos;
               }).size());
}

// The processes that forwarders of the script with token run for their connections:
// the listener's forked copies for port, and the socat each runs in the unit's
// namespace (one per open connection).
int forwarder_connections(const std::string& token, int port)
{
    const std::string listener = "TCP-LISTEN:" + std::to_string(port) + ",";
    const std::string inner("socat\0STDIO\0TCP:127.0.0.1:", 26);
    int listeners = 0, inners = 0;
    sandbox_peers::processes_where([&](const std::string& cmdline, const std::string& environ) {
        if (environ.find(token) != std::string::npos) {
            listeners += cmdline.find(listener) != std::string::npos;
            inners += cmdline.rfind(inner, 0) == 0;
        }
        return false;
    });
    return std::max(listeners - 1, 0) + inners;
}

// Opens n connections to 127.0.0.1:port at once and closes them all once each has
// connected or failed (or after timeout_ms); the number that connected.
int connection_burst(int port, int n, int timeout_ms)
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < rlim_t(n) + 64 && files.rlim_max >= rlim_t(n) + 64) {
        files.rlim_cur = rlim_t(n) + 64;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    std::vector<pollfd> pending;
    int connected = 0;
    std::vector<int> all;
    for (int i = 0; i < n; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            break;
        all.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            ++connected;
        else if (errno == EINPROGRESS)
            pending.push_back({fd, POLLOUT, 0});
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
        if (poll(pending.data(), pending.size(), 100) <= 0)
            continue;
        std::vector<pollfd> still;
        for (const pollfd& p : pending) {
            if (!p.revents) {
                still.push_back(p);
                continue;
            }
            int error = 0;
            socklen_t len = sizeof error;
            getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
            connected += error == 0;
        }
        pending.swap(still);
    }
    for (int fd : all)
        close(fd);
    return connected;
}

// What curl's -w '%{http_code}' printed for n requests of url made at once, one
// connection each: the number of requests that got an HTTP answer.
int answered_at_once(const std::string& url, int n)
{
    std::vector<std::string> argv = {"curl", "-s", "-Z", "--parallel-immediate", "--parallel-max",
                                     std::to_string(n), "-m", "180", "-u", "admin:tulip", "-w", "%{http_code}\n"};
    for (int i = 0; i < n; ++i) {
        argv.push_back("-o");
        argv.push_back("/dev/null");
        argv.push_back(url);
    }
    std::istringstream codes(run_command(argv).output);
    int answered = 0;
    for (std::string code; std::getline(codes, code);)
        answered += code.size() == 3 && code >= "100" && code <= "599";
    return answered;
}

// The lines of out that start with none of the prefixes: what the sandbox or a tool
// printed that nobody asked for ("Killed", nsenter's or socat's complaints).
std::string unexpected_lines(const std::string& out, const std::vector<std::string>& prefixes)
{
    std::string found;
    size_t line = 0;
    while (line < out.size()) {
        const size_t end = std::min(out.find('\n', line), out.size());
        const std::string text = out.substr(line, end - line);
        bool known = false;
        for (const std::string& p : prefixes)
            known = known || text.rfind(p, 0) == 0;
        if (!known)
            found += text + "\n";
        line = end + 1;
    }
    return found;
}

struct unit_run {
    std::string token;
    int web_port = free_loopback_port();
    int rtsp_port = free_loopback_port();
    background_process script;

    bool start(const std::string& build_dir, int up_timeout_s)
    {
        std::random_device random;
        token = "UNIT_SCRIPT_TEST=" + std::to_string(random()) + std::to_string(getpid());
        std::vector<std::string> argv = {"env", token, "ENCODERD_BUILD_DIR=" + build_dir,
                                         "ENCODERD_WEB_PORT=" + std::to_string(web_port),
                                         "ENCODERD_RTSP_PORT=" + std::to_string(rtsp_port),
                                         "ENCODERD_UP_TIMEOUT=" + std::to_string(up_timeout_s)};
        // Small inputs, which the unit takes for its capture, unless the test gave its
        // own: these tests watch the script and the ports, not the pictures.
        if (!getenv("ENCODERD_SIM_INPUTS"))
            argv.push_back("ENCODERD_SIM_INPUTS=640x360@30,160x90@5,160x90@5,160x90@5");
        argv.push_back(source_dir() + "/sandbox/unit");
        return script.start(argv);
    }

    std::string rtsp_line() const { return "rtsp: rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/\n"; }
    std::string web_line() const { return "web: http://127.0.0.1:" + std::to_string(web_port) + "/\n"; }

    bool wait_lines(int timeout_ms) { return script.wait_for_output(rtsp_line(), timeout_ms); }

    // SIGTERM, then checks that nothing is left; the script's exit status.
    void stop_and_check_gone(const std::string& mounts_before)
    {
        kill(script.pid(), SIGTERM);
        EXPECT_EQ(script.wait_exit(30000), 0) << script.output();
        EXPECT_EQ(processes_with(token), 0);
        EXPECT_FALSE(wait_for_port(web_port, 0));
        EXPECT_FALSE(wait_for_port(rtsp_port, 0));
        EXPECT_EQ(read_file("/proc/self/mountinfo"), mounts_before);
    }
};

// A build folder (in the scratch folder) whose encoderd is a stand-in that answers on
// the unit's two ports: on 80 what the shell command web_answer prints ("web in" its
// working directory), "rtsp" on 8554. Empty on failure.
std::string standin_unit(const std::string& name, const std::string& web_answer = "echo web in $(pwd)")
{
    const std::string build = scratch_path(name);
    if (mkdir(build.c_str(), 0755) != 0 ||
        !write_file(build + "/encoderd",
                    "#!/bin/sh\n"
                    "test -f /run/encoderd-sandbox || exit 9\n"
                    "socat TCP-LISTEN:80,reuseaddr,fork SYSTEM:'" + web_answer + "' &\n"
                    "socat TCP-LISTEN:8554,reuseaddr,fork SYSTEM:'echo rtsp' &\n"
                    "wait\n") ||
        chmod((build + "/encoderd").c_str(), 0755) != 0)
        return "";
    return build;
}

// A build folder whose encoderd is a stand-in that answers on 80 ("web in run N"), on
// 8554 and on its stored http_port ("second port"), and reboots (the sandbox's reboot)
// once the file nodu/reboot-now appears, storing http_port new_port first; with
// always_reboot it asks for a reboot at every start. Empty on failure.
std::string rebooting_unit(const std::string& name, int old_port, int new_port, bool always_reboot = false)
{
    const std::string build = scratch_path(name);
    if (mkdir(build.c_str(), 0755) != 0 || mkdir((build + "/nodu").c_str(), 0755) != 0 ||
        !write_file(build + "/nodu/nodu.ini", "http_port:" + std::to_string(old_port) + "\n") ||
        !write_file(build + "/encoderd",
                    "#!/bin/bash\n"
                    "port=$(sed -n 's/^http_port:\\([0-9]*\\).*/\\1/p' /nodu/nodu.ini)\n"
                    "socat TCP-LISTEN:80,reuseaddr,fork SYSTEM:\"echo web in run ${SANDBOX_BOOT_RUN#*.}\" "
                    "2>/dev/null &\n"
                    "socat TCP-LISTEN:8554,reuseaddr,fork SYSTEM:'echo rtsp' &\n"
                    "socat TCP-LISTEN:$port,reuseaddr,fork SYSTEM:'echo second port' &\n" +
                        std::string(always_reboot ? "echo start failed; reboot -d 1\n"
                                                  : "until [ -e /nodu/reboot-now ]; do sleep 0.1; done\n"
                                                    "rm /nodu/reboot-now\n"
                                                    "echo http_port:" + std::to_string(new_port) +
                                                        " >/nodu/nodu.ini\n"
                                                    "reboot -d 1\n") +
                        "wait\n") ||
        chmod((build + "/encoderd").c_str(), 0755) != 0)
        return "";
    return build;
}

std::string from_port(int port)
{
    return run_command({"socat", "-u", "-T", "10", "TCP:127.0.0.1:" + std::to_string(port), "STDOUT"}).output;
}

}  // namespace

// The unit reboots after storing a new second web port: the script stays, prints its
// lines again once the unit is back, forwards the new port (the old one no more) and
// still stops cleanly.
TEST(unit_script, a_reboot_restarts_the_unit_and_the_ports_follow)
{
    const int old_port = free_loopback_port();
    int new_port = free_loopback_port();
    while (new_port == old_port)
        new_port = free_loopback_port();
    const std::string build = rebooting_unit("rebooting", old_port, new_port);
    ASSERT_FALSE(build.empty());
    const std::string mounts_before = read_file("/proc/self/mountinfo");

    unit_run run;
    ASSERT_TRUE(run.start(build, 60));
    ASSERT_TRUE(run.wait_lines(120000)) << run.script.output();
    EXPECT_EQ(from_port(run.web_port), "web in run 1\n");
    EXPECT_EQ(from_port(old_port), "second port\n");

    // Through the reboot a client connects and closes at once, again and again, on the
    // web port (ENCODERD_TEST_LENGTH=full: 10,000 times; FORWARDER_CHURN_COUNT sets it).
    // Once it has made that many it goes on until the unit is back, at the CI length
    // one connection every 100 ms: each one the forwarder takes costs three processes
    // (and the stand-in unit two more), and at full speed they would keep every
    // processor of a CI machine busy for the whole reboot.
    const long churn = test_length::count(100, 10000, "FORWARDER_CHURN_COUNT");
    const bool paced = !test_length::full();
    std::atomic<bool> back{false};
    long tries = 0;
    std::thread client([&] {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(run.web_port));
        for (; tries < churn || !back; ++tries) {
            if (tries >= churn && paced)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                break;
            connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            close(fd);
        }
    });
    ASSERT_TRUE(write_file(build + "/nodu/reboot-now", ""));
    const bool rebooted = wait_until([&] { return count(run.script.output(), run.rtsp_line()) == 2; }, 120000);
    back = true;
    client.join();
    ASSERT_TRUE(rebooted) << run.script.output();
    EXPECT_GE(tries, churn);
    // The port serves once the connections queued meanwhile are through; the forwarders
    // said nothing of those that found the unit down or left early, and their processes
    // for them ended.
    EXPECT_TRUE(wait_until([&] { return from_port(run.web_port) == "web in run 2\n"; }, 180000, 500));
    EXPECT_TRUE(wait_until([&] { return forwarder_connections(run.token, run.web_port) == 0; }, 120000, 200))
        << forwarder_connections(run.token, run.web_port) << " still running";
    const std::string out = run.script.output();
    // (The stand-in's own shell may say that a client left before its answer.)
    EXPECT_EQ(unexpected_lines(out, {"web: ", "rtsp: ", "sandbox/boot: the unit reboots (normal)", "sh: 1: echo: "}),
              "");
    EXPECT_EQ(count(out, run.web_line()), 2u) << out;
    EXPECT_EQ(count(out, "sandbox/boot: the unit reboots (normal)"), 1u) << out;
    EXPECT_TRUE(run.script.running());
    EXPECT_EQ(from_port(run.rtsp_port), "rtsp\n");
    EXPECT_EQ(from_port(new_port), "second port\n");
    EXPECT_FALSE(wait_for_port(old_port, 0));
    run.stop_and_check_gone(mounts_before);
    EXPECT_FALSE(wait_for_port(new_port, 0));
}

// A unit that asks for a reboot at every start: after the limit the script ends,
// non-zero, saying why, and leaves nothing behind.
TEST(unit_script, a_unit_that_keeps_rebooting_ends_the_script_with_the_reason)
{
    const std::string build = rebooting_unit("always_rebooting", free_loopback_port(), 0, true);
    ASSERT_FALSE(build.empty());
    const std::string mounts_before = read_file("/proc/self/mountinfo");
    unit_run run;
    setenv("SANDBOX_REBOOT_LIMIT", "3:600", 1);
    ASSERT_TRUE(run.start(build, 60));
    unsetenv("SANDBOX_REBOOT_LIMIT");
    EXPECT_EQ(run.script.wait_exit(240000), 1) << run.script.output();
    const std::string out = run.script.output();
    EXPECT_EQ(count(out, "start failed"), 3u) << out;
    EXPECT_NE(out.find("sandbox/boot: the unit asked for 3 reboots within 600 s: not restarting it again"),
              std::string::npos)
        << out;
    EXPECT_EQ(processes_with(run.token), 0);
    EXPECT_FALSE(wait_for_port(run.web_port, 0));
    EXPECT_EQ(read_file("/proc/self/mountinfo"), mounts_before);
}

// A stand-in unit that answers on both ports shows that the URLs reach the sandbox.
TEST(unit_script, urls_reach_the_unit_and_sigterm_leaves_nothing)
{
    const std::string build = standin_unit("unit_script");
    ASSERT_FALSE(build.empty());
    const std::string mounts_before = read_file("/proc/self/mountinfo");

    unit_run run;
    ASSERT_TRUE(run.start(build, 60));
    ASSERT_TRUE(run.wait_lines(120000)) << run.script.output();
    const std::string out = run.script.output();
    EXPECT_EQ(count(out, "web: "), 1u) << out;
    EXPECT_EQ(count(out, "rtsp: "), 1u) << out;
    EXPECT_NE(out.find(run.web_line()), std::string::npos) << out;
    EXPECT_EQ(out.find("warning"), std::string::npos) << out;

    EXPECT_EQ(run_command({"socat", "-u", "-T", "60", "TCP:127.0.0.1:" + std::to_string(run.web_port), "STDOUT"}).output,
              "web in " + build + "\n");
    EXPECT_EQ(run_command({"socat", "-u", "-T", "60", "TCP:127.0.0.1:" + std::to_string(run.rtsp_port), "STDOUT"}).output,
              "rtsp\n");
    // The files the unit expects in its working directory were put there.
    EXPECT_FALSE(read_file(build + "/font.ttf").empty());
    EXPECT_EQ(read_file(build + "/nosig.yuv").size(), 1280u * 720u * 3u / 2u);

    run.stop_and_check_gone(mounts_before);
}

// The unit's second web port cannot be forwarded when the host's port is taken: the
// script says so, and the unit's own URLs still work.
TEST(unit_script, a_port_that_cannot_be_forwarded_is_named)
{
    const std::string build = standin_unit("busy_http_port");
    ASSERT_FALSE(build.empty());
    int busy = -1;
    int fd = bound_loopback_socket(busy);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(listen(fd, 1), 0);
    ASSERT_EQ(mkdir((build + "/nodu").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(build + "/nodu/nodu.ini", "http_port:" + std::to_string(busy) + "\r\n"));
    const std::string mounts_before = read_file("/proc/self/mountinfo");

    unit_run run;
    ASSERT_TRUE(run.start(build, 60));
    ASSERT_TRUE(run.wait_lines(120000)) << run.script.output();
    const std::string out = run.script.output();
    EXPECT_EQ(count(out, "warning"), 1u) << out;
    EXPECT_NE(out.find("sandbox/unit: warning: the unit's http_port " + std::to_string(busy) +
                       " is not forwarded: port " + std::to_string(busy) + " on 127.0.0.1 is in use\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(run_command({"socat", "-u", "-T", "60", "TCP:127.0.0.1:" + std::to_string(run.rtsp_port), "STDOUT"}).output,
              "rtsp\n");
    run.stop_and_check_gone(mounts_before);
    close(fd);
}

// The built encoderd itself: it starts in the sandbox and stops cleanly.
TEST(unit_script, built_unit_runs_and_stops_cleanly)
{
    const std::string mounts_before = read_file("/proc/self/mountinfo");
    unit_run run;
    ASSERT_TRUE(run.start(binary_dir(), 3));
    ASSERT_TRUE(run.wait_lines(120000)) << run.script.output();
    const std::string out = run.script.output();
    EXPECT_EQ(count(out, run.web_line()), 1u) << out;
    EXPECT_EQ(count(out, run.rtsp_line()), 1u) << out;
    EXPECT_TRUE(run.script.running());
    // The web server answers from the host (it may still be starting up).
    const std::string url = "http://127.0.0.1:" + std::to_string(run.web_port) + "/";
    std::string code = "000";
    for (int i = 0; i < 120 && code == "000"; ++i) {
        code = run_command({"curl", "-s", "-m", "5", "-o", "/dev/null", "-w", "%{http_code}", url}).output;
        if (code == "000")
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_NE(code, "000") << run.script.output();

    // The forwarded port takes what the unit takes: 200 clients at once all answered.
    EXPECT_EQ(answered_at_once(url, 200), 200) << run.script.output();
    // Connections at once, more than the forwarder's listen backlog of 256, left by
    // their clients at once (ENCODERD_TEST_LENGTH=full: 2,000; at the CI length 400, as
    // each one the forwarder takes costs three processes; FORWARDER_BURST_COUNT sets
    // it): the unit keeps serving through the same port, the forwarder's processes for
    // them end, and it says nothing.
    const int burst = int(test_length::count(400, 2000, "FORWARDER_BURST_COUNT"));
    EXPECT_GT(connection_burst(run.web_port, burst, 30000), 0);
    // (Those the forwarder took wait their turn before a new client's.)
    EXPECT_TRUE(wait_until([&] { return answered_at_once(url, 1) == 1; }, 180000, 1000)) << run.script.output();
    EXPECT_TRUE(wait_until([&] { return forwarder_connections(run.token, run.web_port) == 0; }, 120000, 200))
        << forwarder_connections(run.token, run.web_port) << " still running";
    EXPECT_EQ(run.script.output().find("socat["), std::string::npos) << run.script.output();
    run.stop_and_check_gone(mounts_before);
}

// A host port already taken is refused before anything starts.
TEST(unit_script, busy_port_is_refused_with_a_clear_message)
{
    int port = -1;
    int fd = bound_loopback_socket(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(listen(fd, 1), 0);
    const std::string busy = std::to_string(port);

    command_result r = run_command({"env", "ENCODERD_WEB_PORT=" + busy, "ENCODERD_BUILD_DIR=" + binary_dir(),
                                    source_dir() + "/sandbox/unit"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "sandbox/unit: port " + busy +
                            " on 127.0.0.1 is in use: choose another with ENCODERD_WEB_PORT / ENCODERD_RTSP_PORT\n");
    close(fd);
}

// From the host, sandbox/lan and sandbox/disk reach the sandbox of the unit that
// sandbox/unit runs with the web port ENCODERD_WEB_PORT, and say so when none runs; an
// input list file outside the build folder is shown to the unit, read again after an
// editor replaced it, and a missing one stops the script at once.
TEST(unit_script, host_commands_and_input_file_reach_the_running_unit)
{
    // A stand-in unit whose web port answers with the input list file it was given.
    const std::string build = standin_unit("host_commands", "cat ${ENCODERD_SIM_INPUTS#@}");
    ASSERT_FALSE(build.empty());
    const std::string inputs_dir = scratch_path("inputs");
    ASSERT_EQ(mkdir(inputs_dir.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(inputs_dir + "/list", "640x360@25,off\n"));

    // A missing file is named at once, before any sandbox starts.
    command_result missing = run_command({"env", "ENCODERD_SIM_INPUTS=@" + inputs_dir + "/none",
                                          "ENCODERD_BUILD_DIR=" + build, source_dir() + "/sandbox/unit"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.output, "sandbox/unit: ENCODERD_SIM_INPUTS: no file \"" + inputs_dir + "/none\"\n");

    unit_run run;
    const std::string port = "ENCODERD_WEB_PORT=" + std::to_string(run.web_port);
    setenv("ENCODERD_SIM_INPUTS", ("@" + inputs_dir + "/list").c_str(), 1);
    const bool started = run.start(build, 60);
    unsetenv("ENCODERD_SIM_INPUTS");
    ASSERT_TRUE(started);
    ASSERT_TRUE(run.wait_lines(120000)) << run.script.output();
    const std::vector<std::string> web = {"socat", "-u", "-T", "60", "TCP:127.0.0.1:" + std::to_string(run.web_port),
                                          "STDOUT"};
    EXPECT_EQ(run_command(web).output, "640x360@25,off\n");
    // Replaced as editors do: a new file renamed over the old one.
    ASSERT_TRUE(write_file(inputs_dir + "/list.new", "1280x720@50\n"));
    ASSERT_EQ(rename((inputs_dir + "/list.new").c_str(), (inputs_dir + "/list").c_str()), 0);
    EXPECT_EQ(run_command(web).output, "1280x720@50\n");

    // The LAN side of that unit, and a disk plugged into it with its files in a folder
    // the sandbox shows (the build folder).
    EXPECT_NE(run_command({"env", port, source_dir() + "/sandbox/lan", "ip", "-4", "-o", "addr", "show", "lan0"})
                  .output.find("192.168.1.1/24"),
              std::string::npos);
    ASSERT_EQ(mkdir((build + "/disk").c_str(), 0755), 0);
    command_result insert = run_command(
        {"env", port, source_dir() + "/sandbox/disk", "insert", "sda", "vfat", "1000", "--folder", build + "/disk"});
    EXPECT_EQ(insert.status, 0) << insert.output;
    EXPECT_EQ(run_command({"env", port, source_dir() + "/sandbox/lan", "cat", "/run/sandbox/disks/sda1/type"}).output,
              "vfat\n");
    command_result no_folder = run_command(
        {"env", port, source_dir() + "/sandbox/disk", "insert", "sda", "vfat", "1000", "--folder", build + "/none"});
    EXPECT_EQ(no_folder.status, 125);
    EXPECT_EQ(no_folder.output, "sandbox/disk: no folder \"" + build + "/none\"\n");

    // No unit on another port: both say so.
    int other = free_loopback_port();
    for (const char* command : {"lan", "disk"}) {
        command_result r = run_command({"env", "ENCODERD_WEB_PORT=" + std::to_string(other),
                                        source_dir() + "/sandbox/" + command, "remove", "sda"});
        EXPECT_EQ(r.status, 125) << command;
        EXPECT_EQ(r.output, std::string("sandbox/") + command + ": not inside a sandbox, and no unit started by " +
                                "./run.sh runs here with web port " + std::to_string(other) +
                                " (ENCODERD_WEB_PORT names the port it was started with)\n");
    }
    kill(run.script.pid(), SIGTERM);
    EXPECT_EQ(run.script.wait_exit(30000), 0) << run.script.output();
    EXPECT_EQ(processes_with(run.token), 0);
    struct stat gone;
    EXPECT_NE(stat((source_dir() + "/sandbox/state/unit-" + std::to_string(run.web_port) + ".pid").c_str(), &gone), 0);
}

namespace {

// A build folder whose encoderd is a stand-in that lives as the unit does: at each
// start it prints "start N" with what it finds in /tmp (the test's own folder left
// out) and in /nodu/starts, then leaves a file in /tmp and its number in /nodu/starts,
// answers on 80 ("web in run N") and 8554, and every half second kicks the watchdog
// and sends a datagram to the multicast group 238.0.0.1:1234.
std::string kicking_unit(const std::string& name)
{
    const std::string build = scratch_path(name);
    if (mkdir(build.c_str(), 0755) != 0 ||
        !write_file(build + "/encoderd",
                    "#!/bin/bash\n"
                    "run=${SANDBOX_BOOT_RUN#*.}\n"
                    "echo \"start $run tmp: $(ls -A /tmp | grep -v '^encoderd_test' | tr '\\n' ' ')"
                    "nodu: $(cat /nodu/starts 2>/dev/null | tr '\\n' ' ')\"\n"
                    "touch /tmp/unit-was-here\n"
                    "echo $run >>/nodu/starts\n"
                    "socat TCP-LISTEN:80,reuseaddr,fork SYSTEM:\"echo web in run $run\" &\n"
                    "socat TCP-LISTEN:8554,reuseaddr,fork SYSTEM:'echo rtsp' &\n"
                    // The datagrams come from a bash of their own, so that the
                    // unit's process is the only ./encoderd; it says nothing when a
                    // restart kills its sleep under it. The kicks start no
                    // program: on a machine busy starting programs they still come
                    // every half second (read waits on a pipe that stays empty).
                    "bash -c 'while :; do echo tick | socat -u STDIN UDP4-DATAGRAM:238.0.0.1:1234 2>/dev/null;"
                    " sleep 0.5; done' 2>/dev/null &\n"
                    "exec 6< <(exec sleep infinity)\n"
                    "exec 5<>/dev/watchdog\n"
                    "while :; do\n"
                    "  printf '\\0' >&5\n"
                    "  read -t 0.5 -u 6\n"
                    "done\n") ||
        chmod((build + "/encoderd").c_str(), 0755) != 0)
        return "";
    return build;
}

// The host PID of the stand-in unit's own process (bash running ./encoderd) of the
// script that carries token; -1 when none runs.
pid_t standin_unit_pid(const std::string& token)
{
    const auto found = sandbox_peers::processes_where([&](const std::string& cmdline, const std::string& environ) {
        return cmdline == std::string("/bin/bash\0./encoderd\0", 21) && environ.find(token) != std::string::npos;
    });
    return found.empty() ? -1 : found.back();
}

// The start of the watchdog's lines; what follows names what the unit did.
const std::string watchdog_line = "sandbox/boot: watchdog: the unit ";

}  // namespace

// The watchdog: a unit killed (as a crash) and one stopped (SIGSTOP, it no longer kicks)
// are restarted once the time-out has passed, and the script prints its lines again.
// Each start finds an empty /tmp (but for the image's files) and the /nodu of the runs
// before; a LAN-side receiver joined to the unit's multicast group on lan0 before
// receives again after each restart without joining again, on the same interface;
// nothing else is printed, and the stop leaves nothing behind.
TEST(unit_script, the_watchdog_restarts_a_unit_that_died_or_stopped_kicking)
{
    const std::string build = kicking_unit("kicking");
    ASSERT_FALSE(build.empty());
    const std::string mounts_before = read_file("/proc/self/mountinfo");
    unit_run run;
    setenv("SANDBOX_WATCHDOG_TIMEOUT", "4", 1);
    const bool started = run.start(build, 60);
    unsetenv("SANDBOX_WATCHDOG_TIMEOUT");
    ASSERT_TRUE(started);
    ASSERT_TRUE(run.wait_lines(120000)) << run.script.output();
    const std::string port = "ENCODERD_WEB_PORT=" + std::to_string(run.web_port);
    const std::string lan = source_dir() + "/sandbox/lan";

    background_process receiver;
    ASSERT_TRUE(receiver.start({"env", port, lan, "python3", source_dir() + "/tests/sandbox/lan_receiver.py"}));
    ASSERT_TRUE(wait_until([&] { return sandbox_peers::received(receiver.output()) > 0; }, 60000, 100)) << receiver.output();
    const std::string lan0_before = run_command({"env", port, lan, "ip", "-o", "link", "show", "lan0"}).output;

    struct event {
        const char* name;
        int signal;
        const char* line;  // what the watchdog's line says after watchdog_line
    };
    int runs = 1;
    for (const event& e : {event{"SIGKILL", SIGKILL, "ended (killed by SIGKILL); restarting it\n"},
                           event{"SIGSTOP", SIGSTOP, "stopped kicking (no kick for "}}) {
        SCOPED_TRACE(e.name);
        const pid_t unit = standin_unit_pid(run.token);
        ASSERT_GT(unit, 0);
        ASSERT_EQ(kill(unit, e.signal), 0);
        ++runs;
        ASSERT_TRUE(wait_until([&] { return count(run.script.output(), run.rtsp_line()) == size_t(runs); }, 120000))
            << run.script.output();
        EXPECT_EQ(count(run.script.output(), watchdog_line), size_t(runs - 1)) << run.script.output();
        EXPECT_EQ(count(run.script.output(), watchdog_line + e.line), 1u) << run.script.output();
        EXPECT_EQ(from_port(run.web_port), "web in run " + std::to_string(runs) + "\n");
        const long back = sandbox_peers::received(receiver.output());
        EXPECT_TRUE(wait_until([&] { return sandbox_peers::received(receiver.output()) > back + 2; }, 60000, 100))
            << receiver.output();
    }
    EXPECT_EQ(count(receiver.output(), "joined"), 1u);
    EXPECT_EQ(run_command({"env", port, lan, "ip", "-o", "link", "show", "lan0"}).output.substr(0, 10),
              lan0_before.substr(0, 10));

    const std::string out = run.script.output();
    const size_t first = out.find("start 1 tmp: ");
    ASSERT_NE(first, std::string::npos) << out;
    const std::string image_tmp = out.substr(first + 13, out.find("nodu:", first) - first - 13);
    EXPECT_EQ(image_tmp.find("unit-was-here"), std::string::npos);
    EXPECT_NE(out.find("start 2 tmp: " + image_tmp + "nodu: 1 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("start 3 tmp: " + image_tmp + "nodu: 1 2 \n"), std::string::npos) << out;
    EXPECT_EQ(unexpected_lines(out, {"start ", "web: ", "rtsp: ", watchdog_line}), "");
    run.stop_and_check_gone(mounts_before);
    EXPECT_EQ(unexpected_lines(run.script.output(), {"start ", "web: ", "rtsp: ", watchdog_line}), "");
}

// What must not keep a unit going: a watchdog or start time-out of 0 is refused at
// once; a unit that never comes up (it exits, with 0 or an error, or crashes at every
// start, or hangs before it opens the watchdog) is reset with a line that says what it
// did and is stopped at its third start, with that reason, under the default restart
// limit; the launcher says it has not come up rather than printing its URLs. One
// killed at every start while its reboot waits out its delay is restarted up to the
// limit and then stopped with the reason. Each ends the script with a non-zero status
// and leaves nothing behind.
TEST(unit_script, bad_watchdog_input_ends_with_a_clear_line_within_the_limit)
{
    struct row {
        std::string name;
        std::string body;      // the stand-in encoderd after #!/bin/bash
        std::string timeout;   // SANDBOX_WATCHDOG_TIMEOUT
        std::string start;     // SANDBOX_START_TIMEOUT
        std::string limit;     // SANDBOX_REBOOT_LIMIT ("": the default)
        bool kill_at_start;    // the test kills the unit once it printed "start"
        int status;
        std::string reset;     // what each watchdog line says the unit did ("": not checked)
        std::string last_line;
        size_t starts;
    };
    const auto never_up = [](const std::string& what) {
        return "sandbox/boot: watchdog: the unit did not come up at 3 starts in a row (the last: " + what +
               "): not restarting it again\n";
    };
    // (Which time-out runs out first is certain: the other is far longer.)
    const std::string hang = "the unit has not kicked it within 3 s of its start (it hangs before it comes up)";
    const std::vector<row> rows = {
        {"zero", "echo start; exec sleep 600\n", "0", "60", "", false, 125, "",
         "sandbox/boot: SANDBOX_WATCHDOG_TIMEOUT \"0\" is not a watchdog time-out: give whole seconds, 1 or more\n", 0},
        {"zero_start", "echo start; exec sleep 600\n", "1", "0", "", false, 125, "",
         "sandbox/boot: SANDBOX_START_TIMEOUT \"0\" is not a start time-out: give whole seconds, 1 or more\n", 0},
        {"exits_0", "echo start; exit 0\n", "2", "600", "", false, 1,
         "the unit ended (exit status 0) before it came up",
         never_up("the unit ended (exit status 0) before it came up"), 3},
        {"crashes", "echo start; kill -SEGV $$\n", "2", "600", "", false, 1,
         "the unit ended (killed by SIGSEGV) before it came up",
         never_up("the unit ended (killed by SIGSEGV) before it came up"), 3},
        {"hangs", "echo start; exec sleep 600\n", "600", "3", "", false, 1, hang, never_up(hang), 3},
        {"killed_in_pause",
         "socat TCP-LISTEN:80,reuseaddr,fork SYSTEM:'echo web' &\n"
         "exec 5<>/dev/watchdog; printf '\\0' >&5\n"
         "reboot -d 3 &\n"
         "echo start; wait\n",
         "2", "600", "3:600", true, 1, "", "", 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string build = scratch_path("bad_" + r.name);
        ASSERT_EQ(mkdir(build.c_str(), 0755), 0);
        ASSERT_TRUE(write_file(build + "/encoderd", "#!/bin/bash\n" + r.body));
        ASSERT_EQ(chmod((build + "/encoderd").c_str(), 0755), 0);
        const std::string mounts_before = read_file("/proc/self/mountinfo");
        unit_run run;
        setenv("SANDBOX_WATCHDOG_TIMEOUT", r.timeout.c_str(), 1);
        setenv("SANDBOX_START_TIMEOUT", r.start.c_str(), 1);
        if (!r.limit.empty())
            setenv("SANDBOX_REBOOT_LIMIT", r.limit.c_str(), 1);
        const bool started = run.start(build, 1);
        unsetenv("SANDBOX_WATCHDOG_TIMEOUT");
        unsetenv("SANDBOX_START_TIMEOUT");
        unsetenv("SANDBOX_REBOOT_LIMIT");
        ASSERT_TRUE(started);
        size_t killed = 0;
        const bool ended = wait_until(
            [&] {
                if (r.kill_at_start && count(run.script.output(), "start\n") > killed) {
                    const pid_t unit = standin_unit_pid(run.token);
                    if (unit > 0 && kill(unit, SIGKILL) == 0)
                        ++killed;
                }
                return !run.script.running();
            },
            240000, 100);
        ASSERT_TRUE(ended) << run.script.output();
        const std::string out = run.script.output();
        EXPECT_EQ(run.script.wait_exit(0), r.status) << out;
        EXPECT_EQ(count(out, "start\n"), r.starts) << out;
        if (!r.reset.empty()) {
            // Every start but the last was reset with the reason, and none came up.
            EXPECT_EQ(count(out, "sandbox/boot: watchdog: " + r.reset + "; restarting it\n"), r.starts - 1) << out;
            // (A start reset before the launcher's 1 s passed is not told.)
            EXPECT_GE(count(out, "sandbox/unit: the unit has not come up: nothing answers on its web port (80)"), 1u)
                << out;
            EXPECT_EQ(count(out, "web: "), 0u) << out;
        }
        if (!r.last_line.empty())
            EXPECT_NE(out.find(r.last_line), std::string::npos) << out;
        else
            EXPECT_NE(out.find("not restarting it again"), std::string::npos) << out;
        EXPECT_EQ(out.find("see its output above for why)"), std::string::npos) << out;
        EXPECT_EQ(unexpected_lines(out, {"start", "web: ", "rtsp: ", "sandbox/boot: ", "sandbox/unit: "}), "");
        EXPECT_EQ(processes_with(run.token), 0);
        EXPECT_FALSE(wait_for_port(run.web_port, 0));
        EXPECT_EQ(read_file("/proc/self/mountinfo"), mounts_before);
    }
}
