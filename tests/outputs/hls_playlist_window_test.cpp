// The playlist window that the served and the uploaded HLS playlists share: its
// text, its numbering, and the rule that keeps every listed segment within the
// target duration, which never changes inside one playlist (RFC 8216 4.3.3.1, 6.2.1).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "outputs/hls_playlist_window.h"

namespace {

std::string name(int64_t n) { return "s" + std::to_string(n) + ".ts"; }

struct step {
    uint32_t duration_ms;
    bool discontinuity;
    uint32_t maker_target_s;
};

TEST(hls_playlist_window, text_numbers_and_discontinuities)
{
    hls_playlist_window w(7);
    EXPECT_EQ(w.text(name), "");
    w.add(2999, false, 4);
    w.add(1500, true, 4);
    EXPECT_EQ(w.text(name), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-TARGETDURATION:4\n"
                            "#EXTINF:2.999,\ns7.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:1.500,\ns8.ts\n");
    w.add(3000, false, 4);
    w.keep_newest(2);
    w.keep_newest(1);
    EXPECT_EQ(w.text(name), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:9\n#EXT-X-TARGETDURATION:4\n"
                            "#EXT-X-DISCONTINUITY-SEQUENCE:1\n#EXTINF:3.000,\ns9.ts\n");
    EXPECT_EQ(w.next_number(), 10);
}

// The target is set by a playlist's first segment; a segment that does not fit it, or
// a new stream (discontinuity) whose maker needs a longer one, starts a new playlist:
// the listed segments leave, the numbers go on, a discontinuity comes first. A shorter
// GOP keeps the playlist and its target.
TEST(hls_playlist_window, a_segment_that_does_not_fit_starts_a_new_playlist)
{
    const struct {
        const char* name;
        std::vector<step> steps;
        std::vector<uint32_t> targets;  // after each step
        std::vector<size_t> left;       // segments that left at each step
    } cases[] = {
        {"steady", {{3000, false, 4}, {4000, false, 4}, {4499, false, 4}}, {4, 4, 4}, {0, 0, 0}},
        {"first segment longer than its maker's target", {{5600, false, 4}, {3000, false, 4}}, {6, 6}, {0, 0}},
        {"late key picture", {{3000, false, 4}, {4500, false, 4}, {3000, false, 4}}, {4, 5, 5}, {0, 1, 0}},
        {"GOP raised at a restart", {{4000, false, 5}, {4000, false, 5}, {6000, true, 7}}, {5, 5, 7}, {0, 0, 2}},
        {"GOP lowered at a restart", {{6000, false, 7}, {2000, true, 3}, {2000, false, 3}}, {7, 7, 7}, {0, 0, 0}},
        {"raised maker target without a restart", {{3000, false, 4}, {3000, false, 6}}, {4, 4}, {0, 0}},
    };
    for (const auto& c : cases) {
        hls_playlist_window w(101);
        int64_t number = 101;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const step& s = c.steps[i];
            EXPECT_EQ(w.add(s.duration_ms, s.discontinuity, s.maker_target_s), c.left[i]) << c.name << " " << i;
            w.keep_newest(3);
            EXPECT_EQ(w.target_s(), c.targets[i]) << c.name << " " << i;
            EXPECT_EQ(w.segments().back().number, number++) << c.name << " " << i;
            if (c.left[i] > 0) {
                EXPECT_EQ(w.segments().size(), 1u) << c.name << " " << i;
                EXPECT_TRUE(w.segments().back().discontinuity) << c.name << " " << i;
            }
        }
    }
}

// Over a long life with GOP and rate changes, late key pictures and losses, every
// playlist keeps round(EXTINF) <= EXT-X-TARGETDURATION, its target changes only where
// every earlier segment left at once, and its media sequence never goes back.
TEST(hls_playlist_window, every_playlist_keeps_its_segments_within_its_target)
{
    hls_playlist_window w(0);
    const std::regex target_line("#EXT-X-TARGETDURATION:([0-9]+)\n"), extinf("#EXTINF:([0-9]+)\\.([0-9]{3}),");
    const std::regex sequence_line("#EXT-X-MEDIA-SEQUENCE:([0-9]+)\n");
    long last_sequence = -1, last_target = -1;
    uint32_t seed = 12345;
    for (int i = 0; i < 400; ++i) {
        seed = seed * 1103515245 + 12345;
        const uint32_t duration = 500 + (seed >> 8) % 9000;
        const bool restart = (seed >> 4) % 13 == 0;
        const uint32_t maker = 2 + (seed >> 12) % 8;
        const size_t left = w.add(duration, restart, maker);
        w.keep_newest(3);
        const std::string text = w.text(name);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, target_line)) << text;
        const long target = std::stol(m[1].str());
        ASSERT_TRUE(std::regex_search(text, m, sequence_line)) << text;
        const long sequence = std::stol(m[1].str());
        EXPECT_GE(sequence, last_sequence) << text;
        if (last_target >= 0 && target != last_target)
            EXPECT_GT(left, 0u) << "the target changed inside a playlist\n" << text;
        last_sequence = sequence, last_target = target;
        for (std::sregex_iterator it(text.begin(), text.end(), extinf), end; it != end; ++it) {
            const long ms = std::stol((*it)[1].str()) * 1000 + std::stol((*it)[2].str());
            EXPECT_LE((ms + 500) / 1000, target) << text;
        }
    }
}

TEST(hls_playlist_window, resumes_an_earlier_numbering_only_while_empty)
{
    hls_playlist_window w;
    w.resume_at(512, 4);
    w.add(2000, true, 3);
    EXPECT_EQ(w.text(name), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:512\n#EXT-X-TARGETDURATION:3\n"
                            "#EXT-X-DISCONTINUITY-SEQUENCE:4\n#EXT-X-DISCONTINUITY\n#EXTINF:2.000,\ns512.ts\n");
    w.resume_at(0, 0);
    EXPECT_EQ(w.next_number(), 513);
}

} // namespace
