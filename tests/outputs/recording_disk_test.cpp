// The recording disk in the sandbox, with its stand-in disks (sandbox/disk): which
// node mounts with which file system, the disk words, space limits, removal, the
// deletion of recordings and the record list.
#include <gtest/gtest.h>

#include "core/settings.h"
#include "outputs/disk_recorder.h"
#include "outputs/recording_disk.h"
#include "outputs/usb_monitor.h"
#include "tests/support/unit_process.h"

#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using unit_support::run_command;

namespace {

const std::string disk_dir = "/tmp/disk/";

int sandbox_disk(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {unit_support::source_dir() + "/sandbox/disk"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_command(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.status;
}

// A file of the given length that takes no room (the stand-in counts lengths).
void sparse_file(const std::string& path, off_t length)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, length), 0);
    close(fd);
}

std::set<std::string> disk_files()
{
    std::set<std::string> names;
    std::string out = unit_support::shell_output("ls -A /tmp/disk/ 2>/dev/null");
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        names.insert(out.substr(at, end - at));
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return names;
}

// Every case starts with no disk plugged in and nothing mounted.
class recording_disk : public ::testing::Test {
protected:
    void SetUp() override
    {
        default_config(device_probes{[](const char*, std::string&) { return -1; }, [] { return 0; }});
        clean();
    }
    void TearDown() override { clean(); }
    void clean()
    {
        if (is_mount_point(disk_dir.c_str()))
            disk_umount();
        for (const char* d : {"sda", "mmcblk0", "mmcblk1"})
            sandbox_disk({"remove", d});
        run_command({"rm", "-rf", "/run/sandbox/disks"});
        g_system_config.disk_mounted = 0;
        g_system_config.disk_exist = 0;
    }
};

} // namespace

TEST_F(recording_disk, mounts_the_first_node_that_a_file_system_accepts)
{
    struct disk_case {
        const char* what;
        std::vector<std::vector<std::string>> disks;   // sandbox/disk insert arguments
        int exist, unformat, mounted, is_usb, full;
        const char* node_journal;   // the mount call that succeeded
    } cases[] = {
        {"USB disk, FAT partition", {{"sda", "vfat", "32768"}}, 1, 0, 1, 1, 0, "mount -t vfat /dev/sda1 /tmp/disk/"},
        {"USB disk without partitions, exFAT", {{"sda", "exfat", "32768", "--whole"}}, 1, 0, 1, 1, 0,
         "mount -t exfat /dev/sda /tmp/disk/"},
        {"USB disk and SD card", {{"mmcblk0", "vfat", "32768"}, {"sda", "vfat", "32768"}}, 1, 0, 1, 1, 0,
         "mount -t vfat /dev/sda1 /tmp/disk/"},
        {"SD card, NTFS", {{"mmcblk1", "ntfs", "32768"}}, 1, 0, 1, 0, 0, "ntfs-3g /dev/mmcblk1p1 /tmp/disk/"},
        {"unknown file system", {{"sda", "ext4", "32768"}}, 1, 1, 0, -1, 1, nullptr},
        {"800 MiB disk", {{"sda", "vfat", "800"}}, 1, 0, 1, 1, 1, "mount -t vfat /dev/sda1 /tmp/disk/"},
        {"no disk", {}, 0, 1, 0, -1, 1, nullptr},
    };
    for (const auto& c : cases) {
        clean();
        for (auto args : c.disks) {
            args.insert(args.begin(), "insert");
            sandbox_disk(args);
        }
        g_system_config.is_usb = 7;
        const std::string journal_before = unit_support::read_file(getenv("SANDBOX_JOURNAL"));
        int result = disk_check_mount();
        const std::string journal = unit_support::read_file(getenv("SANDBOX_JOURNAL")).substr(journal_before.size());
        auto& sys = g_system_config;
        EXPECT_EQ(int(sys.disk_exist), c.exist) << c.what;
        EXPECT_EQ(int(sys.disk_unformat), c.unformat) << c.what;
        EXPECT_EQ(int(sys.disk_mounted), c.mounted) << c.what;
        EXPECT_EQ(is_mount_point(disk_dir.c_str()), c.mounted) << c.what;
        EXPECT_EQ(int(sys.disk_full), c.full) << c.what;
        if (c.is_usb >= 0) {
            EXPECT_EQ(int(sys.is_usb), c.is_usb) << c.what;
        }
        if (c.node_journal) {
            EXPECT_NE(journal.find(std::string(c.node_journal) + "\n"), std::string::npos) << c.what << journal;
            // A freshly mounted disk is read-only until a recording starts.
            EXPECT_NE(journal.find("mount -o remount,ro /tmp/disk/\n"), std::string::npos) << c.what;
            EXPECT_TRUE(disk_read_only());
            EXPECT_EQ(result, int(disk_free_space_mb())) << c.what;
        } else {
            EXPECT_NE(result, 0) << c.what;
        }
        if (c.disks.empty()) {
            EXPECT_EQ(result, -1);
        }
    }
}

