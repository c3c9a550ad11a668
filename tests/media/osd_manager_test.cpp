// The overlay manager on the software media platform: which regions it asks for,
// where and how large, and which pixels it hands them (read back from the platform),
// for text, logos, scrolling text and the clock, across invalidations.
#include "media/osd.h"

#include "core/settings.h"
#include "media/hw_numbering.h"
#include "media/media_system.h"
#include "media/osd_text.h"
#include "media_fixture.h"
#include "osd_test_support.h"
#include "platform/mpp/mpp_control.h"
#include "platform/mpp/mpp_rgn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <ctime>
#include <thread>

namespace {

// One reading of a platform region, taken by region(). It does not follow later changes, so a test
// must call region() again after each step that alters the overlay.
struct region_view {
    bool exists = false;
    rgn_attr attr;
    bool attached = false;
    mpp_chn target;
    rgn_chn_attr at;
    std::vector<uint32_t> pixels;
};

// The handle comes from hw_rgn_handle, so g is the group number of the settings, not the
// hardware's. When the platform has no such region, exists is false and the other fields carry no
// meaning.
region_view region(int g, int s, int slot)
{
    region_view v;
    v.exists = mpp_rgn_state(hw_rgn_handle(g, s, slot), &v.attr, &v.attached, &v.target, &v.at);
    mpp_rgn_pixels(hw_rgn_handle(g, s, slot), v.pixels);
    return v;
}

// Each byte scaled by alpha / 255; a pixel with alpha 0 becomes 0.
uint32_t premultiplied(uint32_t p, uint32_t alpha)
{
    // Without this exit a transparent pixel that still has colour bits would keep them in scaled
    // form. For other pixels the division truncates: with alpha 128 a byte of 255 becomes 128 and
    // a byte of 32 becomes 16.
    if ((p >> 24) == 0)
        return 0;
    uint32_t out = 0;
    for (int k = 0; k < 4; ++k)
        out |= (((p >> (8 * k)) & 0xFF) * alpha / 255) << (8 * k);
    return out;
}

// Starts the media system with two streams, 320 x 180 in group 0 stream 0 and 160 x 96 in group 1
// stream 2, and with each overlay slot off. A test therefore sees just the regions of the slots it
// enables itself.
class osd_manager : public ::testing::Test {
protected:
    void SetUp() override
    {
        small_media_settings(320, 180, 30);
        enable_stream(0, 0, 96, 320, 180, 30);
        enable_stream(1, 2, 96, 160, 96, 30);
        for (auto& group : g_group_config)
            for (auto& st : group.stream)
                for (auto& osd : st.osd)
                    osd.enable = 0;
        ASSERT_EQ(StartSys(), 0);
        // The manager does nothing on a repeated osd_enable, so it has to be told that the
        // settings changed before the test fills its slots.
        osd_invalidate();
    }
    void TearDown() override
    {
        // The overlays go first, while the media system they are attached to still runs; the
        // platform is reset last. GoogleTest runs this even when the assertion in SetUp failed.
        osd_disable();
        StopSys();
        mpp_control_reset();
    }
    osd_config& slot(int g, int s, int k) { return g_group_config[g].stream[s].osd[k]; }
    // Fills a slot with known values and returns it, so a test can override single fields
    // afterwards. It does not tell the manager: once osd_enable has run, a changed text needs
    // osd_invalidate. Tests that compare pixels repeat the size and colours set here.
    osd_config& text(int g, int s, int k, int type, const std::string& txt)
    {
        osd_config& o = slot(g, s, k);
        o.enable = 1;
        o.type = type;
        o.txt = txt;
        o.x = 10;
        o.y = 20;
        o.alpha = 255;
        o.font_size = 20;
        o.color = 0xFFFF00;
        o.bcolor = 0x000080;
        return o;
    }
};

TEST_F(osd_manager, all_slots_disabled_ask_for_no_region)
{
    osd_enable();
    osd_apply_bitmaps();
    osd_refresh_dynamic();
    // Handles run 16 to a hardware group and 4 to a stream, so 0 to 63 cover four hardware groups.
    for (int h = 0; h < 64; ++h)
        EXPECT_FALSE(mpp_rgn_state(h, nullptr, nullptr, nullptr, nullptr)) << h;
}

TEST_F(osd_manager, a_text_slot_gets_its_region_and_its_pixels_premultiplied_by_alpha)
{
    osd_config& o = text(1, 2, 3, osd_type_text, "Zone 7");
    o.x = 13; // rounded down to even
    o.y = 31;
    o.alpha = 128;
    osd_enable();
    osd_bitmap expected;
    // The expected picture uses the same size, colours and character set as the slot. It is not
    // scaled by alpha; the comparison below does that with premultiplied().
    ASSERT_EQ(render_text(20, "Zone 7", expected, 0xFFFF00, 0x000080, 0, "utf-8"), 0);
    // Items are indexed by the group number of the settings: 16 + 8 + 3 = 27. The platform handle
    // checked below uses hardware group 2 for the same slot and is 32 + 8 + 3 = 43.
    const osd_item item = osd_item_at(16 * 1 + 4 * 2 + 3);
    ASSERT_EQ(item.bitmap.width, expected.width);
    // An odd height gains one row, so 29 would become 30.
    ASSERT_EQ(item.bitmap.height, (expected.height + 1) / 2 * 2);
    EXPECT_TRUE(item.has_region);

    region_view r = region(1, 2, 3);
    ASSERT_TRUE(r.exists);
    EXPECT_EQ(hw_rgn_handle(1, 2, 3), 16 * 2 + 4 * 2 + 3);
    EXPECT_TRUE(r.attached);
    EXPECT_EQ(r.target.mod_id, HI_ID_VPSS);
    EXPECT_EQ(r.target.dev_id, 2);
    EXPECT_EQ(r.target.chn_id, 2);
    EXPECT_EQ(r.at.point.x, 12);
    EXPECT_EQ(r.at.point.y, 30);
    EXPECT_EQ(r.at.fg_alpha, 128u);
    // The region is no larger than the stream's 160 x 96 picture, even if the text is.
    EXPECT_EQ(int(r.attr.size.width), std::min(item.bitmap.width, 160));
    EXPECT_EQ(int(r.attr.size.height), std::min(item.bitmap.height, 96));
    for (uint32_t p : r.pixels)
        ASSERT_EQ(p, 0u) << "nothing is handed over before a parameter-set unit of channel 0";

    osd_apply_bitmaps();
    r = region(1, 2, 3);
    // The region's width is the row length of r.pixels and may be less than the bitmap's, so each
    // side is indexed with its own width.
    const int w = int(r.attr.size.width);
    for (int y = 0; y < expected.height; ++y)
        for (int x = 0; x < std::min(w, expected.width); ++x)
            ASSERT_EQ(r.pixels[size_t(y) * w + x], premultiplied(pixel_at(expected, x, y), 128)) << x << "," << y;
}

TEST_F(osd_manager, a_logo_gets_an_even_size_and_a_region_clipped_to_the_picture)
{
    temp_workdir dir;
    // Both sides are odd, so a column and a row must be added. A 24-bit file stores no alpha, yet
    // the pixels are expected back with alpha 0xFF.
    ASSERT_TRUE(write_bytes("odd.bmp", make_bmp(125, 37, 24, [](int, int) { return 0xFF20A040u; })));
    ASSERT_TRUE(write_bytes("big.bmp", make_bmp(200, 120, 32, [](int x, int) { return x < 100 ? 0xFF0000FFu : 0u; })));
    osd_config& odd = slot(0, 0, 0);
    odd.enable = 1;
    odd.type = 1;
    odd.bmp = "odd.bmp";
    odd.alpha = 255;
    osd_config& big = slot(1, 2, 0);
    // Copies the whole slot, including enable, type and alpha; just the file and the position
    // differ.
    big = odd;
    big.bmp = "big.bmp";
    big.x = big.y = 0;
    osd_enable();
    osd_apply_bitmaps();

    const osd_item item = osd_item_at(0);
    ASSERT_EQ(item.bitmap.width, 126);
    ASSERT_EQ(item.bitmap.height, 38);
    EXPECT_EQ(pixel_at(item.bitmap, 124, 36), 0xFF20A040u);
    EXPECT_EQ(pixel_at(item.bitmap, 125, 10), 0u) << "the added column is transparent";
    EXPECT_EQ(pixel_at(item.bitmap, 10, 37), 0u) << "the added row is transparent";
    region_view r = region(0, 0, 0);
    EXPECT_EQ(r.attr.size.width, 126u);
    EXPECT_EQ(r.attr.size.height, 38u);
    EXPECT_EQ(r.pixels[0], 0xFF20A040u);

    const osd_item large = osd_item_at(16 + 8);
    EXPECT_EQ(large.bitmap.width, 200) << "the whole bitmap is kept";
    r = region(1, 2, 0);
    EXPECT_EQ(r.attr.size.width, 160u) << "the region is clipped to the stream's picture";
    EXPECT_EQ(r.attr.size.height, 96u);
    // The colour changes between columns 99 and 100 in the file as well, so the region shows the
    // left part of the logo unscaled.
    EXPECT_EQ(r.pixels[99], 0xFF0000FFu);
    EXPECT_EQ(r.pixels[100], 0u);
}

TEST_F(osd_manager, unreadable_content_gives_an_empty_item)
{
    text(0, 0, 0, osd_type_text, "");
    osd_config& logo = slot(0, 0, 1);
    logo.enable = 1;
    logo.type = 5;
    // A file that can be opened but is not a BMP.
    logo.bmp = "/etc/passwd";
    text(0, 0, 2, osd_type_text, std::string(20000, 'W')).font_size = 300;
    testing::internal::CaptureStdout();
    osd_enable();
    osd_apply_bitmaps();
    const std::string said = testing::internal::GetCapturedStdout();
    for (int k = 0; k < 3; ++k) {
        const osd_item item = osd_item_at(k);
        EXPECT_EQ(item.bitmap.width, 0) << k;
        // The item records that a region was asked for even though the platform refused it, so
        // has_region alone does not prove that a region exists.
        EXPECT_TRUE(item.has_region) << k;
        EXPECT_FALSE(region(0, 0, k).exists) << "a 0 x 0 region is refused by the platform";
    }
    EXPECT_NE(said.find("too large"), std::string::npos) << said;
}

TEST_F(osd_manager, scrolling_text_moves_by_its_step_and_starts_again)
{
    text(0, 0, 1, osd_type_scroll, "Breaking").x = 4;
    osd_enable();
    const osd_item item = osd_item_at(1);
    const int W = item.bitmap.width, H = item.bitmap.height;
    ASSERT_GT(W, 320) << "40 spaces follow the text";
    EXPECT_EQ(region(0, 0, 1).at.point.x, 0) << "x is the step; the region starts at the left edge";
    osd_apply_bitmaps();
    // The slot's alpha is 255, so scaling leaves the opaque pixels as they are and the region can
    // be compared with the item directly.
    std::vector<uint32_t> flat(size_t(W) * H);
    memcpy(flat.data(), item.bitmap.pixels->data, flat.size() * 4);
    for (int unit = 1; unit <= 3; ++unit) {
        osd_refresh_dynamic();
        const region_view r = region(0, 0, 1);
        const int rw = int(r.attr.size.width);
        ASSERT_EQ(rw, 320);
        // Window row i is one run of the item's pixels from i * W + position.
        for (int i = 0; i < H - 1; ++i)
            for (int c = 0; c < rw; ++c)
                ASSERT_EQ(r.pixels[size_t(i) * rw + c], flat[size_t(i) * W + 4 * unit + c])
                    << "unit " << unit << " row " << i << " column " << c;
        EXPECT_EQ(osd_item_at(1).scroll_pos, 4 * unit);
    }
    // Refreshes until the position is the last multiple of 4 not above W. With W = 416 that is 416
    // itself, which is still allowed; the next step would give 420 and starts again at 0.
    for (int unit = 4; 4 * unit <= W; ++unit)
        osd_refresh_dynamic();
    EXPECT_EQ(osd_item_at(1).scroll_pos, W / 4 * 4);
    osd_refresh_dynamic();
    EXPECT_EQ(osd_item_at(1).scroll_pos, 0) << "past the item's width it starts again";

    // No invalidation is needed here: the step is read from the settings at each refresh.
    slot(0, 0, 1).x = 0;
    osd_refresh_dynamic();
    EXPECT_EQ(osd_item_at(1).scroll_pos, 1) << "x 0 moves one pixel a unit";
}

TEST_F(osd_manager, the_clock_is_rendered_once_a_second)
{
    text(0, 0, 2, osd_type_time, "");
    osd_enable();
    osd_apply_bitmaps();
    osd_bitmap out;
    const time_t before = time(nullptr);
    EXPECT_EQ(osd_render_time(2, out), 1) << "the first call after a creation renders";
    const time_t after = time(nullptr);
    int again = 0;
    // Polls until the second changes. A result counts only if the clock still shows the same
    // second after the call, so a render that belongs to the next second is not taken for a
    // repeat.
    for (;;) {
        const int rendered = osd_render_time(2, out);
        if (time(nullptr) != after)
            break; // the second may have turned inside the call
        again += rendered;
    }
    // If the second turned during the first render, the item may hold the earlier second and one
    // more render would be correct, so nothing is checked.
    if (before == after) {
        EXPECT_EQ(again, 0) << "not again in the same second";
    }
    // The loop's last call may already have rendered the current second. Waiting for one more turn
    // makes sure that the next call has a new second to draw.
    const time_t turned = time(nullptr);
    while (time(nullptr) == turned)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    osd_bitmap shown;
    EXPECT_EQ(osd_render_time(2, shown), 1) << "a new second";
    const osd_item item = osd_item_at(2);
    EXPECT_EQ(shown.width, item.bitmap.width);
    EXPECT_EQ(shown.height, item.bitmap.height);
    // The item holds the rendered date and time (GBK source text) of the second it
    // stored, or of the next one when the second turned during the render.
    bool matched = false;
    // Tries both candidates, for instance 12:00:00 and 12:00:01, and stops at the first match.
    for (time_t t = item.last_second; t <= item.last_second + 1 && !matched; ++t) {
        struct tm tm;
        ASSERT_TRUE(localtime_r(&t, &tm));
        char now[96];
        snprintf(now, sizeof now, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
        osd_bitmap expected;
        ASSERT_EQ(render_text(20, now, expected, 0xFFFF00, 0x000080, 0, "gbk"), 0);
        matched = expected.width == item.bitmap.width &&
                  memcmp(expected.pixels->data, item.bitmap.pixels->data, expected.pixels->size) == 0;
    }
    EXPECT_TRUE(matched);
}

TEST_F(osd_manager, an_invalidation_takes_effect_at_the_next_parameter_set_unit)
{
    text(0, 0, 0, osd_type_text, "old");
    osd_enable();
    osd_apply_bitmaps();
    const int old_width = int(region(0, 0, 0).attr.size.width);
    osd_enable();
    EXPECT_EQ(int(region(0, 0, 0).attr.size.width), old_width) << "a second enable does nothing";

    slot(0, 0, 0).txt = "a much longer text";
    // This only marks the content as outdated; the region is rebuilt inside the next
    // osd_apply_bitmaps.
    osd_invalidate();
    EXPECT_EQ(int(region(0, 0, 0).attr.size.width), old_width) << "the old region stays until then";
    osd_apply_bitmaps();
    EXPECT_GT(int(region(0, 0, 0).attr.size.width), old_width);

    slot(0, 0, 0).enable = 0;
    osd_invalidate();
    osd_apply_bitmaps();
    EXPECT_FALSE(region(0, 0, 0).exists) << "a disabled slot keeps no region";
}

TEST_F(osd_manager, a_stream_that_does_not_run_gets_no_pictures)
{
    // Regions are asked for in every slot that is enabled; pictures go only to
    // streams that are encoded.
    text(0, 0, 0, osd_type_text, "on");
    text(1, 2, 0, osd_type_text, "off");
    // Cleared after StartSys, so the stream was set up normally and the flag alone keeps its
    // pictures back.
    g_group_config[1].stream[2].venc_enable = 0;
    osd_enable();
    osd_apply_bitmaps();
    const region_view on = region(0, 0, 0), off = region(1, 2, 0);
    ASSERT_TRUE(on.exists);
    ASSERT_TRUE(off.exists);
    // The corner pixel is the opaque background 0x000080, so it is not zero once the bitmap has
    // been handed over.
    EXPECT_NE(on.pixels[0], 0u);
    for (uint32_t p : off.pixels)
        ASSERT_EQ(p, 0u) << "venc_enable 0: the bitmap is not handed over";
}

} // namespace
