// The whole unit in the sandbox with the simulated inputs carrying a signal: the
// decoded pictures of every group's stream move and are not the no-signal picture;
// an input switched off at run time shows the no-signal picture and is restarted as
// stalled, and switched on again moves once more.
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

namespace {

using unit_support::run_command;

template <typename Pred> bool eventually(Pred pred, int seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return pred();
}

// MD5 of each of the next three decoded pictures, 0.5 s apart, of the stream of channel id.
std::vector<std::string> picture_hashes(int channel)
{
    const std::string url = "http://127.0.0.1/" + std::to_string(channel) + ".ts";
    std::string out = run_command({"timeout", "30", "ffmpeg", "-v", "error", "-i", url, "-vf", "fps=2", "-frames:v", "4",
                                   "-f", "framemd5", "-"})
                          .output;
    std::vector<std::string> hashes;
    size_t at = 0;
    for (std::string line; at < out.size();) {
        size_t end = out.find('\n', at);
        line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? out.size() : end + 1;
        if (line.empty() || line[0] == '#') continue;
        hashes.push_back(line.substr(line.rfind(',') + 1));
    }
    if (hashes.size() > 1) hashes.erase(hashes.begin()); // the first may still be the start-up picture
    return hashes;
}

bool moving(int channel)
{
    std::vector<std::string> h = picture_hashes(channel);
    if (h.size() < 3) return false;
    return h[0] != h[1] && h[1] != h[2];
}

// The no-signal picture stands still between the changes of the clock overlay, so
// two of the pictures match; a live input never repeats a picture half a second on.
[[maybe_unused]] bool still(int channel)
{
    std::vector<std::string> h = picture_hashes(channel);
    if (h.size() < 3) return false;
    return h[0] == h[1] || h[1] == h[2];
}

// Luma of a picture scaled to 160 x 90, so that pictures of any stream size compare.
constexpr size_t compare_size = 160 * 90;

// The no-signal picture the unit shows (its install folder's nosig.yuv, 1280 x 720 NV12).
std::string nosignal_luma()
{
    return run_command({"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1280x720", "-i",
                        unit_support::binary_dir() + "/nosig.yuv", "-vf", "scale=160:90", "-f", "rawvideo",
                        "-pix_fmt", "gray", "-"})
        .output;
}

// Mean difference per pixel between the no-signal picture and what a viewer of the
// stream of channel id sees now (the third picture, half a second apart); 255 when
// no picture could be decoded.
double difference_from_nosignal(int channel, const std::string& nosignal)
{
    const std::string url = "http://127.0.0.1/" + std::to_string(channel) + ".ts";
    const std::string seen = run_command({"timeout", "30", "ffmpeg", "-v", "error", "-i", url, "-vf",
                                          "fps=2,scale=160:90", "-frames:v", "3", "-f", "rawvideo", "-pix_fmt",
                                          "gray", "-"})
                                 .output;
    if (nosignal.size() != compare_size || seen.size() < compare_size) return 255;
    const char* last = seen.data() + seen.size() / compare_size * compare_size - compare_size;
    double sum = 0;
    for (size_t i = 0; i < compare_size; ++i)
        sum += std::abs(int(uint8_t(last[i])) - int(uint8_t(nosignal[i])));
    return sum / compare_size;
}

// Below the first the viewer sees the no-signal picture (it differs by its scaling,
// coding and the overlays, about 11); the synthetic input lies above the second
// (about 70).
constexpr double nosignal_shown = 25;
constexpr double input_shown = 50;

// The size of the pictures a viewer of the stream of channel id decodes now, "w,h"
// (the fifth picture's: the stream's first pictures may still be from before a
// rebuild).
std::string picture_size(int channel)
{
    const std::string url = "http://127.0.0.1/" + std::to_string(channel) + ".ts";
    std::string out = run_command({"timeout", "30", "ffprobe", "-v", "error", "-select_streams", "v:0",
                                   "-read_intervals", "%+#5", "-show_entries", "frame=width,height", "-of", "csv=p=0",
                                   url})
                          .output;
    std::istringstream lines(out);
    std::string last = "no size: " + out;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && isdigit(static_cast<unsigned char>(line[0]))) last = line;
    return last;
}

// Every group captures 320 x 180, which keeps the simulated encoders cheap.
const std::string small_groups = "g0_vi_cap_width:320\ng0_vi_cap_height:180\ng1_vi_cap_width:320\n"
                                 "g1_vi_cap_height:180\ng2_vi_cap_width:320\ng2_vi_cap_height:180\n"
                                 "g3_vi_cap_width:320\ng3_vi_cap_height:180\n";

// Writes the input list; a new modification time makes the platform read it again.
void set_inputs(const std::string& path, const std::string& list)
{
    static time_t stamp = time(nullptr);
    unit_support::write_file(path, list + "\n");
    stamp += 2;
    utimbuf times{stamp, stamp};
    utime(path.c_str(), &times);
}

// value(g) for each of the four groups, all at once: a probe of a stream spends its
// time waiting for the stream, so four side by side take as long as one.
template <typename Value> auto for_each_group(Value value)
{
    std::array<decltype(value(0)), 4> values{};
    std::vector<std::thread> probes;
    for (int g = 0; g < 4; ++g)
        probes.emplace_back([&values, &value, g] { values[g] = value(g); });
    for (std::thread& probe : probes) probe.join();
    return values;
}

} // namespace

