// /set_output: what each parameter stores and which of the three pipeline moves a
// request makes (live rate change, group rebuild, full rebuild).
#include "tests/webapi/webapi_fixture.h"

#include "core/settings.h"
#include "web/api_io.h"

namespace {

// The fixture adds nothing of its own. It gives these tests their suite name and inherits SetUp,
// TearDown and the recorded actions from the base. The table-driven tests call SetUp and TearDown
// by hand, so a change to either in the base must keep them callable several times within one test
// body.
class set_output : public webapi_fixture {};

// One request and the single move it must lead to. The label goes into the failure message, since
// many cases end in the same move and the move alone would not tell which one failed.
struct action_case {
    const char* what;
    api_params params;
    // "live 2 1" carries the input and output index, "reset 0" the group, and "restart" has no
    // index because it covers everything. Indices are clamped before use, so input 9 with output
    // -1 gives "live 3 0".
    const char* action;
};

TEST_F(set_output, makes_exactly_one_pipeline_move)
{
    // The cases pin down what counts as a change, and it differs by parameter. A gop of 0 is
    // rejected yet still resets the group because it differs from the stored 60, while a width of
    // 100 is rejected and does not count. An rtsp_g711 of 5 matches the stored 1, but
    // samplerate_same_as_input compares the raw 5 with 1 and resets. An audio codec counts only
    // when a bitrate comes with it. When several changes meet, the larger move wins: a new audio
    // input together with a new gop gives "restart", not "reset 0".
    const std::vector<action_case> cases = {
        {"bitrate alone", {{"venc_bitrate", "4000"}}, "live 0 0"},
        {"bitrate out of range still live", {{"venc_bitrate", "20"}}, "live 0 0"},
        {"stream index chosen", {{"input", "2"}, {"output", "1"}, {"venc_bitrate", "900"}}, "live 2 1"},
        {"indices clamped", {{"input", "9"}, {"output", "-1"}, {"venc_bitrate", "900"}}, "live 3 0"},
        {"nothing given", {}, "live 0 0"},
        {"qp, ts ids, volumes never count",
         {{"min_qp", "20"}, {"max_qp", "40"}, {"ts_service_id", "7"}, {"analog_vol", "3"}, {"srt_latency", "300"}},
         "live 0 0"},
        {"gb28181_enable equal to stored forces", {{"gb28181_enable", "0"}}, "reset 0"},
        {"gb28181_enable rejected does not force", {{"gb28181_enable", "2"}}, "live 0 0"},
        {"gop change", {{"venc_gop", "50"}}, "reset 0"},
        {"gop rejected but different", {{"venc_gop", "0"}}, "reset 0"},
        {"gop equal to stored", {{"venc_gop", "60"}}, "live 0 0"},
        {"size change", {{"venc_width", "640"}, {"venc_height", "360"}}, "reset 0"},
        {"size rejected does not count", {{"venc_width", "100"}}, "live 0 0"},
        {"codec change", {{"venc_codec", "265"}}, "reset 0"},
        {"audio input changes", {{"aenc_input", "1"}, {"venc_gop", "50"}}, "restart"},
        {"audio input equal", {{"aenc_input", "0"}}, "live 0 0"},
        {"codec without bitrate", {{"aenc_codec", "1"}}, "live 0 0"},
        {"rejected audio pair", {{"aenc_codec", "0"}, {"aenc_bitrate", "400000"}}, "reset 0"},
        {"other publish scheme", {{"rtmp_publish_uri", "http://x/y"}}, "reset 0"},
        {"srt uri without scheme", {{"srt_publish_uri", "udp://x:1"}}, "live 0 0"},
        {"srt uri accepted", {{"srt_publish_uri", "srt://10.0.0.9:9000"}}, "reset 0"},
        {"follow input size on stream 2", {{"output", "2"}, {"venc_width_height_same_as_input", "1"}}, "reset 0"},
        {"path without slash, differing", {{"http_ts_uri", "/"}}, "reset 0"},
        {"path equal to stored", {{"http_ts_uri", "/0.ts"}}, "live 0 0"},
        {"g711 switch equal", {{"rtsp_g711", "5"}}, "live 0 0"},
        {"g711 switch changed", {{"rtsp_g711", "0"}}, "reset 0"},
        {"sample rate raw differs", {{"samplerate_same_as_input", "5"}}, "reset 0"},
        {"output switch", {{"http_flv_enable", "1"}}, "reset 0"},
    };
    for (const action_case& c : cases) {
        // TearDown comes first because gtest has already run SetUp for this test, and gtest's own
        // TearDown closes the last round, so the calls stay paired. Without the fresh start a case
        // would be compared with settings changed by the one before it.
        TearDown();
        SetUp();
        // These stored values are what the table's "equal" and "change" cases are measured
        // against, so the two must be edited together. With 60 stored, a gop of 60 stays live and
        // 50 resets the group.
        g_group_config[0].stream[0].venc_gop = 60;
        g_group_config[0].stream[0].venc_prefer_width = 1280;
        g_group_config[0].stream[0].http_ts_uri = "/0.ts";
        g_group_config[0].stream[0].http_flv_enable = 0;
        g_group_config[0].aenc_input = 0;
        g_group_config[0].rtsp_g711 = 1;
        g_group_config[0].aenc_samplerate_same_as_input = 1;
        api_reply reply = call(api_set_output, c.params);
        // The reply is the same for accepted and rejected values, so a rejection shows only in the
        // move and in what is stored.
        EXPECT_EQ(reply, api_reply("text/html", "succeed")) << c.what;
        EXPECT_EQ(pipeline_action(), c.action) << c.what;
        // validation and saving come before the move; new quantizer limits reach the
        // running encoder after a live change
        const bool limits = api_find(c.params, "min_qp") || api_find(c.params, "max_qp");
        EXPECT_EQ(actions.back() == "qp 0 0", limits && c.action == "live 0 0") << c.what;
        // The optional trailing "qp 0 0" is cut off so that the range ends at the move itself. For
        // validate, save, live 0 0, qp 0 0 the last three entries are then validate, save, live 0
        // 0. This needs at least three recorded entries before the end.
        const auto end = actions.end() - (actions.back() == "qp 0 0" ? 1 : 0);
        const std::vector<std::string> tail(end - 3, end);
        EXPECT_EQ(tail[0] + "," + tail[1], "validate,save") << c.what;
    }
}

TEST_F(set_output, audio_input_reroutes_the_receivers_at_once)
{
    // The new value has to differ from the stored one for the reroute to happen.
    call(api_set_output, {{"aenc_input", "1"}});
    EXPECT_TRUE(called("receivers"));
    EXPECT_EQ(g_group_config[0].aenc_input, 1u);
    call(api_set_output, {{"venc_bitrate", "500"}});
    // The first request did reroute, so this also relies on the recorded actions covering the
    // latest request only.
    EXPECT_FALSE(called("receivers"));
}

// One request and the one saved setting to look at afterwards. A request that sets two values,
// such as min_qp with max_qp, appears once per key.
struct stored_case {
    api_params params;
    // The prefix follows the request's indices: input 1 with output 3 lands under g1_s3. Settings
    // shared by the whole group have only the g0 part.
    const char* key;
    // The text <default> is a marker and not a value to find in the file: it means the request
    // must leave the saved value as it was.
    const char* value; // as the settings file holds it
};

TEST_F(set_output, stores_by_the_rules)
{
    // Bad input is not treated alike. Some values are dropped, such as a bitrate of 20 or a
    // 33-character srt_key, where 32 still fits. Others are replaced: an srt_latency of 20000
    // becomes 10000, a sample rate of 32000 becomes 48000, and denoise_enable 9 becomes 1. A path
    // without its leading slash gains one, and of a parameter given twice the first counts.
    const std::vector<stored_case> cases = {
        {{{"venc_bitrate", "4000"}}, "g0_s0_venc_bitrate:", "4000"},
        {{{"venc_bitrate", "20"}}, "g0_s0_venc_bitrate:", "<default>"},
        {{{"venc_bitrate", "-5"}}, "g0_s0_venc_bitrate:", "<default>"},
        {{{"venc_bitrate", "99999999999999"}}, "g0_s0_venc_bitrate:", "<default>"},
        {{{"venc_bitrate", "3000"}, {"venc_bitrate", "5000"}}, "g0_s0_venc_bitrate:", "3000"},
        {{{"input", "1"}, {"output", "3"}, {"venc_bitrate", "777"}}, "g1_s3_venc_bitrate:", "777"},
        {{{"http_ts_uri", "live"}}, "g0_s0_http_ts_uri:", "/live"},
        {{{"http_ts_uri", "/"}}, "g0_s0_http_ts_uri:", "<default>"},
        {{{"http_ts_uri", ""}}, "g0_s0_http_ts_uri:", "<default>"},
        {{{"http_flv_uri", "/a.flv"}}, "g0_s0_http_flv_uri:", "/a.flv"},
        {{{"srt_latency", "20000"}}, "g0_s0_venc_srt_latency:", "10000"},
        {{{"srt_key", std::string(33, 'k')}}, "g0_s0_srt_key:", "<default>"},
        {{{"srt_key", std::string(32, 'k')}}, "g0_s0_srt_key:", "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"},
        {{{"min_qp", "30"}, {"max_qp", "40"}}, "g0_s0_venc_max_qp:", "40"},
        {{{"min_qp", "30"}, {"max_qp", "40"}}, "g0_s0_venc_min_qp:", "30"},
        {{{"aenc_codec", "0"}, {"aenc_bitrate", "400000"}}, "g0_aenc_codec:", "<default>"},
        {{{"aenc_codec", "10"}, {"aenc_bitrate", "64000"}}, "g0_aenc_bitrate:", "64000"},
        {{{"aenc_codec", "7"}, {"aenc_bitrate", "640000"}}, "g0_aenc_codec:", "7"},
        {{{"aenc_samplerate", "44100"}, {"samplerate_same_as_input", "0"}}, "g0_aenc_samplerate:", "44100"},
        {{{"aenc_samplerate", "32000"}, {"samplerate_same_as_input", "0"}}, "g0_aenc_samplerate:", "48000"},
        {{{"rtmp_publish_uri", "rtmps://h/app/key"}}, "g0_s0_rtmp_publish_uri:", "rtmps://h/app/key"},
        {{{"rtmp_publish_uri", "http://h/app"}}, "g0_s0_rtmp_publish_uri:", "<default>"},
        {{{"hls_publish_uri", "https://h/up"}}, "g0_s0_hls_publish_uri:", "https://h/up"},
        {{{"unicast_ip", "10.1.2.300"}}, "g0_s0_unicast_ip:", "<default>"},
        {{{"unicast_ip", "10.1.2.3"}}, "g0_s0_unicast_ip:", "10.1.2.3"},
        {{{"multicast_port", "65501"}}, "g0_s0_multicast_port:", "<default>"},
        {{{"rtsp_enable", "-1"}}, "g0_s0_rtsp_enable:", "<default>"},
        {{{"rtsp_enable", "7"}}, "g0_s0_rtsp_enable:", "7"},
        {{{"output", "2"}, {"venc_width_height_same_as_input", "1"}}, "g0_s2_venc_width_height_same_as_input:",
         "<default>"},
        {{{"venc_width", "640"}}, "g0_s0_venc_prefer_width:", "640"},
        {{{"venc_codec", "97"}}, "g0_s0_venc_codec:", "<default>"},
        {{{"gb28181_stream_id", "5"}}, "g0_gb28181_stream_id:", "<default>"},
        {{{"gb28181_server_id", "34020000002000000001"}}, "g0_gb28181_server_id:", "34020000002000000001"},
        {{{"digital_vol", "-51"}}, "g0_digital_vol:", "<default>"},
        {{{"denoise_enable", "9"}}, "g0_denoise_enable:", "1"},
    };
    for (const stored_case& c : cases) {
        TearDown();
        SetUp();
        // Read after SetUp and before the request, so the table need not repeat the actual
        // defaults and keeps working if they change.
        const std::string before = saved_value(c.key);
        call(api_set_output, c.params);
        std::string expected = std::string(c.value) == "<default>" ? before : c.value;
        // Only the first parameter is printed, so a case that begins with an index shows that
        // index, for example output=2; the key tells such cases apart.
        EXPECT_EQ(saved_value(c.key), expected) << c.key << " from " << c.params.front().first << "="
                                                << c.params.front().second;
    }
}

TEST_F(set_output, max_qp_must_exceed_the_min_qp)
{
    stream_config& st = g_group_config[0].stream[0];
    st.venc_min_qp = 45;
    st.venc_max_qp = 48;
    // The request carries no min_qp, so 40 is measured against the stored minimum of 45 and
    // dropped.
    call(api_set_output, {{"max_qp", "40"}});
    EXPECT_EQ(st.venc_max_qp.load(), 48u);
    // 51 is above the minimum of 45 and is still not stored, so being larger than min_qp is not
    // enough by itself.
    call(api_set_output, {{"max_qp", "51"}});
    EXPECT_EQ(st.venc_max_qp.load(), 48u);
}

// The page shows a stored secret as the mask: the mask sent back keeps it, an empty
// value clears it.
TEST_F(set_output, masked_secrets_keep_the_stored_ones_and_empty_clears)
{
    // Both secrets are planted directly in the configuration, so the first request meets real
    // values that a stored mask would visibly overwrite.
    g_group_config[0].gb28181_user_pwd = "sipsecret";
    g_group_config[0].stream[0].srt_key = "srtsecret1";
    call(api_set_output, {{"gb28181_user_pwd", settings_secret_mask}, {"srt_key", settings_secret_mask}});
    EXPECT_EQ(g_group_config[0].gb28181_user_pwd, "sipsecret");
    EXPECT_EQ(g_group_config[0].stream[0].srt_key, "srtsecret1");
    call(api_set_output, {{"gb28181_user_pwd", "next"}});
    EXPECT_EQ(g_group_config[0].gb28181_user_pwd, "next");
    // Both secrets are non-empty at this point, so the clearing is a real change. Path parameters
    // behave differently: an empty http_ts_uri leaves the stored path alone.
    call(api_set_output, {{"gb28181_user_pwd", ""}, {"srt_key", ""}});
    EXPECT_EQ(g_group_config[0].gb28181_user_pwd, "");
    EXPECT_EQ(g_group_config[0].stream[0].srt_key, "");
}

} // namespace
