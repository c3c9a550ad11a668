// /set_adv: stored values by the rules, the field-handling choice, time zone and NTP.
#include "tests/webapi/webapi_fixture.h"

#include "core/settings.h"
#include "web/api_advanced.h"

namespace {

// Sends parameters straight to api_set_adv and checks what ends up in the saved settings, in
// g_system_config and in the recorded actions. The table test gives each row a freshly set up
// fixture and reads the result back by key. Other tests write g_system_config first where the
// outcome of a lone parameter depends on what is already stored. A dropped or adjusted value still
// gets the reply succeed, so only the stored value shows what became of it.
class set_adv : public webapi_fixture {};

struct stored_case {
    api_params params;
    std::vector<std::pair<const char*, const char*>> expected; // key -> value ("<default>": unchanged)
};

TEST_F(set_adv, stores_by_the_rules)
{
    // Out-of-range numbers take one of two courses: ts_once is clamped (0 to 1, 500 to 128), while
    // hls_splitter_time 21 is dropped and 20 kept. interlaced_only_bottom overrules
    // field_to_frame: 2 is saved as 1 and turns field_to_frame on although the request says 0, and
    // 1 turns it off although the request says 1. max_qp 20 is dropped beside min_qp 20 because it
    // has to be above it.
    const std::vector<stored_case> cases = {
        {{{"interlaced_only_bottom", "2"}, {"field_to_frame", "0"}},
         {{"interlaced_only_bottom:", "1"}, {"field_to_frame:", "1"}}},
        {{{"interlaced_only_bottom", "1"}, {"field_to_frame", "1"}},
         {{"interlaced_only_bottom:", "1"}, {"field_to_frame:", "0"}}},
        {{{"interlaced_only_bottom", "7"}, {"field_to_frame", "1"}},
         {{"interlaced_only_bottom:", "1"}, {"field_to_frame:", "1"}}},
        {{{"audio_only", "1"}, {"video_only", "1"}}, {{"audio_only:", "0"}, {"video_only:", "0"}}},
        {{{"audio_only", "3"}}, {{"audio_only:", "1"}}},
        {{{"ts_once", "0"}}, {{"ts_once:", "1"}}},
        {{{"ts_once", "500"}}, {{"ts_once:", "128"}}},
        {{{"hls_splitter_time", "2"}}, {{"hls_splitter_time:", "<default>"}}},
        {{{"hls_splitter_time", "21"}}, {{"hls_splitter_time:", "<default>"}}},
        {{{"hls_splitter_time", "20"}}, {{"hls_splitter_time:", "20"}}},
        {{{"time_zone", "13"}}, {{"time_zone:", "<default>"}}},
        {{{"time_zone", "-12"}}, {{"time_zone:", "-12"}}},
        {{{"sap_enable", "5"}}, {{"sap_enable:", "0"}}},
        {{{"file_split_time", "59"}}, {{"file_split_time:", "<default>"}}},
        {{{"file_split_time", "60"}}, {{"file_split_time:", "60"}}},
        {{{"min_qp", "20"}, {"max_qp", "20"}}, {{"min_qp:", "20"}, {"max_qp:", "<default>"}}},
        {{{"min_qp", "36"}}, {{"min_qp:", "<default>"}}},
        {{{"schedule_restart_time", "1440"}}, {{"schedule_restart_time:", "<default>"}}},
        {{{"schedule_restart_time", "1439"}}, {{"schedule_restart_time:", "1439"}}},
        {{{"net_packet_drop_threshold", "49"}}, {{"net_packet_drop_threshold:", "<default>"}}},
        {{{"net_packet_drop_threshold", "50001"}}, {{"net_packet_drop_threshold:", "<default>"}}},
        {{{"audio_cache", "-2000"}}, {{"audio_cache:", "-2000"}}},
        {{{"audio_cache", "2001"}}, {{"audio_cache:", "<default>"}}},
        {{{"vpss_ctf_strength", "33"}}, {{"vpss_ctf_strength:", "<default>"}}},
        {{{"csc_hue", "100"}}, {{"csc_hue:", "50"}}}, // kept at 50 while csc_enable is 0
        {{{"csc_enable", "1"}, {"csc_hue", "100"}}, {{"csc_hue:", "100"}}},
        {{{"http_no_auth", "4"}}, {{"http_no_auth:", "1"}}},
        {{{"frp_server_addr", "frp.example.net"}}, {{"frp_server_addr:", "frp.example.net"}}},
        {{{"ntp_server", "0"}, {"ntp_enable", "1"}}, {{"ntp_server:", ""}, {"ntp_enable:", "0"}}},
        {{{"ntp_server", "pool.ntp.org"}, {"ntp_enable", "1"}}, {{"ntp_enable:", "1"}}},
    };
    for (const stored_case& c : cases) {
        // GoogleTest runs SetUp and TearDown once around the whole test, so each row repeats them
        // by hand. Without this a value stored by one row would count as the unchanged value of
        // the next. The last SetUp is undone by the framework's own TearDown.
        TearDown();
        SetUp();
        std::vector<std::string> before;
        for (const auto& e : c.expected) before.push_back(saved_value(e.first));
        EXPECT_EQ(call(api_set_adv, c.params), api_reply("text/html", "succeed"));
        for (size_t i = 0; i < c.expected.size(); ++i) {
            // The marker is compared as a std::string because two const char pointers would
            // compare by address. before[i] belongs to expected[i], as both were filled in the
            // same order.
            const std::string expected =
                std::string(c.expected[i].second) == "<default>" ? before[i] : c.expected[i].second;
            EXPECT_EQ(saved_value(c.expected[i].first), expected)
                << c.expected[i].first << " from " << c.params.front().first << "=" << c.params.front().second;
        }
        EXPECT_EQ(pipeline_action(), "none");
    }
}

TEST_F(set_adv, field_to_frame_alone_follows_the_stored_choice)
{
    // With 1 stored, a lone field_to_frame=1 is overruled and ends as 0, just as when both are
    // sent together.
    g_system_config.interlaced_only_bottom = 1;
    call(api_set_adv, {{"field_to_frame", "1"}});
    EXPECT_EQ(g_system_config.field_to_frame, 0u);
    // Written straight into the field: the same 7 sent in a request is saved as 1, as the table
    // shows.
    g_system_config.interlaced_only_bottom = 7;
    call(api_set_adv, {{"field_to_frame", "1"}});
    EXPECT_EQ(g_system_config.field_to_frame, 1u);
    // The view reports the combination as the choice 2.
    EXPECT_NE(call(api_get_adv, {}).second.find("<interlaced_only_bottom>2</interlaced_only_bottom>"),
              std::string::npos);
}

TEST_F(set_adv, audio_only_alone_clears_both_when_video_only_is_set)
{
    // The conflict is judged against the stored flag too, and it clears both flags, not just the
    // one sent.
    g_system_config.video_only = 1;
    call(api_set_adv, {{"audio_only", "1"}});
    EXPECT_EQ(g_system_config.audio_only, 0u);
    EXPECT_EQ(g_system_config.video_only, 0u);
}

TEST_F(set_adv, time_zone_and_ntp_act_at_once)
{
    call(api_set_adv, {{"time_zone", "13"}});
    EXPECT_FALSE(called("tz"));
    call(api_set_adv, {{"time_zone", "-12"}});
    EXPECT_TRUE(called("tz"));
    g_system_config.ntp_server = "";
    call(api_set_adv, {{"ntp_enable", "1"}});
    EXPECT_EQ(g_system_config.ntp_enable, 0u);
    EXPECT_TRUE(called("ntp")); // started even so: it finds no server
    call(api_set_adv, {{"ntp_enable", "2"}});
    // The ntp action was recorded for the request before, so called() answers for the latest
    // request alone.
    EXPECT_FALSE(called("ntp"));
    call(api_set_adv, {{"vga_auto_adjust", "1"}});
    EXPECT_TRUE(called("vga"));
    // The save comes last, after the action that applies the new value.
    EXPECT_EQ(actions.back(), "save");
}

} // namespace
