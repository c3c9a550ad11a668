#include "core/status_leds.h"
#include "platform/device/memmap.h"
#include "platform/device/watchdog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

TEST(status_leds, registers_follow_the_table_and_cache_drives_only_changes)
{
    // Stand-in registers start at 0, which the LEDs read as "on": the first
    // cached change to on is the first write.
    set_led_cached(0, 0);
    EXPECT_EQ(memmap_read32(0x12290008), 0u);

    set_led(0, 0);
    set_led(1, 0);
    set_led(2, 0);
    set_led(3, 0);
    EXPECT_EQ(memmap_read32(0x12290008), 2u);
    EXPECT_EQ(memmap_read32(0x12290004), 1u);
    EXPECT_EQ(memmap_read32(0x12240008), 2u);
    EXPECT_EQ(memmap_read32(0x12240004), 1u);

    set_led_cached(1, 1);
    EXPECT_EQ(memmap_read32(0x12290004), 0u);
    EXPECT_EQ(led_state(1), 1);
    // Same state again: the register is not written (a write would show here).
    set_led(1, 0);
    set_led_cached(1, 1);
    EXPECT_EQ(memmap_read32(0x12290004), 1u);

    set_led(7, 1);   // not an LED: nothing happens
    set_activity_led_state(1);
    EXPECT_EQ(activity_led_state(), 1);
}

TEST(status_leds, watchdog_first_kick_writes_two_bytes_then_one_each)
{
    char name[] = "/tmp/watchdog_standin_XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    watchdog_device_set_path(name);
    EXPECT_EQ(kick_watchdog(), 1);
    EXPECT_EQ(kick_watchdog(), 1);
    struct stat st;
    ASSERT_EQ(stat(name, &st), 0);
    EXPECT_EQ(st.st_size, 3);
    unlink(name);
}

TEST(status_leds, board_hooks_return_their_argument)
{
    EXPECT_EQ(record_button_pressed(), 0);
    EXPECT_EQ(set_record_led(3), 3);
    EXPECT_EQ(muxer_idle_hook(9), 9);
    EXPECT_EQ(set_modem_led(2), 2);
    EXPECT_EQ(set_net_led(1), 1);
}
