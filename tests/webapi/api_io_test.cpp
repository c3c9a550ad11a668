// /set_input and /set_osd: stored values by the rules, and the move each makes.
#include "tests/webapi/webapi_fixture.h"

#include "core/settings.h"
#include "web/api_io.h"

namespace {

// Sends single settings to api_set_input and api_set_osd, reads them back from the saved settings
// by key, and checks which actions follow. The keys carry the record they belong to, such as
// g1_s2_osd3 for input 1, enc_chn 2 and osd_chn 3, so a row also proves that its indices reached
// the right record.
class set_input_osd : public webapi_fixture {};

struct stored_case {
    api_handler_fn h;
    api_params params;
    const char* key;
    const char* value; // "<default>": unchanged
};

TEST_F(set_input_osd, store_by_the_rules)
{
    // Input values outside their range are dropped: vi_cap_width 3840 is stored, 3841 and 15 are
    // not. OSD numbers are adjusted instead: font_size 500 becomes 72 and 3 becomes 8, but alpha
    // -1 becomes 200, not 0. The color 15856113 is hex F1F1F1 and is stored as F2F2F2, one step up
    // in each channel, while 255 passes unchanged.
    const std::vector<stored_case> cases = {
        {api_set_input, {{"ai_samplerate", "44100"}}, "g0_ai_samplerate:", "44100"},
        {api_set_input, {{"ai_samplerate", "7999"}}, "g0_ai_samplerate:", "<default>"},
        {api_set_input, {{"input", "2"}, {"vi_cap_width", "1280"}}, "g2_vi_cap_width:", "1280"},
        {api_set_input, {{"vi_cap_width", "3840"}}, "g0_vi_cap_width:", "3840"},
        {api_set_input, {{"vi_cap_width", "3841"}}, "g0_vi_cap_width:", "<default>"},
        {api_set_input, {{"vi_cap_width", "15"}}, "g0_vi_cap_width:", "<default>"},
        {api_set_input, {{"vi_cap_height", "15"}}, "g0_vi_cap_height:", "<default>"},
        {api_set_input, {{"vi_cap_framerate", "60"}}, "g0_vi_cap_framerate:", "60"},
        {api_set_input, {{"vi_cap_interlaced", "2"}}, "g0_vi_cap_interlaced:", "<default>"},
        {api_set_input, {{"rotate", "2"}}, "g0_vi_rotate:", "2"},
        {api_set_input, {{"rotate", "-1"}}, "g0_vi_rotate:", "<default>"},
        {api_set_input, {{"flip_mirror", "3"}}, "g0_vi_flip_mirror:", "3"},
        {api_set_input, {{"crop_x", "4097"}}, "g0_vi_crop_x:", "<default>"},
        {api_set_input, {{"crop_height", "4096"}}, "g0_vi_crop_height:", "4096"},
        {api_set_osd, {{"font_size", "500"}}, "g0_s0_osd0_font_size:", "72"},
        {api_set_osd, {{"font_size", "3"}}, "g0_s0_osd0_font_size:", "8"},
        {api_set_osd, {{"alpha", "-1"}}, "g0_s0_osd0_alpha:", "200"},
        {api_set_osd, {{"alpha", "256"}}, "g0_s0_osd0_alpha:", "255"},
        {api_set_osd, {{"color", "15856113"}}, "g0_s0_osd0_color:", "15921906"},
        {api_set_osd, {{"color", "255"}}, "g0_s0_osd0_color:", "255"},
        {api_set_osd, {{"x", "-5"}}, "g0_s0_osd0_x:", "0"},
        {api_set_osd, {{"y", "33"}}, "g0_s0_osd0_y:", "33"},
        {api_set_osd, {{"enable", "-3"}}, "g0_s0_osd0_enable:", "1"},
        {api_set_osd, {{"input", "1"}, {"enc_chn", "2"}, {"osd_chn", "3"}, {"txt", "Hall A"}},
         "g1_s2_osd3_txt:", "Hall A"},
        {api_set_osd, {{"osd_chn", "9"}, {"txt", "last"}}, "g0_s0_osd3_txt:", "last"},
        {api_set_osd, {{"bmp", "logo1.bmp"}}, "g0_s0_osd0_bmp:", "logo1.bmp"},
    };
    for (const stored_case& c : cases) {
        TearDown();
        SetUp();
        // Read after the reset and before the request, so an unchanged row is compared with the
        // value of a fresh fixture.
        const std::string before = saved_value(c.key);
        EXPECT_EQ(call(c.h, c.params), api_reply("text/html", "succeed"));
        // The message names the last parameter because the indices come before the one under test.
        EXPECT_EQ(saved_value(c.key), std::string(c.value) == "<default>" ? before : c.value)
            << c.key << " from " << c.params.back().first << "=" << c.params.back().second;
    }
}

TEST_F(set_input_osd, input_always_rebuilds_the_pipeline_and_osd_only_redraws)
{
    // Even a request without parameters validates, saves and restarts, and so does the next one,
    // whose width of 5 is below the range.
    call(api_set_input, {});
    EXPECT_EQ(actions, (std::vector<std::string>{"validate", "save", "restart"}));
    call(api_set_input, {{"vi_cap_width", "5"}});
    EXPECT_EQ(actions, (std::vector<std::string>{"validate", "save", "restart"}));
    call(api_set_osd, {{"txt", "x"}});
    // Validation comes before the save, so the file gets the validated settings. The last action
    // is a redraw in place of the restart.
    EXPECT_EQ(actions, (std::vector<std::string>{"validate", "save", "osd"}));
}

} // namespace
