// The getters: document shape, index clamping, and secrets never shown.
#include "tests/webapi/webapi_fixture.h"

#include "core/settings.h"
#include "web/api_advanced.h"
#include "web/api_io.h"
#include "web/api_system.h"

namespace {

// Calls the getters directly and searches the XML text they return. The tests write known values
// into g_system_config and g_group_config, then look for them, or for their absence, in the
// replies. The last test goes the other way and hands a setter the mask that the getters show in
// place of a secret.
class getters : public webapi_fixture {};

const char* declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

TEST_F(getters, wrap_the_views_in_their_root)
{
    const std::vector<std::tuple<handler, const char*>> cases = {
        {api_get_sys, "sys"}, {api_get_adv, "adv"}, {api_get_input, "input"},
        {api_get_output, "output"}, {api_get_osd, "osd"},
    };
    for (const auto& c : cases) {
        api_reply reply = call(std::get<0>(c), {});
        const std::string root = std::get<1>(c);
        EXPECT_EQ(reply.first, "text/xml");
        // rfind with position 0 can match only at the very start, so this is a prefix test: the
        // declaration, then the root element, each ended by CR LF.
        EXPECT_EQ(reply.second.rfind(declaration + ("<" + root + ">\r\n"), 0), 0u) << root;
        const std::string end = "</" + root + ">\r\n";
        EXPECT_EQ(reply.second.substr(reply.second.size() - end.size()), end) << root;
        // Reading a view must have no side effect: no pipeline action and no save.
        EXPECT_EQ(pipeline_action(), "none");
        EXPECT_FALSE(called("save"));
    }
}

TEST_F(getters, clamp_their_indices)
{
    // The bitrate marks record 3. Input 7 is clamped to 3 and output -2 to 0, and finding 1234
    // proves that the data comes from the clamped record, not just that the index is reported so.
    g_group_config[3].stream[0].venc_bitrate = 1234;
    std::string body = call(api_get_output, {{"input", "7"}, {"output", "-2"}}).second;
    EXPECT_NE(body.find("<input>3</input>\r\n<output>0</output>"), std::string::npos) << body;
    EXPECT_NE(body.find("<venc_bitrate>1234</venc_bitrate>"), std::string::npos);
    body = call(api_get_output, {}).second;
    EXPECT_NE(body.find("<input>0</input>\r\n<output>0</output>"), std::string::npos);
    g_group_config[2].stream[1].osd[3].txt = "third";
    body = call(api_get_osd, {{"input", "2"}, {"enc_chn", "1"}, {"osd_chn", "3"}}).second;
    EXPECT_NE(body.find("<txt>third</txt>"), std::string::npos);
}

TEST_F(getters, never_show_a_secret)
{
    g_system_config.wifi_dev_exist = 1;
    g_system_config.g4_dev_exist = 1;
    // Each secret contains the word SECRET, so one search over the joined views covers them all. A
    // new secret setting can be added here with the same word in its value.
    g_system_config.html_password = "webSECRET1";
    g_system_config.wifi_hostap_psk = "apSECRET12";
    g_system_config.ap[1].psk = "staSECRET1";
    g_system_config.g4_password = "g4SECRET1";
    g_group_config[0].gb28181_user_pwd = "sipSECRET1";
    g_group_config[0].stream[0].srt_key = "srtSECRET1";
    std::string all;
    for (handler h : {api_get_sys, api_get_adv, api_get_input, api_get_output, api_get_osd})
        all += call(h, {}).second;
    EXPECT_EQ(all.find("SECRET"), std::string::npos);
    // Without these two checks, views that left the fields out altogether would pass as well. The
    // mask has eight characters for a secret of ten, so it does not give away the length.
    EXPECT_NE(all.find("<html_password>********</html_password>"), std::string::npos);
    EXPECT_NE(all.find("<srt_key>********</srt_key>"), std::string::npos);
    g_group_config[0].stream[0].srt_key.clear();
    EXPECT_NE(call(api_get_output, {}).second.find("<srt_key></srt_key>"), std::string::npos)
        << "no key stored: nothing to mask";
}

// The access point's key: the mask sent back keeps it.
TEST_F(getters, masked_access_point_key_is_kept)
{
    g_system_config.wifi_hostap_psk = "apSECRET12";
    // A form filled from a getter sends the mask back for a key nobody edited; storing it as given
    // would replace the real key.
    call(api_set_sys, {{"wifi_hostap_psk", settings_secret_mask}});
    EXPECT_EQ(g_system_config.wifi_hostap_psk, "apSECRET12");
}

} // namespace