TEST(live_pictures_unit, every_stream_shows_its_moving_input_and_the_no_signal_picture_without_signal)
{
    const std::string inputs = "/tmp/encoderd_sim_inputs";
    const std::string on = "320x180@30,320x180@30,320x180@30,320x180@30";
    set_inputs(inputs, on);
    setenv("ENCODERD_SIM_INPUTS", ("@" + inputs).c_str(), 1);
    unit_support::unit_process unit(small_groups);
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80, 30000)) << unit.output();

    const auto moves = for_each_group([](int g) { return eventually([g] { return moving(4 * g); }, 90); });
    for (int g = 0; g < 4; ++g) EXPECT_TRUE(moves[g]) << "group " << g << "\n" << unit.output();
    // What moves is the input, not the no-signal picture.
    const std::string nosignal = nosignal_luma();
    ASSERT_EQ(nosignal.size(), compare_size);
    const auto differences = for_each_group([&](int g) { return difference_from_nosignal(4 * g, nosignal); });
    for (int g = 0; g < 4; ++g) EXPECT_GT(differences[g], input_shown) << "group " << g;

    // An input switched off: the timer notices the stall (it restarts the input at
    // its 8th second without frames).
    set_inputs(inputs, "320x180@30,off,320x180@30,320x180@30");
    EXPECT_TRUE(eventually([&] { return difference_from_nosignal(4, nosignal) < nosignal_shown; }, 180))
        << difference_from_nosignal(4, nosignal);
    EXPECT_TRUE(eventually([&] { return unit.output().find("action_x4 RestartVi 1\n") != std::string::npos; }, 180))
        << unit.output();
    EXPECT_TRUE(moving(0));
    set_inputs(inputs, on);
    EXPECT_TRUE(eventually([&] { return moving(4); }, 90)) << unit.output();
    EXPECT_GT(difference_from_nosignal(4, nosignal), input_shown);
    EXPECT_GT(difference_from_nosignal(0, nosignal), input_shown);

    // An input that changes its format: the unit stores it and rebuilds that group.
    set_inputs(inputs, "320x180@30,320x180@30,640x360@30,320x180@30");
    EXPECT_TRUE(eventually([&] { return unit.output().find("Request Reset Group 2\n") != std::string::npos; }, 180)) << unit.output();
    EXPECT_TRUE(eventually([&] { return picture_size(8) == "640,360"; }, 180)) << picture_size(8);
    unit.stop();
}

// The FPGA board variant: its status lines on the serial link (a pseudo-terminal at
// /dev/ttyAMA3) give the inputs' signal and format.
TEST(live_pictures_unit, fpga_status_lines_drive_the_signal_and_the_rebuilds)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    unlink("/dev/ttyAMA3");
    ASSERT_EQ(symlink(ptsname(master), "/dev/ttyAMA3"), 0);
    ASSERT_TRUE(unit_support::write_file("/nodu/fpga_version_flag", "1\n"));
    // What arrives at the inputs; the FPGA reports it on the status link.
    const std::string inputs = "/tmp/encoderd_sim_inputs";
    set_inputs(inputs, "320x180@30,320x180@30,320x180@30,320x180@30");
    setenv("ENCODERD_SIM_INPUTS", ("@" + inputs).c_str(), 1);
    unit_support::unit_process unit(small_groups);
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80, 60000)) << unit.output();
    auto send = [&](const std::string& text) { ASSERT_EQ(write(master, text.data(), text.size()), ssize_t(text.size())); };

    // A report without a picture shows the no-signal picture; the settings' own
    // format brings the input back without a rebuild.
    const std::string nosignal = nosignal_luma();
    EXPECT_TRUE(eventually([&] { return moving(0); }, 90)) << unit.output();
    send("0,0*0P0,#");
    EXPECT_TRUE(eventually([&] { return difference_from_nosignal(0, nosignal) < nosignal_shown; }, 180))
        << unit.output();
    send("0,320*180P30,#1,320*180P30,#2,320*180P30,#3,320*180P30,#");
    EXPECT_TRUE(eventually([&] { return moving(0); }, 180)) << unit.output();
    EXPECT_GT(difference_from_nosignal(0, nosignal), input_shown);
    EXPECT_EQ(unit.output().find("Request Reset Group"), std::string::npos) << "the settings' own format";

    // Garbage first, then a new format for group 1.
    const char garbage[] = "\x00\xff,9*9Q9,#4,640*360P30,#0,99999999*1P1,#";
    send(std::string(garbage, sizeof garbage - 1));
    set_inputs(inputs, "320x180@30,640x360@30,320x180@30,320x180@30");
    send("1,640*360P30,#");
    EXPECT_TRUE(eventually([&] { return unit.output().find("Request Reset Group 1\n") != std::string::npos; }, 180))
        << unit.output();
    EXPECT_TRUE(eventually([&] { return picture_size(4) == "640,360"; }, 180)) << picture_size(4);
    EXPECT_EQ(unit.output().find("Request Reset Group 0"), std::string::npos);
    EXPECT_EQ(unit.output().find("Request Reset Group 4"), std::string::npos);
    unit.stop();
    close(master);
    unlink("/nodu/fpga_version_flag");
}
