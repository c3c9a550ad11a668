// The input-format monitors: the receivers' 44-byte reports and the FPGA's status
// text turn into the groups' capture settings and group rebuilds; garbage on either
// never crashes and never rebuilds a group.
#include "core/settings.h"
#include "media/fpga_status.h"
#include "media/input_monitor.h"
#include "media/pipeline.h"
#include "platform/device/receiver_reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

int no_interface(const char*, std::string&) { return 0; }
int no_modem() { return 0; }

// Fresh default settings, no rebuild pending; the output printed meanwhile.
class input_monitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        default_config(device_probes{no_interface, no_modem});
        for (int g = 0; g < 4; ++g)
            take_group_reset(g);
    }

    // The groups whose rebuild was requested, as "0123" digits.
    static std::string resets()
    {
        std::string out;
        for (int g = 0; g < 4; ++g)
            if (take_group_reset(g))
                out += char('0' + g);
        return out;
    }

    static std::string format_of(int g)
    {
        const group_config& c = g_group_config[g];
        return std::to_string(c.vi_cap_width) + "x" + std::to_string(c.vi_cap_height) + "@" +
               std::to_string(c.vi_cap_framerate) + (c.vi_cap_interlaced ? "i" : "p");
    }

    static void feed(const std::string& bytes)
    {
        for (char c : bytes)
            fpga_status_feed(uint8_t(c));
    }
};

receiver_report report(int index, int32_t w, int32_t h, uint32_t rate, int32_t interlaced, int32_t audio)
{
    receiver_report r;
    r.index = index;
    r.width = w;
    r.height = h;
    r.rate = rate;
    r.interlaced = interlaced;
    r.audio_rate = audio;
    return r;
}

TEST_F(input_monitor, receiver_reports_store_the_format_and_rebuild_the_group)
{
    struct case_t {
        const char* name;
        receiver_report r;
        uint32_t field_to_frame;
        int group;
        const char* printed;
        const char* stored;
    } cases[] = {
        {"field size, field rate halved", report(3, 1920, 540, 60, 0, 48000), 0, 0, "0.v:1920x540i@60 a:48000\n",
         "1920x1080@30i"},
        {"field size, field_to_frame keeps the rate", report(3, 1920, 540, 60, 0, 48000), 1, 0,
         "0.v:1920x540i@60 a:48000\n", "1920x1080@60i"},
        {"25 becomes 30", report(2, 1280, 720, 25, 0, 0), 0, 1, "1.v:1280x720p@30 a:48000\n", "1280x720@30p"},
        {"59 becomes 60", report(1, 1280, 720, 59, 0, 48000), 0, 2, "2.v:1280x720p@60 a:48000\n", "1280x720@60p"},
        {"50 stays", report(0, 720, 576, 50, 0, 48000), 0, 3, "3.v:720x576p@50 a:48000\n", "720x576@50p"},
        {"70 becomes 75", report(0, 1024, 768, 70, 0, 48000), 0, 3, "3.v:1024x768p@75 a:48000\n", "1024x768@75p"},
        {"interlace flag", report(1, 720, 288, 50, 1, 48000), 0, 2, "2.v:720x288i@50 a:48000\n", "720x576@25i"},
        {"4096 wide becomes 3840", report(3, 4096, 2160, 30, 0, 48000), 0, 0, "0.v:4096x2160p@30 a:48000\n",
         "3840x2160@30p"},
    };
    for (const case_t& c : cases) {
        SetUp();
        g_system_config.field_to_frame = c.field_to_frame;
        testing::internal::CaptureStdout();
        it66021_monitor::on_report(c.r);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, std::string(c.printed) + "Request Reset Group " + std::to_string(c.group) + "\n") << c.name;
        EXPECT_EQ(format_of(c.group), c.stored) << c.name;
        EXPECT_EQ(g_group_config[c.group].vi_signal.load(), 1u) << c.name;
        EXPECT_EQ(resets(), std::to_string(c.group)) << c.name;
    }
}

