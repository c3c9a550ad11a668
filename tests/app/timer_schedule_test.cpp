// The one-second timer's schedule and clock rules, driven by a stepped clock.
#include "app/timer_schedule.h"

#include <gtest/gtest.h>

TEST(timer_schedule, passes_of_each_task_over_an_hour)
{
    // Each task has its own first pass and period: fifth runs at 3, 8, 13 and so on, tenth at 8,
    // 18, 28, probe at 28 + 120k and ntp at 128 + 1200k. In 3600 passes that gives 720 fifths, the
    // last at 3598; the fourth ntp pass would be 3728.
    std::vector<unsigned> fifth, tenth, probe, ntp;
    for (unsigned n = 1; n <= 3600; ++n) {
        timer_due d = timer_due_at(n);
        if (d.fifth) fifth.push_back(n);
        if (d.tenth) tenth.push_back(n);
        if (d.probe) probe.push_back(n);
        if (d.ntp) ntp.push_back(n);
    }
    EXPECT_EQ(fifth.size(), 720u);
    EXPECT_EQ(fifth.front(), 3u);
    EXPECT_EQ(fifth[1], 8u);
    EXPECT_EQ(tenth.front(), 8u);
    EXPECT_EQ(tenth[1], 18u);
    EXPECT_EQ(probe, (std::vector<unsigned>{28, 148, 268, 388, 508, 628, 748, 868, 988, 1108, 1228, 1348, 1468, 1588,
                                            1708, 1828, 1948, 2068, 2188, 2308, 2428, 2548, 2668, 2788, 2908, 3028, 3148,
                                            3268, 3388, 3508}));
    EXPECT_EQ(ntp, (std::vector<unsigned>{128, 1328, 2528}));
}

TEST(timer_schedule, a_clock_jump_requests_exactly_one_rebuild)
{
    clock_jump_check check;
    const time_t start = 1600000000;
    int rebuilds = 0;
    time_t now = start;
    for (int pass = 0; pass < 20; ++pass) {
        now += 5;
        // This pass moves the clock by 7205 seconds. The later passes are again 5 apart and must
        // not count the same jump twice.
        if (pass == 10) now += 7200; // NTP moves the clock by two hours
        rebuilds += check.jumped(now, start);
    }
    EXPECT_EQ(rebuilds, 1);
    // Drift below the limit, either way, is no jump.
    EXPECT_FALSE(check.jumped(now + 1200, start));
    EXPECT_FALSE(check.jumped(now, start));
    // The limit is inclusive: a difference of 1200 seconds is tolerated, 1201 is a jump, backwards
    // too.
    EXPECT_TRUE(check.jumped(now - 1201, start));
}

TEST(timer_schedule, the_scheduled_reboot_fires_once_within_its_minute)
{
    scheduled_reboot reboot;
    // Rounded down to a whole minute (1600000000 becomes 1599999960), so the twelve calls at 0 to
    // 55 seconds share one minute. The minute of the day, 180 for 3:00, is passed separately.
    const time_t three_oclock = 1600000000 - 1600000000 % 60;
    int fired = 0;
    for (int s = 0; s < 60; s += 5) fired += reboot.due(true, 180, 180, three_oclock + s);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(reboot.due(true, 180, 181, three_oclock + 60));
    EXPECT_TRUE(reboot.due(true, 180, 180, three_oclock + 86400)); // the next day
    EXPECT_FALSE(reboot.due(false, 180, 180, three_oclock + 2 * 86400));
    EXPECT_FALSE(reboot.due(true, 180, -1, three_oclock + 3 * 86400)); // clock unset
}
