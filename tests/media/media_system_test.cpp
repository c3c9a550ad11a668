// Buffer sizes and the media system's start and stop.
#include "media/media_system.h"
#include "platform/mpp/mpp_control.h"
#include "platform/mpp/mpp_sys.h"

#include <gtest/gtest.h>

TEST(media_system, picture_block_sizes)
{
    struct row {
        uint32_t w, h;
        int format;
        uint32_t align;
        int compress;
        int bytes;
    };
    // Both sides are rounded up to the alignment, so 1080 becomes 1088 at 16 and 720 becomes 768
    // at 64. Format 23 takes 3/2 bytes per pixel and format 22 takes 2. Compression adds 16 bytes
    // per row times the same factor: 24 or 32. The 704 row expects a width of 720 although 704 is
    // already a multiple of 16. The last two rows are refused for their format and their
    // alignment.
    const row rows[] = {
        {1920, 1080, 23, 16, 1, 1920 * 1088 * 3 / 2 + 24 * 1088},
        {1920, 1200, 23, 16, 0, 1920 * 1200 * 3 / 2},
        {704, 576, 23, 16, 0, 720 * 576 * 3 / 2},
        {1280, 720, 22, 64, 1, 1280 * 768 * 2 + 32 * 768},
        {100, 100, 23, 32, 0, 128 * 128 * 3 / 2},
        {1920, 1080, 21, 16, 0, -1},
        {1920, 1080, 23, 8, 0, -1},
    };
    for (const row& r : rows)
        EXPECT_EQ(HI35XXX_COMM_SYS_CalcPicVbBlkSize(r.w, r.h, r.format, r.align, r.compress), r.bytes)
            << r.w << "x" << r.h << " format " << r.format << " align " << r.align;
}

TEST(media_system, start_reports_the_pool_total_and_failures_stop_it)
{
    mpp_control_reset();
    testing::internal::CaptureStdout();
    EXPECT_EQ(StartSys(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("BlkTotalSize:1037Mbyte\n"), std::string::npos) << out;
    EXPECT_TRUE(mpp_sys_initialised());
    StopSys();
    EXPECT_FALSE(mpp_sys_initialised());

    // Arms one failure inside the start, which has to come back as StartSys's own result and leave
    // the system uninitialised.
    mpp_control_fail_next("HI_MPI_VB_Init", -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(StartSys(), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("HI_MPI_VB_Init failed!"), std::string::npos) << out;
    EXPECT_NE(out.find("system init failed with -1!"), std::string::npos) << out;
    EXPECT_FALSE(mpp_sys_initialised());
    testing::internal::CaptureStdout();
    EXPECT_EQ(HI35XXX_COMM_SYS_Init(nullptr), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("input parameter is null, it is invaild!"),
              std::string::npos);
    // Leaves no platform state behind for the tests that follow in this process.
    mpp_control_reset();
}
