// Upload targets chosen from file names, the progress text of /up_progress, and the
// writer refusing a second upload while the first is still being written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/os/shell.h"
#include "tests/support/unit_process.h"
#include "web/long_progress.h"
#include "web/upload_target.h"

namespace {

// Exercises uploads from the choice of a target to the finished write. upload_target gets a name
// and the data and either picks a destination or refuses, sometimes with a reason; bitmap_header
// supplies logo data for it. Progress is kept per id in state that outlives a call:
// upload_start_write records it there and api_up_progress turns it into text, so the tests keep to
// ids of their own.
std::string bitmap_header(int width, int height)
{
    // A 14-byte file header and a 40-byte info header with no pixels after them; fields not set
    // below stay zero.
    std::string b(54, '\0');
    b[0] = 'B';
    b[1] = 'M';
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = char((v >> (8 * i)) & 0xff);
    };
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(width));
    put32(22, uint32_t(height));
    b[26] = 1;
    b[28] = 24;
    return b;
}

TEST(upload_target, names_choose_targets_and_logos_are_checked)
{
    // The two differ only in width, 800 against 802, so the refusal of the wide one points at the
    // width check.
    const std::string small = bitmap_header(800, 600), wide = bitmap_header(802, 600);
    const std::string big_png(upload_max_logo_bytes + 1, 'x');
    const std::string settings = "hostname:unit\n", not_settings = "x";
    struct {
        std::string name;
        const std::string* data;
        const char* target; // nullptr: refused
        const char* reason = "";
    } cases[] = {
        {"upgrade_v2.bin", &small, "/nodu/up.rar"},
        {"up1.rar", &small, "/nodu/up.rar"},
        {"up.txt", &small, nullptr},
        {"nodu.ini", &settings, "/nodu/nodu.ini"},
        {"nodu_persistent.ini", &settings, "/nodu/nodu_persistent.ini"},
        // A settings file is checked before it may replace the one in use.
        {"nodu.ini", &not_settings, nullptr, "nodu.ini: line 1 is not a key:value line"},
        {"nodu_persistent.ini", &small, nullptr, "nodu_persistent.ini: holds a NUL byte: not a settings file"},
        {"load", &small, "/nodu/load"},
        {"uImage", &small, "/tmp/uImage"},
        {"uk.bin", &small, "/tmp/uk.rar"},
        {"logo1.bmp", &small, "/nodu/logo1.bmp"},
        {"logo2.bmp", &wide, nullptr},
        {"logo3.png", &small, "/tmp/logo3.png"},
        {"logo4.png", &big_png, nullptr},
        {"logo5.gif", &small, nullptr},
        {"logo;reboot.png", &small, nullptr},
        {"logo$(x).png", &small, nullptr},
        {".nodu.ini", &small, nullptr},
        {"", &small, nullptr},
    };
    for (const auto& c : cases) {
        std::string target, reason;
        bool taken = upload_target(c.name, c.data->data(), c.data->size(), target, reason);
        EXPECT_EQ(taken, c.target != nullptr) << c.name;
        // A refusal without a reason in the table must leave the text empty, and so must an
        // accepted name.
        EXPECT_EQ(reason, c.reason) << c.name;
        // c.target is null for a refused name, and a string must not be compared with a null
        // pointer.
        if (c.target && taken) {
            EXPECT_EQ(target, c.target) << c.name;
        }
    }
    // Both separators count, even mixed in one path: the name starts after the last of either.
    EXPECT_EQ(upload_short_name("C:\\Users\\me\\logo1.bmp"), "logo1.bmp");
    EXPECT_EQ(upload_short_name("dir/sub\\x/nodu.ini"), "nodu.ini");
}

TEST(up_progress, text_for_each_state)
{
    const struct {
        int value;
        const char* text;
    } cases[] = {{-1, "-1"}, {5, "0.05"}, {50, "0.50"}, {99, "0.99"}, {100, "1"}};
    for (const auto& c : cases) {
        long_progress::set_progress("t", c.value);
        api_reply reply;
        api_up_progress(api_request{"/up_progress", {{"id", "t"}}, "", "", 0, 80, 0}, reply);
        EXPECT_EQ(reply.second, c.text) << c.value;
        EXPECT_EQ(reply.first, "text/plain");
    }
    api_reply reply;
    api_up_progress(api_request{"/up_progress", {{"id", "never-set"}}, "", "", 0, 80, 0}, reply);
    // An id that was never set reads as 0, distinct from the -1 of a failure.
    EXPECT_EQ(reply.second, "0");
    // A refusal that a check explained says why on its second line, until the id
    // is used again.
    upload_set_refused("r", "nodu.ini: line 1 is not a key:value line");
    api_up_progress(api_request{"/up_progress", {{"id", "r"}}, "", "", 0, 80, 0}, reply);
    EXPECT_EQ(reply.second, "-1\nnodu.ini: line 1 is not a key:value line");
    long_progress::set_progress("r", 5);
    api_up_progress(api_request{"/up_progress", {{"id", "r"}}, "", "", 0, 80, 0}, reply);
    EXPECT_EQ(reply.second, "0.05");
}

// The first writer blocks on a pipe in place of its file until the test reads it:
// an upload that comes meanwhile is refused, and the first completes normally.
TEST(long_progress, second_upload_during_a_write_is_refused)
{
    shell_recorder shell;
    const std::string target = unit_support::scratch_path("slow.ini");
    // Opening a FIFO for writing blocks until a reader opens it, which keeps the first upload
    // unfinished without relying on timing. The .part suffix must match the name the writer opens.
    ASSERT_EQ(mkfifo((target + ".part").c_str(), 0600), 0);
    const std::string payload(100000, 'a');
    upload_start_write("first", target, std::make_shared<const std::string>(payload));
    upload_start_write("second", unit_support::scratch_path("other.ini"), std::make_shared<const std::string>("b"));
    // Checked without waiting: the refusal must be recorded by the time upload_start_write
    // returns.
    EXPECT_EQ(long_progress::get_progress("second"), -1);

    int fd = open((target + ".part").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string got;
    char block[4096];
    // read returns 0 once the writer has closed its end, so the loop also waits for the whole
    // payload.
    for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;)
        got.append(block, size_t(n));
    close(fd);
    // Joining before the pipe is drained would hang, as the writer would still be blocked on it;
    // after the join the progress is final.
    long_progress::instance().join();
    EXPECT_EQ(got, payload);
    EXPECT_EQ(long_progress::get_progress("first"), 100);
}

} // namespace
