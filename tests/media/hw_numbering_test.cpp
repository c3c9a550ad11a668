// The mapping between the unit's numbering and the platform's reversed one.
#include "media/hw_numbering.h"

#include <gtest/gtest.h>

TEST(hw_numbering, table_of_every_group_and_stream)
{
    struct row {
        int g, s, venc, vi_chn, vpss, rgn0;
    };
    const row rows[] = {
        {0, 0, 12, 24, 3, 48}, {0, 3, 15, 24, 3, 60}, {1, 0, 8, 16, 2, 32}, {1, 2, 10, 16, 2, 40},
        {2, 1, 5, 8, 1, 20},   {3, 0, 0, 0, 0, 0},    {3, 3, 3, 0, 0, 12},
    };
    // The expected numbers run backwards by group: the encoder channel is 4 * (3 - g) + s and the
    // first overlay handle is four times that. Group 1 stream 2 gives 4 * 2 + 2 = 10 and 40.
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "group " << r.g << " stream " << r.s);
        EXPECT_EQ(channel_id(r.g, r.s), 4 * r.g + r.s);
        EXPECT_EQ(hw_venc_chn(r.g, r.s), r.venc);
        EXPECT_EQ(hw_vi_chn(r.g), r.vi_chn);
        EXPECT_EQ(hw_vpss_grp(r.g), r.vpss);
        EXPECT_EQ(hw_rgn_handle(r.g, r.s, 0), r.rgn0);
        EXPECT_EQ(channel_id_of_hw_venc(r.venc), channel_id(r.g, r.s));
    }
    EXPECT_EQ(channel_id_of_hw_venc(8), 4) << "channel id 4 comes from hardware encoder channel 8";
    // Going to the channel id and back must return each of the 16 encoder channels, so no two
    // share an id. Channel 8 becomes id 4, which is group 1 stream 0, and that is channel 8 again.
    for (int c = 0; c < 16; ++c)
        EXPECT_EQ(hw_venc_chn(channel_id_of_hw_venc(c) / 4, channel_id_of_hw_venc(c) % 4), c);
}
