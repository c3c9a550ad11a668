// What ./run.sh promises, through sandbox/unit: the unit runs in a sandbox, one "web:"
// and one "rtsp:" line name URLs that reach it from the host, and SIGTERM stops the
// unit, its forwarders and its sandbox, leaving no process, mount or port behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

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
    int n = 0;
    DIR* proc = opendir("/proc");
    if (!proc)
        return -1;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        std::string env = read_file(std::string("/proc/") + e->d_name + "/environ");
        if (env.find(token) != std::string::npos)
            ++n;
    }
    closedir(proc);
    return n;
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
        return script.start({"env", token, "ENCODERD_BUILD_DIR=" + build_dir,
                             "ENCODERD_WEB_PORT=" + std::to_string(web_port),
                             "ENCODERD_RTSP_PORT=" + std::to_string(rtsp_port),
                             "ENCODERD_UP_TIMEOUT=" + std::to_string(up_timeout_s),
                             source_dir() + "/sandbox/unit"});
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
                    "socat TCP-LISTEN:80,reuseaddr,fork SYSTEM:\"echo web in run ${SANDBOX_BOOT_RUN#*.}\" &\n"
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

    ASSERT_TRUE(write_file(build + "/nodu/reboot-now", ""));
    ASSERT_TRUE(wait_until([&] { return count(run.script.output(), run.rtsp_line()) == 2; }, 120000))
        << run.script.output();
    const std::string out = run.script.output();
    EXPECT_EQ(count(out, run.web_line()), 2u) << out;
    EXPECT_EQ(count(out, "sandbox/boot: the unit reboots (normal)"), 1u) << out;
    EXPECT_TRUE(run.script.running());
    EXPECT_EQ(from_port(run.web_port), "web in run 2\n");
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
