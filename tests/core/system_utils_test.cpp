/*
 * Checks the helpers that read and write whole files and report on the machine: program directory,
 * CPU load, memory, chip temperature and network address. Readings that vary by host are only
 * checked for range. Where a path or setting can be replaced, the test supplies its own input and
 * compares exact results, including the value given when the source is missing.
 */
#include "core/settings.h"
#include "core/system_utils.h"
#include "platform/device/chip_sensor.h"

#include <gtest/gtest.h>

#include <unistd.h>

TEST(system_utils, read_and_save_whole_files)
{
    char name[] = "/tmp/utils_XXXXXX";
    close(mkstemp(name));
    // The zero byte at 1024 would cut the content short if it were handled as a C string.
    std::string big(3000, 'x');
    big[1024] = '\0';
    save_file(name, big);
    EXPECT_EQ(read_file(name), big);
    // The file held 3000 bytes before, so reading back exactly 1024 also shows that saving
    // discards the old tail.
    save_file(name, std::string(1024, 'y'));   // a whole number of blocks
    EXPECT_EQ(read_file(name), std::string(1024, 'y'));
    unlink(name);
    // A missing file reads as empty text, so a caller cannot tell it from an empty file.
    EXPECT_EQ(read_file("/nonexistent/file"), "");
    testing::internal::CaptureStdout();
    save_file("/nonexistent/dir/file", "x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open file /nonexistent/dir/file failed\n");
}

TEST(system_utils, exe_path_is_the_program_directory)
{
    EXPECT_EQ(get_exe_path(), ENCODERD_BINARY_DIR "/tests/core/");
}

TEST(system_utils, cpu_and_memory_readings)
{
    unsigned long long busy = 0, idle = 0;
    ASSERT_TRUE(read_proc_stat(busy, idle));
    EXPECT_GT(busy + idle, 0u);
    // The kernel's CPU counters accumulate from boot, so a load figure needs two samples. Even
    // when they are taken back to back, the result has to stay within 0 to 100.
    sample_cpu_usage();
    sample_cpu_usage();
    EXPECT_GE(cpu_usage(), 0);
    EXPECT_LE(cpu_usage(), 100);
    unsigned free_kb = 0, total_kb = 0;
    read_meminfo(free_kb, total_kb);
    EXPECT_GT(total_kb, 0u);
    EXPECT_GT(free_kb, 0u);
    EXPECT_LE(free_kb, total_kb) << "free memory counts MemFree, Buffers and Cached once each";
}

TEST(system_utils, chip_temperature_from_sensor_or_minus_one)
{
    tsensor_set_path("/nonexistent/tsensor");
    EXPECT_EQ(chip_temperature(), -1);
    char name[] = "/tmp/tsensor_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_EQ(write(fd, "57\n", 3), 3);
    close(fd);
    tsensor_set_path(name);
    EXPECT_EQ(chip_temperature(), 57);
    unlink(name);
    tsensor_set_path("/dev/tsensor");
}

TEST(system_utils, eth0_address_prefers_dhcp_results)
{
    // These files belong to the DHCP client handling; outside the sandbox
    // /tmp is the host's, so only a missing file is checked there.
    g_system_config.ip = "192.168.1.168";
    g_system_config.gateway = "192.168.1.1";
    g_system_config.dhcp_enable = 0;
    EXPECT_EQ(get_eth0_ip(), "192.168.1.168");
    EXPECT_EQ(get_eth0_gateway(), "192.168.1.1");
    if (access("/tmp/eth0_dhcp_ip", F_OK) != 0 && access("/tmp/eth0_dhcp_route", F_OK) != 0) {
        // With DHCP on and no result files, the address falls back to the configured one but the
        // gateway does not: it becomes 0.0.0.0.
        g_system_config.dhcp_enable = 1;
        EXPECT_EQ(get_eth0_ip(), "192.168.1.168");
        EXPECT_EQ(get_eth0_gateway(), "0.0.0.0");
    }
}