TEST_F(recording_disk, space_limits)
{
    sandbox_disk({"insert", "sda", "vfat", "32768"});
    ASSERT_EQ(disk_mount(), 32768);
    EXPECT_EQ(disk_total_space_mb(), 32768u);
    EXPECT_EQ(g_system_config.disk_full.load(), 0u);
    struct {
        off_t used_mb;
        int full;
        int check;
    } cases[] = {{32768 - 299, 1, -1}, {32768 - 300, 0, 0}};
    for (const auto& c : cases) {
        sparse_file(disk_dir + "other.bin", c.used_mb << 20);
        EXPECT_EQ(disk_check_space(), int(32768 - c.used_mb));
        EXPECT_EQ(int(g_system_config.disk_full), c.full) << c.used_mb;
        g_system_config.disk_full = 0;
        EXPECT_EQ(disk_check_free_space(), c.check) << c.used_mb;
        EXPECT_EQ(int(g_system_config.disk_full), c.full) << c.used_mb;
    }
}

TEST_F(recording_disk, removal_unmounts_only_the_mounted_kind)
{
    sandbox_disk({"insert", "sda", "vfat", "32768"});
    sandbox_disk({"insert", "mmcblk0", "vfat", "32768"});
    ASSERT_GT(disk_mount(), 0);
    ASSERT_EQ(g_system_config.is_usb.load(), 1u);
    sandbox_disk({"remove", "mmcblk0"});
    EXPECT_EQ(disk_umount_if_removed(), 0);
    EXPECT_EQ(g_system_config.disk_mounted.load(), 1u);
    sandbox_disk({"remove", "sda"});
    EXPECT_EQ(disk_umount_if_removed(), 0);   // unmounted: umount's result
    EXPECT_EQ(g_system_config.disk_mounted.load(), 0u);
    EXPECT_EQ(g_system_config.disk_exist.load(), 0u);
    EXPECT_FALSE(is_mount_point(disk_dir.c_str()));
    EXPECT_EQ(disk_umount_if_removed(), 0);
    EXPECT_NE(disk_umount(), 0);   // nothing left to unmount
}

