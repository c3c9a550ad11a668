// The HLS playlist store: playlist text, media sequence, live and retired lists and
// the free-memory guard.
#include <gtest/gtest.h>

#include <vector>

#include "outputs/ts_chunker.h"
#include "web/hls_store.h"

namespace {

orla::shared_buffer segment(int64_t sequence, uint32_t duration_ms, uint8_t fill = 0x47, bool discontinuity = false)
{
    orla::shared_buffer s;
    uint8_t bytes[188] = {fill};
    EXPECT_TRUE(s.buf->assign(bytes, sizeof(bytes)));
    s.aux[0] = duration_ms;
    s.aux[1] = discontinuity ? 1 : 0;
    s.pts = sequence;
    return s;
}

TEST(hls_store, first_playlist)
{
    hls_playlist p(2);
    EXPECT_EQ(p.playlist(), "");
    p.add_segment(segment(0, 2999), hls_limits{3, 3, 1000});
    EXPECT_EQ(p.playlist(), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:101\n#EXT-X-TARGETDURATION:4\n"
                            "#EXTINF:2.999,\n2_0.ts\n");
}

// RFC 8216: every EXTINF rounded to the nearest second is at most the target duration
// (a long GOP makes segments longer than the split time), and the target is not
// lowered again by shorter segments.
TEST(hls_store, target_duration_covers_every_segment)
{
    const struct {
        std::vector<uint32_t> durations;
        const char* target;
    } cases[] = {
        {{3000, 3000}, "#EXT-X-TARGETDURATION:4\n"},
        {{4000}, "#EXT-X-TARGETDURATION:4\n"},
        {{4499}, "#EXT-X-TARGETDURATION:4\n"},
        {{4500}, "#EXT-X-TARGETDURATION:5\n"},
        {{6000, 3000, 3000, 3000, 3000}, "#EXT-X-TARGETDURATION:6\n"},
    };
    for (const auto& c : cases) {
        hls_playlist p(0);
        int64_t n = 0;
        for (uint32_t d : c.durations)
            p.add_segment(segment(n++, d), hls_limits{3, 3, 1000});
        EXPECT_NE(p.playlist().find(c.target), std::string::npos) << c.durations.size() << "\n" << p.playlist();
    }
}

// The target duration is set by the first segment (the maker's target in aux[2] when
// it gives one) and repeated by every later playlist; a segment that does not fit
// starts a new playlist: the listed segments are retired (still served) and the new
// one comes after a discontinuity.
TEST(hls_store, a_segment_longer_than_the_target_starts_a_new_playlist)
{
    hls_playlist p(0);
    orla::shared_buffer found;
    for (int64_t n = 0; n < 3; ++n) {
        orla::shared_buffer s = segment(n, 3000);
        s.aux[2] = 4;
        p.add_segment(s, hls_limits{3, 3, 1000});
    }
    orla::shared_buffer longer = segment(3, 6200, 0x47, true);
    longer.aux[2] = 7;
    p.add_segment(longer, hls_limits{3, 3, 1000});
    EXPECT_EQ(p.playlist(), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:104\n#EXT-X-TARGETDURATION:7\n"
                            "#EXT-X-DISCONTINUITY\n#EXTINF:6.200,\n0_3.ts\n");
    for (int64_t n = 0; n < 4; ++n)
        EXPECT_TRUE(p.find_segment(n, found)) << n;
}

// The maker's target: the longest segment cut at the first key picture after the
// split time, rounded up, and a second to spare.
TEST(hls_store, target_from_split_time_and_gop)
{
    const struct {
        uint32_t split_s, gop, fps, target;
    } cases[] = {
        {3, 25, 25, 4}, {3, 20, 25, 5}, {1, 5, 25, 2}, {3, 200, 25, 9}, {3, 0, 25, 4}, {0, 0, 0, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hls_target_duration_s(c.split_s, c.gop, c.fps), c.target)
            << c.split_s << " " << c.gop << " " << c.fps;
}

// A segment that starts a new muxer's stream is preceded by EXT-X-DISCONTINUITY; once
// such a segment has left the front, EXT-X-DISCONTINUITY-SEQUENCE counts it.
TEST(hls_store, discontinuities_are_tagged_and_counted)
{
    hls_playlist p(3);
    p.add_segment(segment(0, 3000), hls_limits{2, 3, 1000});
    p.add_segment(segment(1, 1500, 0x47, true), hls_limits{2, 3, 1000});
    EXPECT_EQ(p.playlist(), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:101\n#EXT-X-TARGETDURATION:4\n"
                            "#EXTINF:3.000,\n3_0.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:1.500,\n3_1.ts\n");
    p.add_segment(segment(2, 3000), hls_limits{2, 3, 1000});
    p.add_segment(segment(3, 3000), hls_limits{2, 3, 1000});
    EXPECT_EQ(p.playlist(), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:103\n#EXT-X-TARGETDURATION:4\n"
                            "#EXT-X-DISCONTINUITY-SEQUENCE:1\n#EXTINF:3.000,\n3_2.ts\n#EXTINF:3.000,\n3_3.ts\n");
}

TEST(hls_store, media_sequence_follows_the_first_listed_segment)
{
    // RFC 8216 6.2.2: the media sequence number of a segment never changes, so the
    // playlist's number grows exactly by the segments that left its front.
    hls_playlist p(2);
    for (int64_t n = 0; n <= 6; ++n)
        p.add_segment(segment(n, 3000), hls_limits{3, 3, 1000});
    EXPECT_EQ(p.playlist(), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:105\n#EXT-X-TARGETDURATION:4\n"
                            "#EXTINF:3.000,\n2_4.ts\n#EXTINF:3.000,\n2_5.ts\n#EXTINF:3.000,\n2_6.ts\n");
    orla::shared_buffer found;
    EXPECT_FALSE(p.find_segment(0, found));
    for (int64_t n = 1; n <= 6; ++n) {
        ASSERT_TRUE(p.find_segment(n, found)) << n;
        EXPECT_EQ(found.pts, n);
    }
    EXPECT_FALSE(p.find_segment(7, found));
}

TEST(hls_store, segments_are_shared_not_copied)
{
    hls_playlist p(0);
    orla::shared_buffer s = segment(9, 1000);
    p.add_segment(s, hls_limits{});
    orla::shared_buffer found;
    ASSERT_TRUE(p.find_segment(9, found));
    EXPECT_EQ(found.buf.get(), s.buf.get());
}

TEST(hls_store, free_memory_guard)
{
    testing::internal::CaptureStdout();
    hls_playlist p(1);
    for (int64_t n = 0; n < 5; ++n)
        p.add_segment(segment(n, 3000), hls_limits{3, 3, 1000});
    orla::shared_buffer found;
    ASSERT_TRUE(p.find_segment(1, found));
    // Below 80 MB the retired segments go.
    p.add_segment(segment(5, 3000), hls_limits{3, 3, 70});
    EXPECT_FALSE(p.find_segment(2, found));
    EXPECT_TRUE(p.find_segment(3, found));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("memory free:70\n"), std::string::npos);

    // Below 50 MB with nothing retired the oldest live segment goes as well.
    testing::internal::CaptureStdout();
    hls_playlist q(1);
    q.add_segment(segment(0, 3000), hls_limits{3, 3, 1000});
    q.add_segment(segment(1, 3000), hls_limits{3, 3, 40});
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(q.find_segment(0, found));
    EXPECT_EQ(q.playlist(), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:102\n#EXT-X-TARGETDURATION:4\n"
                            "#EXTINF:3.000,\n1_1.ts\n");
}

} // namespace
