/*
 * Checks that a watchdog that cannot be opened and an LED register that cannot be mapped are
 * reported on standard output and do no further harm.
 */
#include "core/status_leds.h"
#include "platform/device/memmap.h"
#include "platform/device/watchdog.h"

#include <gtest/gtest.h>

// Separate program: the watchdog is opened once per process.
TEST(watchdog, missing_device_is_reported_once_and_not_retried)
{
    watchdog_device_set_path("/nonexistent/watchdog");
    testing::internal::CaptureStdout();
    EXPECT_EQ(kick_watchdog(), 0);
    EXPECT_EQ(kick_watchdog(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open watchdog failed.\n");
}

TEST(watchdog, unmappable_led_register_is_reported_and_left_alone)
{
    memmap_fail_for_test(true);
    testing::internal::CaptureStdout();
    set_led(2, 1);
    set_led(2, 0);
    std::string out = testing::internal::GetCapturedStdout();
    memmap_fail_for_test(false);
    EXPECT_NE(out.find("memmap LED register 0x12240008 failed"), std::string::npos);
    // Mapping works again here, so reading 0 shows that neither set_led call reached the register.
    EXPECT_EQ(memmap_read32(0x12240008), 0u);
}
