// The whole unit in the sandbox: a client that joins the running HTTP-TS stream,
// at whatever point of the group of pictures, decodes from its first picture on:
// the first frame it decodes is a key picture and its decoder reports no picture
// that referred to parameter sets or pictures it never got (ffprobe as the peer).
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using unit_support::run_command;

// key_frame,pict_type of the first video frames a new client of /0.ts decodes,
// one line each, with whatever ffprobe reports as an error among them.
std::vector<std::string> first_frames()
{
    const std::string out = run_command({"timeout", "60", "ffprobe", "-v", "error", "-select_streams", "v:0",
                                         "-read_intervals", "%+#8", "-show_entries", "frame=key_frame,pict_type",
                                         "-of", "csv=p=0", "http://127.0.0.1/0.ts"})
                                .output;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // A frame with side data (an SEI) gets empty fields after its own.
        while (!line.empty() && line.back() == ',')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

} // namespace

TEST(live_join_unit, a_new_ts_client_starts_at_a_key_picture)
{
    // Groups of two seconds, so that a client joins inside one almost always.
    unit_support::unit_process unit("g0_vi_cap_width:320\ng0_vi_cap_height:180\ng0_s0_venc_gop:60\n");
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80, 60000)) << unit.output();
    ASSERT_TRUE(unit_support::wait_until([] { return !first_frames().empty(); }, 120000, 500)) << unit.output();

    for (int client = 0; client < 3; ++client) {
        const std::vector<std::string> frames = first_frames();
        ASSERT_FALSE(frames.empty()) << "client " << client;
        EXPECT_EQ(frames.front(), "1,I") << "client " << client;
        for (const std::string& line : frames)
            EXPECT_TRUE(line == "1,I" || line == "0,P") << "client " << client << ": " << line;
    }
    unit.stop();
}