TEST_F(input_monitor, repeated_reports_lost_signal_and_audio_rates)
{
    const receiver_report hd = report(3, 1280, 720, 60, 0, 48000);
    testing::internal::CaptureStdout();
    it66021_monitor::on_report(hd);
    EXPECT_EQ(resets(), "0");
    it66021_monitor::on_report(hd);
    EXPECT_EQ(resets(), "") << "the same format again does nothing";
    // The timer saw no picture in between: the same report rebuilds again.
    g_group_config[0].signal_lost = 1;
    it66021_monitor::on_report(hd);
    EXPECT_EQ(resets(), "0");
    EXPECT_EQ(g_group_config[0].signal_lost.load(), 0u);

    // Width 0 only clears the signal.
    it66021_monitor::on_report(report(3, 0, 0, 0, 0, 0));
    EXPECT_EQ(g_group_config[0].vi_signal.load(), 0u);
    EXPECT_EQ(format_of(0), "1280x720@60p");
    EXPECT_EQ(resets(), "");

    // Groups 2 and 3 take the reported audio rate; 0 and 1 always use 48000.
    g_group_config[3].aenc_input = 0;
    g_group_config[3].ai_samplerate = 48000;
    it66021_monitor::on_report(report(0, 1920, 1080, 30, 0, 44100));
    EXPECT_EQ(g_group_config[3].ai_samplerate, 44100u);
    EXPECT_EQ(g_group_config[3].hdmi_audio_exist.load(), 1u);
    EXPECT_EQ(resets(), "3");
    it66021_monitor::on_report(report(2, 1920, 1080, 30, 0, 0));
    EXPECT_EQ(g_group_config[1].ai_samplerate, 48000u);
    EXPECT_EQ(resets(), "");
    testing::internal::GetCapturedStdout();
}