TEST_F(recording_disk, deletes_recordings_by_name_only)
{
    sandbox_disk({"insert", "sda", "vfat", "32768"});
    ASSERT_GT(disk_mount(), 0);
    const std::set<std::string> others = {"x 20261214_101010.ts", "20261214_101010.ts.bak", "notes.txt",
                                          "2026121_1010100.ts", "a;b.ts"};
    const std::set<std::string> records = {"20261214_101010.ts", "20261214_101011.mp4", "20261214_101012.ts"};
    for (const auto& n : others)
        unit_support::write_file(disk_dir + n, "x");
    for (const auto& n : records)
        unit_support::write_file(disk_dir + n, "x");

    // Refused: too long, not a recording's name, or reaching out of the disk.
    for (const std::string& name : {std::string("2026121410101020261214101010.ts1"), std::string("../disk/20261214_101010.ts"),
                                    std::string("notes.txt"), std::string("*.ts"), std::string("a;b.ts"),
                                    std::string("x 20261214_101010.ts"), std::string("")}) {
        EXPECT_EQ(disk_remove_record(name), -1) << name;
    }
    // A recording's name that is not on the disk.
    EXPECT_EQ(disk_remove_record("20261214_101019.ts"), -2);
    std::set<std::string> all = others;
    all.insert(records.begin(), records.end());
    EXPECT_EQ(disk_files(), all);

    EXPECT_EQ(disk_remove_record("20261214_101011.mp4"), 0);
    all.erase("20261214_101011.mp4");
    EXPECT_EQ(disk_files(), all);
    EXPECT_TRUE(disk_read_only());   // made read-only again after the deletion

    EXPECT_EQ(disk_remove_records(), 0);
    EXPECT_EQ(disk_files(), others);
}

TEST_F(recording_disk, record_list_escapes_names_and_counts_64_bit_sizes)
{
    EXPECT_EQ(record_file_list(), "<record_files>\r\n</record_files>\r\n");   // nothing mounted
    sandbox_disk({"insert", "sda", "vfat", "32768"});
    ASSERT_GT(disk_mount(), 0);
    sparse_file(disk_dir + "20261214_101010.ts", 5LL << 30);
    unit_support::write_file(disk_dir + "a&b <c>.mp4", "12345");
    unit_support::write_file(disk_dir + "notes.txt", "x");
    mkdir((disk_dir + "folder.ts").c_str(), 0755);
    std::string list = record_file_list();
    EXPECT_EQ(list.find("notes.txt"), std::string::npos) << list;
    EXPECT_EQ(list.find("folder.ts"), std::string::npos) << list;
    EXPECT_NE(list.find("<file>\r\n<name>20261214_101010.ts</name>\r\n<size>5368709120</size>\r\n<time>"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("<url>http://192.168.1.168:9588/disk/20261214_101010.ts</url>\r\n</file>\r\n"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("<name>a&amp;b &lt;c&gt;.mp4</name>\r\n<size>5</size>"), std::string::npos) << list;
    EXPECT_NE(list.find("<url>http://192.168.1.168:9588/disk/a%26b%20%3Cc%3E.mp4</url>"), std::string::npos) << list;
    // The document is well-formed XML.
    auto lint = run_command({"xmllint", "--noout", "-"}, list);
    EXPECT_EQ(lint.status, 0) << lint.output << list;
}

TEST(usb_monitor, classifies_whole_disk_events_only)
{
    const std::string soc = "/devices/platform/soc/12310000.usb/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0";
    struct {
        std::string header;
        bool posted;
        int inserted, is_usb;
    } cases[] = {
        {"add@" + soc + "/block/sda", true, 1, 1},
        {"remove@" + soc + "/block/sda", true, 0, 1},
        {"add@/devices/platform/soc/10100000.sdio/mmc_host/mmc0/mmc0:0001/block/mmcblk0", true, 1, 0},
        {"remove@/devices/platform/soc/10100000.sdio/mmc_host/mmc1/mmc1:0001/block/mmcblk1", true, 0, 0},
        {"add@" + soc + "/block/sda/sda1", false, 0, 0},
        {"change@" + soc + "/block/sda", false, 0, 0},
        {"add@/devices/pci0000:00/0000:00:14.0/usb1/1-1/block/sda", false, 0, 0},
        {"add@" + soc + "/block/sdb", false, 0, 0},
        {"add@" + soc + "/block/mmcblk2", false, 0, 0},
        {"add@/devices/platform/soc/", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        int inserted = -1, is_usb = -1;
        EXPECT_EQ(classify_disk_uevent(c.header.c_str(), inserted, is_usb), c.posted) << c.header;
        if (c.posted) {
            EXPECT_EQ(inserted, c.inserted) << c.header;
            EXPECT_EQ(is_usb, c.is_usb) << c.header;
        }
    }
}
