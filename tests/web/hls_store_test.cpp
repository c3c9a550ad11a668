// The HLS playlist store: playlist text, media sequence, live and retired lists and
// the free-memory guard.
#include <gtest/gtest.h>

#include "web/hls_store.h"

namespace {

orla::shared_buffer segment(int64_t sequence, uint32_t duration_ms, uint8_t fill = 0x47)
{
    orla::shared_buffer s;
    uint8_t bytes[188] = {fill};
    EXPECT_TRUE(s.buf->assign(bytes, sizeof(bytes)));
    s.aux[0] = duration_ms;
    s.pts = sequence;
    return s;
}

TEST(hls_store, first_playlist)
{
    hls_playlist p(2);
    EXPECT_EQ(p.playlist(), "");
    p.add_segment(segment(0, 2999), hls_limits{3, 3, 1000});
    EXPECT_EQ(p.playlist(), "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:101\n#EXT-X-TARGETDURATION:4\n#EXTINF:2,\n2_0.ts\n");
}

TEST(hls_store, media_sequence_follows_the_first_listed_segment)
{
    // RFC 8216 6.2.2: the media sequence number of a segment never changes, so the
    // playlist's number grows exactly by the segments that left its front.
    hls_playlist p(2);
    for (int64_t n = 0; n <= 6; ++n)
        p.add_segment(segment(n, 3000), hls_limits{3, 3, 1000});
    EXPECT_EQ(p.playlist(), "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:105\n#EXT-X-TARGETDURATION:4\n"
                            "#EXTINF:3,\n2_4.ts\n#EXTINF:3,\n2_5.ts\n#EXTINF:3,\n2_6.ts\n");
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
    EXPECT_EQ(q.playlist(), "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:102\n#EXT-X-TARGETDURATION:4\n#EXTINF:3,\n1_1.ts\n");
}

} // namespace
