/*
 * Checks how the system date is set from the real-time clock and how times become text, without
 * moving the host's clock. The fixture points the RTC at a temporary file and holds a shell
 * recorder, so a date change shows up as a recorded command. Tests fill the file, call the clock
 * code, then compare the commands, the file or the returned text.
 */
#include "core/system_clock.h"
#include "platform/os/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

// Local time is UTC in these tests; the RTC is a file of the test's own.
class clock_fixture : public testing::Test {
protected:
    void SetUp() override
    {
        // tzset() makes the C library take up the new TZ, so local-time text is the same on any
        // host.
        setenv("TZ", "UTC0", 1);
        tzset();
        char name[] = "/tmp/rtc_standin_XXXXXX";
        // mkstemp leaves the file empty, so a test that writes nothing starts with an RTC that
        // holds no time.
        int fd = mkstemp(name);
        close(fd);
        rtc_path = name;
        rtc_device_set_path(rtc_path);
    }
    void TearDown() override
    {
        unlink(rtc_path.c_str());
        // The path outlives the fixture, so it is put back to the device before the next test.
        rtc_device_set_path("/dev/hi_rtc");
    }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the clock code reads it.
    void rtc_holds(const std::string& text) { std::ofstream(rtc_path) << text; }
    std::string rtc_text()
    {
        std::ifstream in(rtc_path);
        std::string line;
        std::getline(in, line);
        return line;
    }

    std::string rtc_path;
    shell_recorder shell;
};

// timegm takes the fields as UTC, with years from 1900 and months from 0: 2020-02-29 is stored as
// year 120, month 1, day 29.
time_t utc(int y, int mo, int d, int h, int mi, int s)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

} // namespace

TEST_F(clock_fixture, start_up_date_then_rtc_time_never_the_host_clock)
{
    // A reading from before 2018 counts as a successful read but is not applied, so only the
    // start-up command appears. Unreadable text gives the same single command but a result of -1.
    struct { const char* rtc; int result; std::vector<std::string> commands; } cases[] = {
        {"2019-05-01 10:20:30", 0, {"date -s 2018.03.22-22:22:22", "date -s 2019.05.01-10:20:30"}},
        {"2017-12-31 23:59:59", 0, {"date -s 2018.03.22-22:22:22"}},
        {"garbage", -1, {"date -s 2018.03.22-22:22:22"}},
    };
    for (const auto& c : cases) {
        rtc_holds(c.rtc);
        shell.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(init_system_clock(), c.result) << c.rtc;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(shell.texts(), c.commands) << c.rtc;
        if (c.result < 0) {
            EXPECT_NE(out.find("ioctl: HI_RTC_RD_TIME failed"), std::string::npos);
        }
    }
}

TEST_F(clock_fixture, missing_rtc_keeps_start_up_date)
{
    // The start-up date is set before the RTC is opened, so the failed open leaves that date
    // standing.
    rtc_device_set_path("/nonexistent/hi_rtc");
    testing::internal::CaptureStdout();
    EXPECT_EQ(init_system_clock(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "date -s 2018.03.22-22:22:22\nopen /nonexistent/hi_rtc failed\n");
    EXPECT_EQ(shell.texts(), std::vector<std::string>{"date -s 2018.03.22-22:22:22"});
}

TEST_F(clock_fixture, empty_rtc_reads_the_system_time)
{
    // SetUp left the file empty, and the read then succeeds with the current time; weekday is
    // expected to be 0 whatever the day.
    rtc_time record{};
    ASSERT_EQ(rtc_read(record), 0);
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    EXPECT_EQ(record.year, static_cast<uint32_t>(tm.tm_year + 1900));
    EXPECT_EQ(record.weekday, 0u);
}

TEST_F(clock_fixture, set_system_time_writes_rtc_and_sets_clock_from_2018_on)
{
    set_system_time(utc(2020, 2, 29, 8, 9, 10));
    EXPECT_EQ(rtc_text(), "2020-02-29 08:09:10");
    EXPECT_EQ(shell.texts(), std::vector<std::string>{"date -s 2020.02.29-08:09:10"});

    shell.clear();
    // A 2017 time still goes to the RTC, but no date command follows.
    set_system_time(utc(2017, 6, 1, 0, 0, 0));
    EXPECT_EQ(rtc_text(), "2017-06-01 00:00:00");
    EXPECT_TRUE(shell.texts().empty());
}

TEST_F(clock_fixture, minutes_of_day_only_on_a_set_clock)
{
    // April 2018 is still taken as an unset clock and June 2018 as a set one, so the limit lies
    // between them. For a set clock the result is hours * 60 + minutes: 12:00 gives 720.
    EXPECT_EQ(minutes_of_day_at(utc(2018, 4, 1, 12, 0, 0)), -1);
    EXPECT_EQ(minutes_of_day_at(utc(2017, 12, 1, 12, 0, 0)), -1);
    EXPECT_EQ(minutes_of_day_at(utc(2018, 6, 1, 12, 0, 0)), 720);
    EXPECT_EQ(minutes_of_day_at(utc(2024, 1, 15, 3, 0, 0)), 180);
}

TEST_F(clock_fixture, time_strings)
{
    // 90061 = 86400 + 3600 + 60 + 1, that is one day, one hour, one minute and one second.
    EXPECT_EQ(uptime_string_for(90061), "0000-00-01 01:01:01");
    EXPECT_EQ(uptime_string_for(0), "0000-00-00 00:00:00");
    // 400 days: one year, one month (of 31 days), four days.
    EXPECT_EQ(uptime_string_for(400 * 86400), "0001-01-04 00:00:00");
    mark_start_time();
    EXPECT_LE(seconds_since_start(), 1u);
    // These values change from run to run, so only their lengths are checked.
    EXPECT_EQ(local_time_string().size(), 19u);
    EXPECT_EQ(local_time_string_ms().size(), 23u);
    EXPECT_EQ(local_clock_string().size(), 8u);
    EXPECT_EQ(weekday_name(1), "\xD0\xC7\xC6\xDA\xD2\xBB");   // 星期一 in GBK
    EXPECT_EQ(weekday_name(0), weekday_name(7));              // 星期日
}