TEST_F(input_monitor, hostile_receiver_records_change_nothing)
{
    // Whole datagrams as a driver (or anything else on the socket) might send them.
    struct case_t {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    auto datagram = [](const receiver_report& r) {
        std::vector<uint8_t> b(receiver_report_bytes);
        encode_receiver_report(r, b.data());
        return b;
    };
    std::vector<uint8_t> short_one = datagram(report(3, 1280, 720, 60, 0, 48000));
    short_one.resize(receiver_report_bytes - 1);
    std::vector<case_t> cases = {
        {"empty", {}},
        {"header only", std::vector<uint8_t>(receiver_report_header_bytes, 0xff)},
        {"one byte short", short_one},
        {"index above 3", datagram(report(4, 1280, 720, 60, 0, 48000))},
        {"negative index", datagram(report(-1, 1280, 720, 60, 0, 48000))},
        {"huge index", datagram(report(0x7fffffff, 1280, 720, 60, 0, 48000))},
        {"negative width", datagram(report(3, -1280, 720, 60, 0, 48000))},
        {"negative height", datagram(report(3, 1280, -720, 60, 0, 48000))},
        {"zero height", datagram(report(3, 1280, 0, 60, 0, 48000))},
        {"width beyond any input", datagram(report(3, 100000, 720, 60, 0, 48000))},
        {"height that overflows when doubled", datagram(report(3, 1920, 0x7fffffff, 60, 1, 48000))},
        {"all bits set", std::vector<uint8_t>(receiver_report_bytes, 0xff)},
    };
    const std::string before = format_of(0) + format_of(1) + format_of(2) + format_of(3);
    for (const case_t& c : cases) {
        receiver_report r;
        testing::internal::CaptureStdout();
        if (parse_receiver_report(c.bytes.data(), c.bytes.size(), r))
            it66021_monitor::on_report(r);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Request Reset Group"), std::string::npos) << c.name;
        EXPECT_EQ(resets(), "") << c.name;
        EXPECT_EQ(format_of(0) + format_of(1) + format_of(2) + format_of(3), before) << c.name;
    }
    // A long datagram carries its report in its first 44 bytes.
    std::vector<uint8_t> longer = datagram(report(3, 1280, 720, 60, 0, 48000));
    longer.resize(1040, 0xee);
    receiver_report r;
    ASSERT_TRUE(parse_receiver_report(longer.data(), longer.size(), r));
    EXPECT_EQ(r.width, 1280);
    EXPECT_EQ(r.audio_rate, 48000);
}

TEST_F(input_monitor, fpga_status_lines)
{
    struct case_t {
        const char* bytes;
        int group;           // -1: no group changes
        const char* printed; // the monitor's lines
        const char* stored;  // the group's format after the line
    } cases[] = {
        {"1,1280*720P50,#", 1, "1,1280*720P50\nRequest Reset Group 1\n", "1280x720@50p"},
        {"2,1920*1080B30,#", 2, "2,1920*540P30\nRequest Reset Group 2\n", "1920x540@30p"},
        {"3,720*576I25,#", 3, "3,720*576I25\nRequest Reset Group 3\n", "720x576@25i"},
        {"0,1920*1080P60,#", 0, "0,1920*1080P60\nRequest Reset Group 0\n", "1920x1080@60p"},
        // Noise before the group digit and after the second comma is ignored.
        {"xx0,1280*720P60,junk#", 0, "0,1280*720P60\nRequest Reset Group 0\n", "1280x720@60p"},
        // Anything but a digit before the first comma means group 0.
        {"x,800*600P30,#", 0, "0,800*600P30\nRequest Reset Group 0\n", "800x600@30p"},
    };
    for (const case_t& c : cases) {
        SetUp();
        testing::internal::CaptureStdout();
        feed(c.bytes);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.bytes;
        EXPECT_EQ(format_of(c.group), c.stored) << c.bytes;
        EXPECT_EQ(g_group_config[c.group].ai_samplerate, 48000u) << c.bytes;
        EXPECT_EQ(resets(), std::to_string(c.group)) << c.bytes;
    }
    // The same format again: printed, but nothing rebuilt.
    testing::internal::CaptureStdout();
    feed("0,1920*1080P30,#");
    resets();
    feed("0,1920*1080P30,#");
    EXPECT_EQ(resets(), "");
    // Zeros clear the signal only.
    g_group_config[0].vi_signal = 1;
    feed("0,0*0P0,#");
    EXPECT_EQ(g_group_config[0].vi_signal.load(), 0u);
    EXPECT_EQ(format_of(0), "1920x1080@30p");
    testing::internal::GetCapturedStdout();
}

TEST_F(input_monitor, hostile_fpga_lines_change_nothing)
{
    const std::string lines[] = {
        "#",
        "0,#",
        ",1280*720P50,#",                   // no group digit
        "0,1280*720P50#",                   // one comma
        "0,1280x720P50,#",                  // no star
        "0,1280*720Q50,#",                  // no picture letter
        "4,1280*720P50,#",                  // group above 3
        "9,1280*720P50,#",
        "0,99999999999*720P50,#",           // digit runs that would overflow
        "0,1280*4294967297P50,#",
        "0,1280*720P4294967326,#",
        "0,100000*720P50,#",                // beyond any input
        "0,1280*100000P50,#",
        "0,1280*720P100000,#",
        "0,1280*1B30,#",                    // halves to nothing
        "\x01\x02\xff\xfe,\x80*\x7fP\x00,#"s,
        "0,*P,#",
        "0,1280*720P50,",                   // no terminator yet: held back ...
    };
    const std::string before = format_of(0) + format_of(1) + format_of(2) + format_of(3);
    for (const std::string& line : lines) {
        testing::internal::CaptureStdout();
        feed(line);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Request Reset Group"), std::string::npos) << line;
        EXPECT_EQ(resets(), "") << line;
        EXPECT_EQ(format_of(0) + format_of(1) + format_of(2) + format_of(3), before) << line;
    }
    // ... and dropped with whatever came first when the next "#" arrives: the
    // collection holds a first report, which alone counts.
    testing::internal::CaptureStdout();
    feed("1,640*480P60,#");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(resets(), "0");
    EXPECT_EQ(format_of(0), "1280x720@50p");
    // A flood of bytes without "#" does not grow without bound; the next report after
    // a "#" is read normally.
    testing::internal::CaptureStdout();
    feed(std::string(300000, '7'));
    feed("#");
    feed("2,640*480P60,#");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(resets(), "2");
    EXPECT_EQ(format_of(2), "640x480@60p");
}

} // namespace
