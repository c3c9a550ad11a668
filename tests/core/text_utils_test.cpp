/*
 * Checks two separate helpers: conversions on text and request parameters, and the setting of a
 * serial line from a string of words. The text tests mix well-formed and broken input, since most
 * of these functions leave what they cannot interpret as it was or report it through their return
 * value. The serial test uses a pseudo-terminal, so real termios settings can be read back without
 * a serial port.
 */
#include "core/serial_mode.h"
#include "core/text_utils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <termios.h>
#include <unistd.h>

TEST(text_utils, split_lines)
{
    struct { std::string text; std::vector<std::string> lines; } cases[] = {
        {"", {}},
        {"x\n", {"x"}},
        {"\r\n", {""}},
        {"a\r\nb", {"a", "b"}},
        {"a\n\nb\r", {"a", "", "b"}},
    };
    for (const auto& c : cases) {
        // The entry already present shows that split_lines appends. A final newline adds no empty
        // line, and a trailing carriage return is dropped even when no newline follows it.
        std::vector<std::string> lines{"kept"};
        split_lines(c.text.data(), c.text.size(), lines);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(lines, expected) << testing::PrintToString(c.text);
    }
}

TEST(text_utils, find_param_family)
{
    // "n" appears twice and the first one wins; its "12abc" is read up to the first non-digit,
    // giving 12.
    request_params params = {{"n", "12abc"}, {"u", "4000000000"}, {"n", "99"}, {"name", "x"}};
    int number = 7;
    EXPECT_EQ(find_param_int(params, "n", number), 1);
    EXPECT_EQ(number, 12);
    EXPECT_EQ(find_param_int(params, "missing", number), 0);
    EXPECT_EQ(number, 12);
    // 4000000000 is above the largest 32-bit int, 2147483647, so it needs the unsigned variant.
    unsigned big = 0;
    EXPECT_EQ(find_param_uint(params, "u", big), 1);
    EXPECT_EQ(big, 4000000000u);
    std::string value = "old";
    // "nam" is only a prefix of "name"; names have to match in full, and a miss leaves value
    // alone.
    EXPECT_EQ(find_param(params, "nam", value), 0);
    EXPECT_EQ(value, "old");
    EXPECT_EQ(find_param(params, "name", value), 1);
    EXPECT_EQ(value, "x");
}

TEST(text_utils, url_decode_and_encode)
{
    // Decoding works in place and returns the new length: "+" becomes a space and %41 becomes A,
    // while the invalid %zz and the cut-off %4 stay, so 11 characters shrink to 9.
    std::string text = "a+b%41%zz%4";
    EXPECT_EQ(url_decode(text), 9u);
    EXPECT_EQ(text, "a bA%zz%4");
    std::string lower = "%2f%2F%";
    url_decode(lower);
    EXPECT_EQ(lower, "//%");
    EXPECT_EQ(url_encode("a b/-._~"), "a+b%2F-._%7E");
}

TEST(text_utils, to_utf16_gives_code_units_in_order)
{
    std::u16string wide;
    // One byte for A and three for the other character become two code units, with no byte order
    // mark in front.
    ASSERT_EQ(to_utf16("A\xE4\xB8\xAD", wide, "UTF-8"), 0);   // A and 中
    EXPECT_EQ(wide, u"A\u4E2D");
    wide.clear();
    ASSERT_EQ(to_utf16("\xD6\xD0", wide, "GBK"), 0);   // 中 in GBK
    EXPECT_EQ(wide, u"\u4E2D");
    EXPECT_EQ(to_utf16("x", wide, "no-such-charset"), -1);
    EXPECT_EQ(to_utf16("\xFF\xFE", wide, "UTF-8"), -1);
}

TEST(text_utils, file_checksum_is_crc16_arc)
{
    char name[] = "/tmp/checksum_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_EQ(write(fd, "123456789", 9), 9);
    close(fd);
    std::string text;
    EXPECT_EQ(file_checksum(name, text), 1);
    // The checksum is given as decimal text: 0xBB3D is "47933".
    EXPECT_EQ(text, std::to_string(0xBB3D));   // the CRC-16/ARC check value
    unlink(name);
    EXPECT_EQ(file_checksum("/nonexistent/file", text), 0);
}

TEST(serial_mode, words_set_speed_flags_and_raw_mode)
{
    // The other end of a pseudo-terminal can be opened only after grantpt and unlockpt; O_NOCTTY
    // keeps it from becoming the test's controlling terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int fd = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);

    ASSERT_EQ(set_serial_mode(fd, "115200 raw"), 0);
    struct termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), B115200);
    EXPECT_EQ(cfgetospeed(&tio), B115200);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON), 0u);
    // With VMIN 1 and VTIME 0, a blocking read returns as soon as one byte is there and has no
    // time limit.
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 0);

    // Tabs and newlines separate words as spaces do, an unknown word is skipped without an error,
    // and parodd sets its flag even though parity is off.
    ASSERT_EQ(set_serial_mode(fd, "9600\t-parenb\ncs8 parodd unknownword"), 0);
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B9600);
    EXPECT_EQ(tio.c_cflag & PARENB, 0u);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(tio.c_cflag & PARODD, 0u);

    close(fd);
    close(master);
    EXPECT_EQ(set_serial_mode(fd, "9600"), -1);
}
