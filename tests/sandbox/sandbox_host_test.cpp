// The sandbox seen from the host: what the unit does to the clock, reboot, mounts,
// processes and files of /etc stays inside, the host is unchanged afterwards, and the
// sandbox refuses to start when it cannot make its namespaces.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/unit_process.h"

using unit_support::command_result;
using unit_support::read_file;
using unit_support::run_command;

namespace {

std::string sandbox_run()
{
    return unit_support::source_dir() + "/sandbox/run";
}

command_result in_sandbox(const std::string& script, const std::string& input = "")
{
    return run_command({sandbox_run(), "sh", "-c", script}, input);
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Mounts and links of the host, to show that a sandbox leaves none behind.
std::string host_mounts()
{
    return read_file("/proc/self/mountinfo");
}

std::string host_links()
{
    return run_command({"ip", "-o", "link", "show"}).output;
}

std::string current_dir()
{
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : "";
}

}  // namespace

TEST(sandbox_host, device_actions_reach_only_the_sandbox)
{
    const std::string tz_before = read_file("/etc/TZ");
    const bool tz_existed = exists("/etc/TZ");
    const std::string resolv_before = read_file("/etc/resolv.conf");
    const std::string mounts_before = host_mounts();
    const time_t before = time(nullptr);

    command_result r = in_sandbox(
        "date -s 2001.01.01-10:00:00 >/dev/null && reboot && reboot -f -d 120 &&"
        " mount -o remount,ro / && hwclock -w &&"
        " echo CST-8 >/etc/TZ && echo 'nameserver 192.168.1.1' >/etc/resolv.conf &&"
        " echo '--journal' && cat \"$SANDBOX_JOURNAL\" &&"
        " echo '--files' && cat /etc/TZ /etc/resolv.conf &&"
        // The real programs are refused: the capabilities are gone.
        " echo '--real' && { /usr/bin/date -s 2001-01-01 2>&1; /usr/bin/mount -o remount,ro / 2>&1;"
        " touch /usr/sandbox-probe 2>&1; } | sed 's/^/real: /'; true");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("--journal\n"
                            "date -s 2001.01.01-10:00:00\n"
                            "reboot\n"
                            "reboot -f -d 120\n"
                            "mount -o remount,ro /\n"
                            "hwclock -w\n"
                            "--files\n"
                            "CST-8\n"
                            "nameserver 192.168.1.1\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("date: cannot set date: Operation not permitted"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("real: mount: /: permission denied"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("real: touch: cannot touch '/usr/sandbox-probe': Read-only file system"),
              std::string::npos)
        << r.output;

    const time_t after = time(nullptr);
    EXPECT_GE(after, before);
    EXPECT_LT(after - before, 60);
    EXPECT_EQ(exists("/etc/TZ"), tz_existed);
    EXPECT_EQ(read_file("/etc/TZ"), tz_before);
    EXPECT_EQ(read_file("/etc/resolv.conf"), resolv_before);
    EXPECT_FALSE(exists("/usr/sandbox-probe"));
    EXPECT_EQ(host_mounts(), mounts_before);
}

TEST(sandbox_host, killall_reaches_only_sandbox_processes)
{
    // A host process named ntpd, as the host's own time daemon would be.
    const std::string ntpd = unit_support::scratch_path("ntpd");
    ASSERT_EQ(symlink("/usr/bin/sleep", ntpd.c_str()), 0);
    unit_support::background_process host_ntpd;
    ASSERT_TRUE(host_ntpd.start({ntpd, "60"}));

    // A killed ntpd may stay a zombie for a moment, until the sandbox's first process
    // reaps it: only live ones count.
    command_result r = in_sandbox(
        "live_ntpd() { for p in $(pidof ntpd); do"
        " grep -q '^State:[[:space:]]*Z' /proc/$p/status 2>/dev/null || return 0; done; return 1; };"
        " ntpd -p pool.ntp.org && live_ntpd && killall ntpd &&"
        " for i in $(seq 500); do live_ntpd || break; sleep 0.02; done;"
        " live_ntpd || echo 'no ntpd left'; grep '^ntpd' \"$SANDBOX_JOURNAL\"");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "no ntpd left\nntpd -p pool.ntp.org\n");
    EXPECT_TRUE(host_ntpd.running());
    host_ntpd.stop();
}

