// Core behaviour that touches the device's files, clock and helper programs:
// runs only inside the sandbox, where /etc, the journal and the stand-in
// programs are the sandbox's own.
#include "core/icmp_ping.h"
#include "core/settings.h"
#include "app/startup.h"
#include "core/system_clock.h"
#include "core/system_utils.h"
#include "platform/os/sandbox_marker.h"
#include "platform/os/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string journal()
{
    const char* path = getenv("SANDBOX_JOURNAL");
    return path ? read_file(path) : "";
}

int current_year()
{
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    return tm.tm_year + 1900;
}

} // namespace

TEST(sandboxed_core, runs_inside_the_sandbox)
{
    ASSERT_TRUE(inside_sandbox());
    ASSERT_NE(getenv("SANDBOX_JOURNAL"), nullptr);
}

TEST(sandboxed_core, writes_etc_tz_only_when_it_differs)
{
    g_system_config.time_zone = 8;
    // With the file gone, the first call has to write it, which makes the silence of the second
    // call meaningful.
    unlink("/etc/TZ");
    testing::internal::CaptureStdout();
    write_time_zone();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ABC-8\n");
    // The inode number is kept because equal text alone would not reveal a file that had been
    // rewritten under a new inode.
    struct stat before;
    ASSERT_EQ(stat("/etc/TZ", &before), 0);
    testing::internal::CaptureStdout();
    write_time_zone();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    struct stat after;
    ASSERT_EQ(stat("/etc/TZ", &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);   // not replaced
    EXPECT_EQ(read_file("/etc/TZ"), "ABC-8\n");
}

TEST(sandboxed_core, clock_from_rtc_reaches_only_the_stand_in_date)
{
    const std::string rtc = "/tmp/hi_rtc";
    // This date is later than the fixed start-up date, so two date commands are expected: the
    // start-up one, then the RTC value with its dashes turned into dots and its space into a dash.
    save_file(rtc, "2019-05-01 10:20:30\n");
    rtc_device_set_path(rtc);
    int year = current_year();
    EXPECT_EQ(init_system_clock(), 0);
    std::string calls = journal();
    EXPECT_NE(calls.find("date -s 2018.03.22-22:22:22\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("date -s 2019.05.01-10:20:30\n"), std::string::npos) << calls;
    // The machine's clock did not move to 2018 or 2019.
    EXPECT_EQ(current_year(), year);
}

TEST(sandboxed_core, argv_forms_pass_values_without_shell_interpretation)
{
    std::string out;
    // printf repeats its format for each argument, so three values give three "%s|" pieces. A
    // shell would have split at the semicolon and run id.
    EXPECT_EQ(shell_exec_read({"printf", "%s|", "a;b", "$(id)", "c d"}, out), 0);
    EXPECT_EQ(out, "a;b|$(id)|c d|");
    out.clear();
    EXPECT_EQ(shell_read("echo hello", out), 0);
    EXPECT_EQ(out, "hello\n");
    // The program's own exit status comes back as the result, while a program that cannot be
    // started gives -1.
    EXPECT_EQ(shell_exec({"sh", "-c", "exit 7"}), 7);
    EXPECT_EQ(shell_exec({"/nonexistent/program"}), -1);
    // A background program is started and left running; its value stays one word.
    EXPECT_EQ(shell_exec_background({"ntpd", "-p", "pool.example; reboot"}), 0);
    // The call returns without waiting for the program, so the journal entry may come later; this
    // polls up to 100 times at 20 ms, about two seconds.
    for (int i = 0; i < 100 && journal().find("ntpd") == std::string::npos; ++i)
        usleep(20000);
    std::string calls = journal();
    // The quotes in the journal show that the value arrived as one argument; a separate reboot
    // call would have started a line of its own.
    EXPECT_NE(calls.find("ntpd -p 'pool.example; reboot'"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("\nreboot"), std::string::npos) << calls;
}

TEST(sandboxed_core, ping_of_the_loopback_gets_a_reply)
{
    EXPECT_EQ(icmp_ping("127.0.0.1", 2000), 0);
}
