#include "app/startup.h"
#include "core/settings.h"
#include "core/system_clock.h"
#include "core/system_utils.h"
#include "platform/os/sandbox_marker.h"
#include "platform/os/shell.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Returns a unique path at which no file exists. mkstemp fills in the X's in place, so the name
// has to be a writable array, and it also creates the file, which is removed again to let a test
// begin with it missing.
std::string temp_path()
{
    char name[] = "/tmp/tz_XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    unlink(name);
    return name;
}

} // namespace

TEST(startup, steps_in_order)
{
    std::vector<std::string> names;
    for (const auto& step : default_startup_steps())
        names.push_back(step.name);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "register_main", "load_config", "write_time_zone", "init_system_clock",
                         "mark_start_time", "run_timer", "disk_startup", "input_monitor", "usb_monitor",
                         "apply_wired_network", "g711_init", "ntp_start", "apply_telnetd_switch", "wifi_start",
                         "web_server_start", "rtsp_server_start", "discovery", "timer_monitor", "g4_init"}));
}

TEST(startup, time_zone_file_written_only_when_it_differs)
{
    std::string path = temp_path();
    g_system_config.time_zone = 8;
    // The sign is reversed as in POSIX TZ strings: zone 8, east of Greenwich, gives "ABC-8", and
    // -5 gives "ABC5". The comparison covers the whole text, so a lone missing newline is enough
    // to cause a rewrite.
    struct { const char* before; bool written; } cases[] = {
        {nullptr, true},        // missing file reads as empty
        {"ABC-8\n", false},
        {"ABC-8", true},
        {"ABC8\n", true},
    };
    for (const auto& c : cases) {
        unlink(path.c_str());
        if (c.before)
            save_file(path, c.before);
        // The file ends up with the same text whether it was written or left alone, so the printed
        // line is what tells the two apart.
        testing::internal::CaptureStdout();
        write_time_zone_to(path);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.written ? "ABC-8\n" : "") << (c.before ? c.before : "(missing)");
        EXPECT_EQ(read_file(path), "ABC-8\n");
    }
    g_system_config.time_zone = -5;
    testing::internal::CaptureStdout();
    write_time_zone_to(path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ABC5\n");
    unlink(path.c_str());
}

TEST(startup, telnetd_switch_and_reboot_commands)
{
    shell_recorder shell;
    g_system_config.telnetd_enable = 1;
    apply_telnetd_switch();
    g_system_config.telnetd_enable = 0;
    apply_telnetd_switch();
    EXPECT_EQ(shell.texts(), (std::vector<std::string>{"telnetd &", "killall telnetd"}));

    const std::vector<std::string> fast = {"sync", "ls /", "reboot -d 2 &", "mount -o remount,ro /",
                                           "reboot -f -d 120 &"};
    const std::vector<std::string> slow = {"sync", "ls /", "reboot -d 6 &", "mount -o remount,ro /",
                                           "reboot -f -d 150 &"};
    // The two reboots issue the same commands and differ in their delays alone: 2 and 120 for the
    // fast one, 6 and 150 for the slow one.
    for (auto [reboot, expected] : {std::make_pair(&reboot_system, fast), std::make_pair(&reboot_system_slow, slow)}) {
        shell.clear();
        reboot();
        auto texts = shell.texts();
        // Must stop the test here if too few commands came, because the iterator arithmetic below
        // would otherwise step before the start of the vector.
        ASSERT_GE(texts.size(), expected.size());
        // The Wi-Fi services are stopped first; then the reboot commands.
        EXPECT_EQ(std::vector<std::string>(texts.end() - expected.size(), texts.end()), expected);
    }
}

TEST(startup, handle_sig_prints_for_int_and_term_only)
{
    // The handler is called directly and no signal is raised. Three calls give two lines, so
    // SIGHUP in the middle prints nothing.
    testing::internal::CaptureStdout();
    handle_sig(SIGINT);
    handle_sig(SIGHUP);
    handle_sig(SIGTERM);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "handle_sig\nhandle_sig\n");
}

TEST(startup, encoderd_refuses_to_start_outside_the_sandbox)
{
    if (inside_sandbox())
        GTEST_SKIP() << "inside the sandbox";
    // popen reads only the child's stdout, so stderr is merged into it to catch the refusal
    // wherever it is printed.
    FILE* out = popen(ENCODERD_TEST_EMULATOR ENCODERD_BINARY_DIR "/encoderd 2>&1", "r");
    ASSERT_NE(out, nullptr);
    char text[256] = {0};
    size_t n = fread(text, 1, sizeof text - 1, out);
    // pclose returns a wait status, not the exit code; it has to be known as a normal exit before
    // WEXITSTATUS means anything.
    int status = pclose(out);
    EXPECT_EQ(std::string(text, n), "encoderd: not inside the sandbox; start it with ./run.sh or sandbox/run\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
}