TEST(sandbox_host, marker_environment_and_device_nodes)
{
    command_result r = in_sandbox(
        "test -f /run/encoderd-sandbox && echo marker=$ENCODERD_SANDBOX;"
        " ls /dev | tr '\\n' ' '; echo;"
        // Character devices: only the harmless ones (and the pty master).
        " for f in /dev/* /dev/pts/*; do test -c $f && echo $f; done | tr '\\n' ' '; echo;"
        " find /dev -type b | wc -l; test -f /dev/watchdog && test -f /dev/hi_rtc && echo device-files; cat /dev/tsensor;"
        " hostname; pwd");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output,
              "marker=1\n"
              "fd hi_rtc null ptmx pts random shm stderr stdin stdout tsensor tty urandom watchdog zero \n"
              "/dev/null /dev/ptmx /dev/random /dev/tty /dev/urandom /dev/zero /dev/pts/ptmx \n"
              "0\n"
              "device-files\n"
              "45\n"
              "encoder\n" +
                  current_dir() + "\n");
}

TEST(sandbox_host, eth0_talks_to_the_lan)
{
    command_result r = in_sandbox(
        "ip -o -4 addr show eth0 | awk '{print $4}';"
        " ip route show 224.0.0.0/4;"
        " $SANDBOX_DIR/lan ip -o -4 addr show lan0 | awk '{print $4}';"
        " ping -c 1 -W 2 $SANDBOX_LAN_ADDRESS >/dev/null && echo ping-ok;"
        // A TCP echo on the LAN side, reached from the unit's side.
        " $SANDBOX_DIR/lan socat TCP-LISTEN:5000,bind=$SANDBOX_LAN_ADDRESS,reuseaddr EXEC:cat & "
        " for i in $(seq 500); do echo hello | socat -T 2 - TCP:$SANDBOX_LAN_ADDRESS:5000 2>/dev/null && break;"
        " sleep 0.02; done;"
        // A multicast datagram from the unit, received on the LAN side.
        " $SANDBOX_DIR/lan socat -u UDP4-RECV:5004,ip-add-membership=239.1.2.3:lan0 STDOUT > /tmp/mc & "
        " for i in $(seq 500); do echo multicast | socat -u - UDP4-DATAGRAM:239.1.2.3:5004;"
        " sleep 0.02; test -s /tmp/mc && break; done; head -n 1 /tmp/mc");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output,
              "192.168.1.100/24\n"
              "224.0.0.0/4 dev eth0 scope link \n"
              "192.168.1.1/24\n"
              "ping-ok\n"
              "hello\n"
              "multicast\n");
}

TEST(sandbox_host, passes_status_and_standard_streams)
{
    command_result r = in_sandbox("read line; echo \"out $line\"; echo err >&2; exit 7", "abc\n");
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.output, "out abc\nerr\n");
}

// A program's output is read back whole: lines written at one moment by its
// children through the one shared descriptor all stay, none over another.
TEST(background_process, keeps_every_line_of_writers_at_once)
{
    unit_support::background_process writers;
    ASSERT_TRUE(writers.start({"sh", "-c",
                               "for k in 1 2 3 4; do (i=0; while [ $i -lt 3000 ]; do echo w$k; i=$((i+1)); done) & "
                               "done; wait"}));
    ASSERT_EQ(writers.wait_exit(60000), 0);
    const std::string out = writers.output();
    for (const char* line : {"w1\n", "w2\n", "w3\n", "w4\n"}) {
        size_t n = 0;
        for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
            ++n;
        EXPECT_EQ(n, 3000u) << line;
    }
    EXPECT_EQ(out.size(), 4u * 3000u * 3u);
}

TEST(sandbox_host, refuses_without_namespaces)
{
    struct refusal {
        std::vector<std::string> argv;
        std::string input;
        const char* reason;
    };
    // The unprivileged user may not be able to read the checkout (a clone under /root):
    // bash reads the script from its standard input in /, so the refusal is what it
    // meets whatever the modes of the folders above.
    const std::string script = read_file(sandbox_run());
    ASSERT_FALSE(script.empty());
    const refusal cases[] = {
        {{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "--chdir=/", "bash", "-s", "true"},
         script, "must run as root"},
        {{sandbox_run(), sandbox_run(), "true"}, "", "CAP_SYS_ADMIN is missing"},
    };
    for (const refusal& c : cases) {
        command_result r = run_command(c.argv, c.input);
        EXPECT_EQ(r.status, 125) << r.output;
        EXPECT_NE(r.output.find("sandbox/run: cannot create the sandbox's namespaces"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.reason), std::string::npos) << r.output;
    }
}

