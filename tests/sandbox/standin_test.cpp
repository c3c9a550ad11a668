// The stand-in helper programs inside the sandbox: each call is journaled and answered
// as the real program would answer, scripted answers take precedence, and the daemons
// stay running under their own names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/unit_process.h"

using namespace unit_support;

namespace {

std::string journal()
{
    return read_file(getenv("SANDBOX_JOURNAL"));
}

command_result sh(const std::string& script)
{
    return run_command({"sh", "-c", script});
}

}  // namespace

TEST(standin, answers_and_journal)
{
    struct answer_case {
        std::vector<std::string> argv;
        int status;
        std::string output;   // expected start of the output
        std::string journal;  // expected journal line, empty when the call is not journaled
    };
    const answer_case cases[] = {
        {{"date", "-d", "@0", "+%Y"}, 0, "1970\n", ""},
        {{"date", "-s", "2019.05.01-10:20:30"}, 0, "Wed May  1 10:20:30", "date -s 2019.05.01-10:20:30"},
        {{"date", "-s", "not a date"}, 1, "date: invalid date 'not a date'", "date -s 'not a date'"},
        {{"hwclock", "-w"}, 0, "", "hwclock -w"},
        // Without a stand-in disk (sandbox/disk) there is nothing to mount.
        {{"mount", "-t", "vfat", "/dev/sda1", "/tmp/disk"}, 32, "mount: /tmp/disk: special device /dev/sda1 does not exist.",
         "mount -t vfat /dev/sda1 /tmp/disk"},
        {{"mount", "-o", "remount,ro", "/"}, 0, "", "mount -o remount,ro /"},
        {{"umount", "/tmp/disk"}, 32, "umount: /tmp/disk: not mounted.", "umount /tmp/disk"},
        {{"reboot", "-d", "2"}, 0, "", "reboot -d 2"},
        {{"sync"}, 0, "", "sync"},
        {{"/tmp/ntfs-3g", "/dev/sda1", "/tmp/disk"}, 13, "NTFS signature is missing.", "ntfs-3g /dev/sda1 /tmp/disk"},
        {{"wpa_cli", "-iwlan0", "status"}, 0, "wpa_state=DISCONNECTED\n", "wpa_cli -iwlan0 status"},
        {{"wpa_cli", "-iwlan0", "scan"}, 0, "OK\n", "wpa_cli -iwlan0 scan"},
        {{"lsusb"}, 0, "Bus 001 Device 001: ID 1d6b:0002", "lsusb"},
        {{"/nodu/unrar", "x", "-o+", "/tmp/missing.rar", "/tmp/"}, 1, "", "unrar x -o+ /tmp/missing.rar /tmp/"},
    };
    for (const answer_case& c : cases) {
        const std::string before = journal();
        command_result r = run_command(c.argv);
        EXPECT_EQ(r.status, c.status) << c.argv[0] << ": " << r.output;
        EXPECT_EQ(r.output.compare(0, c.output.size(), c.output), 0) << c.argv[0] << ": " << r.output;
        EXPECT_EQ(journal(), before + (c.journal.empty() ? "" : c.journal + "\n")) << c.argv[0];
    }
    // Reading the mounts is the real listing.
    EXPECT_NE(run_command({"mount"}).output.find(" on /proc type proc"), std::string::npos);
}

TEST(standin, scripted_answers_take_precedence)
{
    const std::string answers = getenv("SANDBOX_ANSWERS");
    ASSERT_TRUE(write_file(answers + "/wpa_cli.status", "wpa_state=COMPLETED\nssid=field\n"));
    ASSERT_TRUE(write_file(answers + "/lsusb", "Bus 001 Device 002: ID 2cb7:0001 Fibocom\n"));
    ASSERT_TRUE(write_file(answers + "/lsusb.exit-status", "0\n"));
    ASSERT_TRUE(write_file(answers + "/wpa_cli", "FAIL\n"));
    ASSERT_TRUE(write_file(answers + "/wpa_cli.exit-status", "255\n"));

    command_result status = run_command({binary_dir() + "/wpa_cli", "-iwlan0", "status"});
    EXPECT_EQ(status.output, "wpa_state=COMPLETED\nssid=field\n");
    EXPECT_EQ(status.status, 0);
    command_result other = run_command({"wpa_cli", "-iwlan0", "bss", "0"});
    EXPECT_EQ(other.output, "FAIL\n");
    EXPECT_EQ(other.status, 255);
    EXPECT_EQ(run_command({"lsusb"}).output, "Bus 001 Device 002: ID 2cb7:0001 Fibocom\n");
}

TEST(standin, daemons_stay_under_their_names)
{
    // Daemonizing calls return at once; foreground ones stay until killed, as the unit
    // starts them with "&". Both are found by name and stopped by killall. Some run
    // from the unit's working directory.
    command_result r = sh(
        "cd " + binary_dir() + " && ntpd -p pool.ntp.org && telnetd && ./hostapd -B hostapd.conf || exit 1;"
        " /tmp/frpc -c /tmp/frpc.ini & /tmp/fibocom-dial & ./remserial -p 5150 & "
        " for p in frpc fibocom-dial remserial; do"
        " for i in $(seq 500); do pidof $p >/dev/null && break; sleep 0.02; done; done;"
        " for p in ntpd telnetd hostapd frpc fibocom-dial remserial; do pidof $p >/dev/null && echo $p; done;"
        " ps | grep 'frpc' | grep -vc grep;"
        " killall ntpd telnetd hostapd frpc fibocom-dial remserial && echo killed");
    EXPECT_EQ(r.output, "ntpd\ntelnetd\nhostapd\nfrpc\nfibocom-dial\nremserial\n1\nkilled\n");
    EXPECT_NE(journal().find("ntpd -p pool.ntp.org\ntelnetd\nhostapd -B hostapd.conf\n"), std::string::npos)
        << journal();
}

TEST(standin, png2bmp_makes_a_24_bit_bitmap)
{
    ASSERT_EQ(run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=32x16", "-frames:v", "1",
                           "/tmp/logo.png"})
                  .status,
              0);
    command_result r = run_command({"/tmp/png2bmp", "/tmp/logo.png", "/tmp/logo.bmp", "5"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("success"), std::string::npos) << r.output;
    const std::string bmp = read_file("/tmp/logo.bmp");
    ASSERT_GT(bmp.size(), 30u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(static_cast<unsigned char>(bmp[28]), 24u);  // bits per pixel
    EXPECT_EQ(journal(), "png2bmp /tmp/logo.png /tmp/logo.bmp 5\n");
}

TEST(standin, unrar_unpacks_into_the_folder)
{
    // The stand-in unpacks whatever archive format bsdtar reads; a tar stands in here.
    ASSERT_EQ(run_command({"mkdir", "-p", "/tmp/src"}).status, 0);
    ASSERT_TRUE(write_file("/tmp/src/upgrade.txt", "v2\n"));
    ASSERT_EQ(run_command({"bsdtar", "-cf", "/tmp/uk.rar", "-C", "/tmp/src", "upgrade.txt"}).status, 0);
    ASSERT_TRUE(write_file("/tmp/upgrade.txt", "old\n"));
    command_result r = run_command({"/nodu/unrar", "x", "-o+", "/tmp/uk.rar", "/tmp/"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_file("/tmp/upgrade.txt"), "v2\n");
    EXPECT_EQ(journal(), "unrar x -o+ /tmp/uk.rar /tmp/\n");
}
