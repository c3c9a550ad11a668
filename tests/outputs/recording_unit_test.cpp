// The whole unit recording input 0's first stream to a stand-in disk in the sandbox:
// started and stopped through the web API and by disk events, cut into time-named
// segments that ffprobe plays, listed and deleted through the web API; and the disks
// that cannot record (none, unknown file system, write-protected, full).
#include <gtest/gtest.h>

#include "tests/support/unit_process.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using unit_support::run_command;

namespace {

const std::string disk_dir = "/tmp/disk/";

// Generous: on a loaded machine the simulated encoders run far below real time.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 240000)
{
    return unit_support::wait_until(done, timeout_ms, 100);
}

void sandbox_disk(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {unit_support::source_dir() + "/sandbox/disk"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_command(argv);
    ASSERT_EQ(r.status, 0) << r.output;
}

std::string api(const std::string& path)
{
    return run_command({"curl", "-s", "-m", "120", "-u", "admin:tulip", "http://127.0.0.1" + path}).output;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The recordings of a folder, by name, in name order.
std::vector<std::string> recordings(const std::string& folder)
{
    std::vector<std::string> names;
    std::string out = unit_support::shell_output("ls " + folder + " 2>/dev/null");
    std::regex record_name("[0-9]{8}_[0-9]{6}\\.ts");
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        std::string name = out.substr(at, end - at);
        if (std::regex_match(name, record_name))
            names.push_back(name);
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return names;
}

off_t size_of(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

struct probe_result {
    int video_frames = 0;
    double duration = 0;
};

probe_result probe(const std::string& path)
{
    auto r = run_command({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,nb_read_frames:format=duration", "-of", "default=nw=1", path});
    probe_result p;
    size_t at = r.output.find("nb_read_frames=");
    if (r.output.find("codec_name=h264") != std::string::npos && at != std::string::npos)
        p.video_frames = atoi(r.output.c_str() + at + 15);
    at = r.output.find("duration=");
    if (at != std::string::npos)
        p.duration = atof(r.output.c_str() + at + 9);
    return p;
}

class recording_unit : public ::testing::Test {
protected:
    recording_unit()
        : unit("file_record_type:0\nfile_split_time:2\ng0_s0_venc_gop:10\n"
               "g0_vi_cap_width:320\ng0_vi_cap_height:180\n"
               "g1_vi_cap_width:160\ng1_vi_cap_height:90\ng1_vi_cap_framerate:5\n"
               "g2_vi_cap_width:160\ng2_vi_cap_height:90\ng2_vi_cap_framerate:5\n"
               "g3_vi_cap_width:160\ng3_vi_cap_height:90\ng3_vi_cap_framerate:5\n")
    {
        // Small pictures keep the simulated encoders cheap.
        setenv("ENCODERD_SIM_INPUTS", "320x180@25,160x90@5,160x90@5,160x90@5", 1);
    }

    void start()
    {
        ASSERT_TRUE(unit.start());
        ASSERT_TRUE(unit.wait_for_port(80, 120000)) << unit.output();
    }

    // Waits for a line of the unit's output to appear count times.
    bool printed(const std::string& line, size_t count = 1, int timeout_ms = 240000)
    {
        return wait_until([&] { return count_of(unit.output(), line) >= count; }, timeout_ms);
    }

    // The disk was made read-only again after a recording: its file is closed.
    bool read_only_again()
    {
        return wait_until([&] {
            std::string j = unit_support::read_file(getenv("SANDBOX_JOURNAL"));
            size_t rw = j.rfind("mount -o remount,rw /tmp/disk/");
            return rw != std::string::npos && j.find("mount -o remount,ro /tmp/disk/", rw) != std::string::npos;
        });
    }

    unit_support::unit_process unit;
};

} // namespace

TEST_F(recording_unit, records_segments_that_play_then_lists_and_deletes_them)
{
    sandbox_disk({"insert", "sda", "vfat", "4000"});
    start();
    EXPECT_EQ(api("/set_misc?file_record=1"), "succeed");
    ASSERT_TRUE(wait_until([] { return recordings(disk_dir).size() >= 3; })) << unit.output();
    EXPECT_EQ(api("/set_time?file_record=0"), "succeed");
    ASSERT_TRUE(read_only_again()) << unit.output();

    std::vector<std::string> names = recordings(disk_dir);
    ASSERT_GE(names.size(), 3u);
    // The stop ends the last file on a whole frame of both tracks: whole packets, and
    // nothing that the demuxer or the decoders find cut short (a cut audio frame shows
    // as a PES size mismatch, a cut picture as an error while decoding).
    const std::string last = disk_dir + names.back();
    EXPECT_EQ(size_of(last) % 188, 0) << last;
    auto decoded = run_command({"ffmpeg", "-v", "warning", "-i", last, "-f", "null", "-"});
    EXPECT_EQ(decoded.status, 0) << decoded.output;
    for (const char* sign : {"mismatch", "corrupt", "rror while decoding", "Invalid data", "truncat"})
        EXPECT_EQ(decoded.output.find(sign), std::string::npos) << sign << "\n" << decoded.output;
    for (size_t i = 0; i < names.size(); ++i) {
        probe_result p = probe(disk_dir + names[i]);
        EXPECT_GT(p.video_frames, 0) << names[i];
        // Cut on time: every file but the last holds at least the 2 s of one segment
        // (up to the next key frame, which comes late on a loaded machine).
        if (i + 1 < names.size()) {
            EXPECT_GE(p.duration, 1.8) << names[i];
        }
    }

    // The list: every recording with its size and link; a well-formed document.
    std::string list = api("/get_record_files");
    EXPECT_EQ(list.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<record_files>\r\n", 0), 0u) << list;
    EXPECT_EQ(run_command({"xmllint", "--noout", "-"}, list).status, 0) << list;
    for (const auto& name : names) {
        EXPECT_NE(list.find("<name>" + name + "</name>\r\n<size>" + std::to_string(size_of(disk_dir + name)) +
                            "</size>"),
                  std::string::npos)
            << name << list;
        EXPECT_NE(list.find(":9588/disk/" + name + "</url>"), std::string::npos) << name;
    }

    // Removal of one (names that are not a recording's are refused), then of all.
    EXPECT_EQ(api("/set_misc?rm_one_record_file=..%2F..%2Fetc%2Fpasswd"),
              "failed\nrm_one_record_file: refused: not a recording's name");
    EXPECT_EQ(api("/set_misc?rm_one_record_file=" + names[0]), "succeed");
    EXPECT_EQ(api("/set_misc?rm_one_record_file=" + names[0]),
              "failed\nrm_one_record_file: refused: no such recording on the disk");
    std::vector<std::string> rest(names.begin() + 1, names.end());
    EXPECT_EQ(recordings(disk_dir), rest);
    EXPECT_EQ(api("/get_record_files").find(names[0]), std::string::npos);
    EXPECT_EQ(api("/set_misc?rm_record_file=1"), "succeed");
    EXPECT_TRUE(recordings(disk_dir).empty());
    EXPECT_EQ(api("/get_record_files"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<record_files>\r\n</record_files>\r\n");
    unit.stop();
}

TEST_F(recording_unit, disk_events_start_nothing_on_bad_disks_and_a_removal_stops_recording)
{
    start();
    // No disk at all.
    EXPECT_EQ(api("/set_misc?file_record=1"), "failed\nfile_record: refused: no disk");

    // A disk with a file system that none of the three mounts.
    sandbox_disk({"insert", "sda", "ext4", "32768", "--whole"});
    ASSERT_TRUE(printed("insert 1")) << unit.output();
    EXPECT_TRUE(printed("no file system of the disk could be mounted")) << unit.output();
    EXPECT_EQ(api("/set_misc?file_record=1"), "failed\nfile_record: refused: disk has no file system the unit reads");
    sandbox_disk({"remove", "sda"});
    ASSERT_TRUE(printed("remove 1")) << unit.output();

    // A write-protected SD card mounts, but cannot be recorded to.
    sandbox_disk({"insert", "mmcblk0", "vfat", "32768", "--write-protected"});
    ASSERT_TRUE(printed("insert 0")) << unit.output();
    // Mounted by the start itself when the card's partition came after its event;
    // either way the start is refused and the card stays unwritten.
    api("/set_misc?file_record=1");
    ASSERT_TRUE(wait_until([] { return api("/get_status").find("<disk_mount>1</disk_mount>") != std::string::npos; }))
        << unit.output();
    EXPECT_EQ(api("/get_status").find("<recording>1</recording>"), std::string::npos);
    EXPECT_TRUE(recordings(disk_dir).empty());

    // The USB disk is mounted in place of the card once the card is gone; pulling it
    // out while it records stops the recording, and what was written plays.
    sandbox_disk({"remove", "mmcblk0"});
    ASSERT_TRUE(printed("remove 0")) << unit.output();
    sandbox_disk({"insert", "sda", "vfat", "32768"});
    ASSERT_TRUE(printed("insert 1", 2)) << unit.output();
    api("/set_misc?file_record=1");
    const std::string files = "/run/sandbox/disks/sda1/files/";
    ASSERT_TRUE(wait_until([&] {
        auto names = recordings(files);
        return names.size() >= 2 && size_of(files + names.back()) > 100000;
    })) << unit.output();
    size_t closes = count_of(unit.output(), "close record file");
    sandbox_disk({"remove", "sda"});
    ASSERT_TRUE(printed("remove 1", 2)) << unit.output();
    ASSERT_TRUE(printed("close record file", closes + 1)) << unit.output();
    // Unmounted once its file is closed: nothing is listed.
    EXPECT_TRUE(wait_until([] {
        return api("/get_record_files") ==
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<record_files>\r\n</record_files>\r\n";
    })) << unit.output();
    auto names = recordings(files);
    ASSERT_FALSE(names.empty());
    EXPECT_GT(probe(files + names.front()).video_frames, 0);
    unit.stop();
}

// A stand-in disk's file of the given length (sparse), standing for other data.
void fill_disk(const std::string& node, off_t length)
{
    const std::string files = "/run/sandbox/disks/" + node + "/files";
    ASSERT_EQ(run_command({"mkdir", "-p", files}).status, 0);
    int fd = open((files + "/other.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, length), 0);
    close(fd);
}

// A recording that could write nothing is refused at once with the reason, and the
// status says it does not record.
TEST_F(recording_unit, a_start_that_cannot_write_is_refused_with_its_reason)
{
    enum class settles { no_disk, mounted, unmountable };
    struct {
        const char* name;
        // sandbox/disk insert arguments (none: no disk); a mounted disk's size in MiB,
        // which the status shows once its mount has ended.
        std::vector<std::string> disk;
        settles state;
        std::function<void()> prepare;
        std::string reason;
        const char* status_word;         // a status element that tells why, or null
    } cases[] = {
        {"no disk", {}, settles::no_disk, [] {}, "no disk", "<exist>0</exist>"},
        {"type that no output writes", {"sda", "vfat", "4000", "--whole"}, settles::mounted,
         [&] { EXPECT_EQ(api("/set_adv?file_record_type=9"), "succeed"); },
         "file_record_type 9 is not recorded (only 0, MPEG-TS)", nullptr},
        {"unknown file system", {"sda", "ext4", "32768", "--whole"}, settles::unmountable, [] {},
         "disk has no file system the unit reads", "<unformat>1</unformat>"},
        {"write-protected card", {"mmcblk0", "vfat", "32768", "--whole", "--write-protected"}, settles::mounted, [] {},
         "disk is write-protected", nullptr},
        {"full disk", {"sda", "vfat", "1000", "--whole"}, settles::mounted,
         [] { fill_disk("sda", (off_t(701) << 20)); }, "disk full: 299 MiB free (300 needed)", "<full>1</full>"},
        {"disk too small", {"mmcblk1", "vfat", "512", "--whole"}, settles::mounted, [] {},
         "disk too small: 512 MiB (900 needed)", "<full>1</full>"},
    };
    start();
    // The recorder's line stands beside those of the other keys refused.
    EXPECT_EQ(api("/set_misc?file_record=1&sync_time=soon"),
              "failed\nfile_record: refused: no disk\nsync_time: refused: not a number");
    std::string inserted;   // the disk in the slot, if any
    size_t unmountable = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!inserted.empty()) {
            sandbox_disk({"remove", inserted});
            inserted.clear();
            ASSERT_TRUE(wait_until([] { return api("/get_status").find("<exist>0</exist>") != std::string::npos; }))
                << unit.output();
        }
        EXPECT_EQ(api("/set_adv?file_record_type=0"), "succeed");
        c.prepare();
        if (!c.disk.empty()) {
            std::vector<std::string> args = {"insert"};
            args.insert(args.end(), c.disk.begin(), c.disk.end());
            sandbox_disk(args);
            inserted = c.disk[0];
        }
        if (c.state == settles::mounted) {
            const std::string measured = "<totalspace>" + c.disk[2] + "</totalspace>";
            ASSERT_TRUE(wait_until([&] {
                const std::string status = api("/get_status");
                return status.find("<disk_mount>1</disk_mount>") != std::string::npos &&
                       status.find(measured) != std::string::npos;
            })) << unit.output();
        } else if (c.state == settles::unmountable) {
            ASSERT_TRUE(printed("no file system of the disk could be mounted", ++unmountable)) << unit.output();
        }
        EXPECT_EQ(api("/set_misc?file_record=1"), "failed\nfile_record: refused: " + c.reason);
        const std::string status = api("/get_status");
        // Without a disk the status has no record words at all.
        EXPECT_EQ(status.find("<recording>1</recording>"), std::string::npos) << status;
        EXPECT_EQ(status.find("<record>1</record>"), std::string::npos) << status;
        if (c.status_word) {
            EXPECT_NE(status.find(c.status_word), std::string::npos) << status;
        }
        EXPECT_TRUE(recordings(disk_dir).empty());
    }
    // The same request with a disk that can record starts at once.
    sandbox_disk({"remove", inserted});
    ASSERT_TRUE(wait_until([] { return api("/get_status").find("<exist>0</exist>") != std::string::npos; }));
    unlink("/run/sandbox/disks/sda/files/other.bin");
    sandbox_disk({"insert", "sda", "vfat", "4000", "--whole"});
    ASSERT_TRUE(wait_until([] { return api("/get_status").find("<disk_mount>1</disk_mount>") != std::string::npos; }));
    EXPECT_EQ(api("/set_misc?file_record=1"), "succeed");
    EXPECT_TRUE(wait_until([] { return api("/get_status").find("<recording>1</recording>") != std::string::npos; }));
    unit.stop();
}

TEST_F(recording_unit, a_full_disk_stops_recording)
{
    // 1000 MiB, of which other files hold all but 300 MiB and 64 KiB: a few chunks of
    // recording fill it.
    sandbox_disk({"insert", "sda", "vfat", "1000"});
    int fd = open("/run/sandbox/disks/sda1/files/other.bin", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t(700) << 20) - (64 << 10)), 0);
    close(fd);
    start();
    api("/set_misc?file_record=1");
    ASSERT_TRUE(printed("goto_recording 1 0 0 0")) << unit.output();
    ASSERT_TRUE(printed("disk has less than 300 MiB free, recording stops")) << unit.output();
    ASSERT_TRUE(read_only_again()) << unit.output();
    auto names = recordings(disk_dir);
    ASSERT_FALSE(names.empty());
    off_t recorded = 0;
    for (const auto& n : names)
        recorded += size_of(disk_dir + n);
    EXPECT_GE(recorded, off_t(64) << 10);
    EXPECT_GT(probe(disk_dir + names.front()).video_frames, 0);
    // The status says the recording stopped and why; a new start finds the disk full.
    const std::string status = api("/get_status");
    EXPECT_NE(status.find("<full>1</full>"), std::string::npos) << status;
    EXPECT_NE(status.find("<record>0</record>"), std::string::npos) << status;
    EXPECT_NE(status.find("<recording>0</recording>"), std::string::npos) << status;
    EXPECT_EQ(api("/set_misc?file_record=1").rfind("failed\nfile_record: refused: disk full: ", 0), 0u);
    unit.stop();
}
