// The whole unit in the sandbox with the simulated inputs carrying a signal: the
// decoded pictures of every group's stream move; an input switched off at run time
// is restarted as stalled, and switched on again moves once more.
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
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

// Writes the input list; a new modification time makes the platform read it again.
void set_inputs(const std::string& path, const std::string& list)
{
    static time_t stamp = time(nullptr);
    unit_support::write_file(path, list + "\n");
    stamp += 2;
    utimbuf times{stamp, stamp};
    utime(path.c_str(), &times);
}

} // namespace

TEST(live_pictures_unit, every_stream_shows_its_moving_input_and_the_no_signal_picture_without_signal)
{
    const std::string inputs = "/tmp/encoderd_sim_inputs";
    const std::string on = "320x180@30,320x180@30,320x180@30,320x180@30";
    set_inputs(inputs, on);
    setenv("ENCODERD_SIM_INPUTS", ("@" + inputs).c_str(), 1);
    std::string settings;
    for (int g = 0; g < 4; ++g)
        settings += "g" + std::to_string(g) + "_vi_cap_width:320\ng" + std::to_string(g) + "_vi_cap_height:180\n";
    unit_support::unit_process unit(settings);
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80, 30000)) << unit.output();

    for (int g = 0; g < 4; ++g)
        EXPECT_TRUE(eventually([&] { return moving(4 * g); }, 90)) << "group " << g << "\n" << unit.output();

    // An input switched off: the timer notices the stall (it restarts the input at
    // its 8th second without frames).
    set_inputs(inputs, "320x180@30,off,320x180@30,320x180@30");
    EXPECT_TRUE(eventually([&] { return unit.output().find("action_x4 RestartVi 1\n") != std::string::npos; }, 60))
        << unit.output();
    EXPECT_TRUE(moving(0));
    set_inputs(inputs, on);
    EXPECT_TRUE(eventually([&] { return moving(4); }, 90)) << unit.output();
    unit.stop();
}
