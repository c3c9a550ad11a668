// Texts that could break out of a command line, configuration file, AT command, SIP
// header or the settings file: each is refused with a clear reply, and the request
// stores nothing at all, not even its harmless parameters.
#include "tests/webapi/webapi_fixture.h"

#include "core/settings.h"
#include "core/settings_files.h"
#include "web/api_advanced.h"
#include "web/api_io.h"
#include "web/api_system.h"

namespace {

// Feeds the setters texts and numbers they must not take, and checks both the reply and that the
// settings stay as they were. Forbidden characters and excess length refuse the whole request with
// a message naming the parameter. Numbers without digits and values of the wrong form mostly lose
// just their own parameter. Comparing settings_file_text before and after a request catches a
// change to any setting that text holds, not only to the parameter under test.
class hostile_values : public webapi_fixture {};

struct hostile_case {
    api_handler_fn h;
    const char* name;
    // A std::string rather than a char pointer, because some values hold a NUL byte and need their
    // length kept.
    std::string value;
};

TEST_F(hostile_values, are_refused_and_nothing_is_stored)
{
    // The length 3 is given explicitly; built from the bare literal, the string would end at the
    // NUL and be a harmless "a".
    const std::string nul("a\0b", 3);
    // The rows after the UTF-8 note, worked out: C0 AF is a two-byte spelling of 2F, the slash; ED
    // A0 80 gives the surrogate U+D800; F4 90 80 80 gives U+110000, one past the last code point;
    // and a final C3 lacks the byte that should follow it.
    const std::vector<hostile_case> cases = {
        {api_set_sys, "hostname", "unit;reboot"},
        {api_set_sys, "hostname", "unit name"},
        {api_set_sys, "hostname", "$(reboot)"},
        {api_set_sys, "hostname", "unit\nip:1.2.3.4"},
        {api_set_sys, "hostname", nul},
        {api_set_sys, "dns0", "8.8.8.8\n"},
        {api_set_sys, "ip", "10.0.0.5;reboot"},
        {api_set_sys, "netmask", "255.255.255.0 up"},
        {api_set_sys, "gateway", "10.0.0.1\r"},
        {api_set_sys, "additional_ip", "10.0.0.9`id`"},
        {api_set_sys, "mac", "00:11:22:33:44:55\r"},
        {api_set_sys, "mac", "00:11:22:33:44:5'"},
        {api_set_sys, "wifi_essid", "home\"\nnetwork={"},
        {api_set_sys, "wifi_essid", "a\\b"},
        {api_set_sys, "wifi_psk", "key\"12345"},
        {api_set_sys, "wifi_psk", "key\n12345"},
        {api_set_sys, "wifi_hostap_essid", "ap\nwpa=0"},
        {api_set_sys, "wifi_hostap_psk", "abcdefgh\"ij"},
        {api_set_sys, "wifi_hostap_hw_mode", "g\nchannel=1"},
        {api_set_sys, "wifi_bssid", "aa:bb:cc:dd:ee:ff\n"},
        {api_set_sys, "wifi_ip", "10.1.1.1|id"},
        {api_set_sys, "g4_apn", "internet\",\"x"},
        {api_set_sys, "g4_apn", "apn\r\nAT+CFUN=0"},
        {api_set_sys, "g4_username", "u\"ser"},
        {api_set_sys, "g4_password", "p\rw"},
        {api_set_sys, "html_password", "new\npass"},
        {api_set_sys, "language", "english\n"},
        {api_set_output, "gb28181_server_id", "3402\r\nVia: evil"},
        {api_set_output, "gb28181_server_id", "3402<sip:x@y>"},
        {api_set_output, "gb28181_server_field", "3402000000\""},
        {api_set_output, "gb28181_server_addr", "10.0.0.1 evil"},
        {api_set_output, "gb28181_user_id", "id;tag=1"},
        {api_set_output, "gb28181_user_pwd", "pw\"d"},
        {api_set_output, "gb28181_video_session", "v\ns"},
        {api_set_output, "http_ts_uri", "/a b.ts"},
        {api_set_output, "http_flv_uri", "/a\".flv"},
        {api_set_output, "rtsp_uri", "/x\r\nCSeq: 1"},
        {api_set_output, "rtmp_publish_uri", "rtmp://h/app\nkey"},
        {api_set_output, "srt_publish_uri", "srt://h:1?x='1'"},
        {api_set_output, "hls_publish_uri", "https://h/<x>"},
        {api_set_output, "multicast_ip", "239.0.0.1;id"},
        {api_set_output, "rtsp_multicast_ip", "239.0.0.1\n"},
        {api_set_output, "unicast_ip", "10.0.0.1 "},
        {api_set_output, "srt_key", "k\"ey"},
        {api_set_output, "sap_name", "name\r\ni=evil"},
        {api_set_output, "ts_service_name", std::string("svc\x01", 4)},
        {api_set_output, "ts_service_provider", nul},
        {api_set_osd, "txt", "line1\nline2"},
        {api_set_osd, "bmp", "../../etc/passwd"},
        {api_set_osd, "bmp", "/etc/passwd"},
        {api_set_adv, "ntp_server", "pool.ntp.org;reboot"},
        {api_set_adv, "ntp_server", "pool ntp"},
        {api_set_adv, "frp_server_addr", "frp.example.net\n[evil]"},
        {api_set_adv, "remserial_remote_server", "host:1 -x"},
        // Not UTF-8: Latin-1, stray bytes, an overlong "/", a surrogate, beyond U+10FFFF.
        {api_set_osd, "txt", "caf\xE9"},
        {api_set_output, "ts_service_name", "\xFF\xFE"},
        {api_set_output, "ts_service_provider", "\xC0\xAF"},
        {api_set_output, "sap_name", "a\xED\xA0\x80"},
        {api_set_sys, "language", "\xF4\x90\x80\x80"},
        {api_set_sys, "html_password", "p\xE9ss"},
        {api_set_sys, "wifi_essid", "caf\xC3"},
    };
    for (const hostile_case& c : cases) {
        TearDown();
        SetUp();
        g_system_config.wifi_dev_exist = 1;
        g_system_config.g4_dev_exist = 1;
        // Matches the old_password sent with each request, so a wrong old password cannot be what
        // stops the html_password rows.
        g_system_config.html_password = "tulip";
        g_group_config[0].stream[0].venc_bitrate = 1000;
        // Taken after the direct writes above, so any later difference comes from the request.
        const std::string before = settings_file_text(true);
        // Each request also carries harmless values, which must not be stored either.
        api_params params = {{"hostname", "harmless"}, {"venc_bitrate", "2000"}, {"udp_ttl", "9"},
                             {"txt", "harmless"},       {"sap_enable", "1"},      {"old_password", "tulip"}};
        // The value under test goes first. Rows for hostname and txt thus carry that name twice,
        // and the harmless second value must not rescue the request.
        params.insert(params.begin(), {c.name, c.value});
        const api_reply reply = call(c.h, params);
        EXPECT_EQ(reply.first, "text/html");
        EXPECT_EQ(reply.second, std::string("failed: ") + c.name + " holds characters that are not allowed")
            << c.name;
        EXPECT_TRUE(actions.empty()) << c.name; // no save, no rebuild
        EXPECT_EQ(settings_file_text(true), before) << c.name;
        // Looks at the live record as well as the settings text: the 2000 sent along must not have
        // replaced 1000.
        EXPECT_EQ(g_group_config[0].stream[0].venc_bitrate, 1000u) << c.name;
    }
}

TEST_F(hostile_values, texts_beyond_their_length_are_refused)
{
    g_system_config.html_password = "tulip";
    const struct {
        api_handler_fn h;
        const char* name;
        // Counted in bytes and inclusive: for html_password 64 bytes are taken and 65 refused.
        size_t limit;
    } cases[] = {
        {api_set_sys, "html_password", 64}, {api_set_sys, "g4_apn", 128},          {api_set_osd, "txt", 256},
        {api_set_output, "sap_name", 256},  {api_set_output, "srt_key", 128},      {api_set_output, "rtmp_publish_uri", 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each row, because the accepted value at the end of the previous row has
        // changed the settings.
        const std::string before = settings_file_text(true);
        const std::string too_long(c.limit + 1, 'a');
        api_reply reply = call(c.h, {{c.name, too_long}, {"old_password", "tulip"}, {"udp_ttl", "9"}});
        EXPECT_EQ(reply.second, std::string("failed: ") + c.name + " is longer than " + std::to_string(c.limit) + " bytes");
        EXPECT_EQ(settings_file_text(true), before);
        // The html_password row runs first and really changes the password, so the old_password of
        // the later rows no longer matches. They do not touch the password and are accepted all
        // the same.
        reply = call(c.h, {{c.name, std::string(c.limit, 'a')}, {"old_password", "tulip"}});
        EXPECT_EQ(reply.second.find("failed"), std::string::npos) << reply.second;
    }
    EXPECT_EQ(g_system_config.html_password, std::string(64, 'a')) << "a password of 64 bytes is taken";
    // Multi-byte UTF-8 is taken whole.
    call(api_set_osd, {{"txt", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"}});
    // The text holds characters of two, three and four bytes, and must come back byte for byte.
    EXPECT_EQ(g_group_config[0].stream[0].osd[0].txt, "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80");
}

TEST_F(hostile_values, numbers_without_digits_are_refused)
{
    stream_config& st = g_group_config[0].stream[0];
    st.venc_prefer_framerate = 25;
    st.venc_gop = 50;
    g_system_config.udp_ttl = 64;
    // Digits count only at the start, after optional white space and a sign, so " x1" and "%20"
    // are refused although they contain some. Reading such values as 0 would overwrite the stored
    // 25, 50 and 64.
    for (const char* value : {"", " ", "abc", "-", "+", " x1", "%20"}) {
        SCOPED_TRACE(std::string("\"") + value + "\"");
        call(api_set_output, {{"venc_framerate", value}, {"venc_gop", value}});
        call(api_set_sys, {{"udp_ttl", value}});
        EXPECT_EQ(st.venc_prefer_framerate.load(), 25u);
        EXPECT_EQ(int32_t(st.venc_gop), 50);
        EXPECT_EQ(g_system_config.udp_ttl, 64u);
    }
    call(api_set_output, {{"venc_framerate", "0"}});
    // Zero is a proper number but outside the range of this parameter, so the 25 stays.
    EXPECT_EQ(st.venc_prefer_framerate.load(), 25u) << "a frame rate of 0 is refused";
    // The counterpart of the refused list: leading white space or a plus sign does no harm when
    // digits follow.
    call(api_set_output, {{"venc_framerate", " 30"}, {"venc_gop", "+60"}});
    EXPECT_EQ(st.venc_prefer_framerate.load(), 30u);
    EXPECT_EQ(int32_t(st.venc_gop), 60);
}

TEST_F(hostile_values, well_formed_but_unusable_values_are_dropped_quietly)
{
    // Right characters, wrong form: dropped as out-of-range numbers are, the rest stored.
    g_system_config.ntp_server = "time.example";
    call(api_set_adv, {{"ntp_server", "-oops"}, {"sap_enable", "1"}});
    EXPECT_EQ(g_system_config.ntp_server, "time.example");
    EXPECT_EQ(g_system_config.sap_enable, 1u);
    // Both dots are allowed characters, so the character check passes and the check of the name's
    // form refuses it. Unlike ntp_server above, bmp reports this instead of dropping the value
    // quietly.
    EXPECT_EQ(call(api_set_osd, {{"bmp", "logo..bmp"}}).second, "failed: bmp is not a file name");
}

} // namespace
