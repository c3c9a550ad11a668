// The settings files of the whole unit: encoderd started in the sandbox without
// settings files writes a complete /nodu/nodu.ini and the /tmp/web/ copies; started
// again, it reads them back and finds nothing to change.
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace unit_support;

namespace {

size_t line_count(const std::string& text)
{
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

// Polls for what the unit printed, up to timeout_ms.
bool wait_for_output(background_process& unit, const std::string& text, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (unit.output().find(text) != std::string::npos) return true;
        if (!unit.running()) return unit.output().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

struct stat stat_of(const std::string& path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st;
}

} // namespace

TEST(settings_unit, first_start_writes_the_files_and_the_next_reads_them_back)
{
    unlink("/nodu/nodu.ini");
    unlink("/nodu/nodu_persistent.ini");
    mkdir("/tmp/web", 0755);
    const std::vector<std::string> argv = {binary_dir() + "/encoderd"};

    background_process first;
    ASSERT_TRUE(first.start(argv, binary_dir()));
    // The load sequence ends with the save; its /nodu/nodu.ini is new, so nothing is
    // printed about it: wait for the complete file instead.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line_count(read_file("/nodu/nodu.ini")) < 2025 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first.stop();
    const std::string written = read_file("/nodu/nodu.ini");
    ASSERT_EQ(line_count(written), 2025u) << first.output();
    EXPECT_EQ(written.rfind("ip:192.168.1.168\n", 0), 0u);
    EXPECT_EQ(written.substr(written.rfind('\n', written.size() - 2) + 1, 4), "mac:");
    const std::string copy = read_file("/tmp/web/nodu.ini");
    EXPECT_EQ(line_count(copy), 2024u);
    EXPECT_EQ(written.compare(0, copy.size(), copy), 0);
    EXPECT_EQ(read_file("/tmp/web/nodu_persistent.ini"), copy);
    EXPECT_EQ(access("/nodu/nodu_persistent.ini", F_OK), -1);
    EXPECT_EQ(stat_of("/nodu/nodu.ini").st_mode & 0777, 0600u);

    const ino_t inode = stat_of("/nodu/nodu.ini").st_ino;
    background_process second;
    ASSERT_TRUE(second.start(argv, binary_dir()));
    EXPECT_TRUE(wait_for_output(second, "/nodu/nodu.ini has the same content.\n", 20000)) << second.output();
    second.stop();
    EXPECT_EQ(read_file("/nodu/nodu.ini"), written);
    EXPECT_EQ(stat_of("/nodu/nodu.ini").st_ino, inode);
}