TEST(sandbox_host, sigterm_ends_the_sandbox_and_leaves_nothing)
{
    const std::string mounts_before = host_mounts();
    const std::string links_before = host_links();
    unit_support::background_process sandbox;
    ASSERT_TRUE(sandbox.start({sandbox_run(), "sh", "-c", "echo started; exec sleep 60"}));
    // Generous deadlines: a loaded machine builds and takes down sandboxes slowly.
    ASSERT_TRUE(sandbox.wait_for_output("started", 120000)) << sandbox.output();
    EXPECT_EQ(sandbox.stop(60000), 128 + SIGTERM);
    EXPECT_EQ(host_mounts(), mounts_before);
    EXPECT_EQ(host_links(), links_before);
}

TEST(sandbox_host, concurrent_sandboxes_keep_their_own_files)
{
    std::vector<std::unique_ptr<unit_support::background_process>> runs;
    for (int i = 0; i < 4; ++i) {
        runs.push_back(std::make_unique<unit_support::background_process>());
        const std::string n = std::to_string(i);
        ASSERT_TRUE(runs.back()->start({sandbox_run(), "sh", "-c",
                                        "echo " + n + " >/etc/TZ; date -s 2001.01.1" + n +
                                            "-00:00:00 >/dev/null; sleep 0.3; cat /etc/TZ; wc -l <$SANDBOX_JOURNAL"}));
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(runs[i]->wait_exit(120000), 0);
        EXPECT_EQ(runs[i]->output(), std::to_string(i) + "\n1\n");
    }
}

TEST(sandbox_host, extra_folders_are_shown_but_never_over_the_sandbox_own)
{
    const std::string dir = unit_support::scratch_path("bind");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string probe = dir + "/probe";
    // The host's /tmp is asked for too: it must stay hidden behind the sandbox's own.
    char marker[] = "/tmp/sandbox_marker_XXXXXX";
    int fd = mkstemp(marker);
    ASSERT_GE(fd, 0);
    close(fd);
    command_result r = run_command({"env", "SANDBOX_BIND=/nonexistent:/tmp:" + dir, sandbox_run(), "sh",
                                    "-c", "echo inside >" + probe + " && test ! -e " + marker + " && echo ok"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "ok\n");
    EXPECT_EQ(read_file(probe), "inside\n");
    unlink(marker);
}

// A host folder given as the recording disk: plugged in as sda1 with its type and
// size, shown in the sandbox, writable unless write-protected, and mounted only as
// state (the host's mounts do not change).
TEST(sandbox_host, a_host_folder_stands_for_the_recording_disk)
{
    char folder[] = "/tmp/sandbox-disk.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string mounts_before = host_mounts();
    struct {
        std::string spec;
        std::string expected;
        bool written;
    } cases[] = {
        {std::string(folder) + ":exfat:2000", "exfat 2000 0 0\n", true},
        {std::string(folder) + ":vfat:64000:ro", "vfat 64000 1 1\n", false},
    };
    for (const auto& c : cases) {
        unlink((std::string(folder) + "/x.ts").c_str());
        setenv("SANDBOX_DISK", c.spec.c_str(), 1);
        auto r = in_sandbox("d=/run/sandbox/disks/sda1; test -e /dev/sda1 && test -e /dev/sda && "
                            "echo $(cat $d/type $d/size_mb $d/write_protected) $(touch $d/files/x.ts 2>/dev/null; echo $?)");
        unsetenv("SANDBOX_DISK");
        EXPECT_EQ(r.output, c.expected) << c.spec;
        EXPECT_EQ(exists(std::string(folder) + "/x.ts"), c.written) << c.spec;
    }
    EXPECT_EQ(host_mounts(), mounts_before);
    unlink((std::string(folder) + "/x.ts").c_str());
    rmdir(folder);
}
