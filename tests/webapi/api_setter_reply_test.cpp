// The setters' replies through the reply check: "succeed" only when every given value
// was stored as given, else "failed" and one line per key that was refused or brought
// into shape; a refused value leaves every stored setting as it was.
#include "tests/webapi/webapi_fixture.h"

#include "core/media_words.h"
#include "core/settings.h"
#include "core/settings_files.h"
#include "web/api_advanced.h"
#include "web/api_io.h"
#include "web/api_keys.h"
#include "web/api_setter_check.h"
#include "web/api_system.h"
#include "web/web_api_routes.h"

#include <atomic>
#include <map>
#include <set>

namespace {

class setter_reply : public webapi_fixture {
protected:
    // Sends the request with record 0 for each record index of the route it does not carry.
    api_reply send(const std::string& path, const api_params& given)
    {
        actions.clear();
        api_params params;
        for (const api_key& key : api_keys())
            if (path == key.route && key.is_index() && (key.flags & api_needed) && !api_find(given, key.name) &&
                (path == "/set_input" || path == "/set_output" || path == "/set_osd"))
                params.push_back({key.name, "0"});
        params.insert(params.end(), given.begin(), given.end());
        // The settings as the unit holds them from its start on: validated, so that
        // the reply names only what this request changed.
        validate_config();
        return send_checked(path, params);
    }
};

// The first line of the settings file that differs.
std::string first_difference(const std::string& a, const std::string& b)
{
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const size_t start = a.rfind('\n', at) == std::string::npos ? 0 : a.rfind('\n', at) + 1;
    return a.substr(start, a.find('\n', at) - start) + " -> " + b.substr(start, b.find('\n', at) - start);
}

struct refused_case {
    const char* path;
    api_params params;
    const char* reply;
};

TEST_F(setter_reply, refused_values_are_named_and_nothing_is_stored)
{
    const std::vector<refused_case> cases = {
        // numbers out of range, without digits, empty
        {"/set_output", {{"venc_bitrate", "999999"}}, "failed\nvenc_bitrate: refused: out of range 32-90000"},
        {"/set_output", {{"venc_bitrate", ""}}, "failed\nvenc_bitrate: refused: empty"},
        {"/set_output", {{"venc_bitrate", "abc"}}, "failed\nvenc_bitrate: refused: not a number"},
        {"/set_output", {{"venc_gop", "0"}}, "failed\nvenc_gop: refused: out of range 1-300"},
        {"/set_output", {{"venc_width", "99999"}}, "failed\nvenc_width: refused: out of range 176-3840 (or 0)"},
        {"/set_output", {{"venc_framerate", "0"}}, "failed\nvenc_framerate: refused: out of range 1-2147483647"},
        {"/set_sys", {{"http_port", "99999"}}, "failed\nhttp_port: refused: out of range 1-65500"},
        {"/set_input", {{"vi_cap_framerate", "-5"}}, "failed\nvi_cap_framerate: refused: out of range 1-200"},
        {"/set_osd", {{"enable", "on"}}, "failed\nenable: refused: not a number"},
        {"/set_time", {{"sync_time", "abc"}}, "failed\nsync_time: refused: not a number"},
        {"/set_time", {{"sync_time", "5"}}, "failed\nsync_time: refused: out of range 1200000001-2147483647"},
        // addresses and texts
        {"/set_sys", {{"ip", "192.168.1.300"}}, "failed\nip: refused: not an IPv4 address"},
        {"/set_sys", {{"gateway", ""}}, "failed\ngateway: refused: empty"},
        {"/set_sys", {{"netmask", "255.0.255.0"}}, "failed\nnetmask: refused: not a netmask"},
        {"/set_output", {{"unicast_ip", ""}}, "failed\nunicast_ip: refused: empty"},
        {"/set_adv", {{"ntp_server", ""}}, "failed\nntp_server: refused: empty"},
        {"/set_osd", {{"bmp", "logo..bmp"}}, "failed\nbmp: refused: not a file name"},
        // choices, the codec and unknown keys
        {"/set_sys", {{"language", "klingon"}}, "failed\nlanguage: refused: not one of english,chinese"},
        {"/set_output", {{"venc_codec", "265"}}, "failed\nvenc_codec: refused: codec not supported (H.264,MJPEG)"},
        {"/set_output", {{"venc_codec", "26"}}, "failed\nvenc_codec: refused: codec not supported (H.264,MJPEG)"},
        {"/set_sys", {{"no_such_key", "1"}}, "failed\nno_such_key: refused: unknown key"},
        {"/set_output", {{"venc_bitrate", "5000"}, {"rotate", "1"}}, "failed\nrotate: refused: unknown key"},
        // a bad record index refuses the whole request, and every other key it gives is named
        {"/set_input", {{"input", "9"}, {"vi_cap_framerate", "25"}},
         "failed\ninput: refused: bad index 9 (0-3)\nvi_cap_framerate: refused: not stored because of input"},
        {"/set_output", {{"output", "-1"}, {"venc_bitrate", "5000"}},
         "failed\noutput: refused: bad index -1 (0-3)\ninput: refused: not stored because of output\n"
         "venc_bitrate: refused: not stored because of output"},
        {"/set_osd", {{"osd_chn", "x"}, {"x", "5"}},
         "failed\nosd_chn: refused: not a number\ninput: refused: not stored because of osd_chn\n"
         "enc_chn: refused: not stored because of osd_chn\nx: refused: not stored because of osd_chn"},
        {"/set_osd", {{"osd_chn", "-0"}, {"x", "5"}},
         "failed\nosd_chn: refused: not a number (a '-' only where the range goes below 0)\ninput: refused: not "
         "stored because of osd_chn\nenc_chn: refused: not stored because of osd_chn\nx: refused: not stored "
         "because of osd_chn"},
        // the learned serial commands have slots 0-19
        {"/set_misc", {{"index", "20"}, {"tty_cmd", "1"}},
         "failed\nindex: refused: bad index 20 (0-19)\ntty_cmd: refused: not stored because of index"},
        // a '-' only where the range goes below 0
        {"/set_adv", {{"vmix_compatible", "-0"}}, "failed\nvmix_compatible: refused: not a number (a '-' only where "
                                                   "the range goes below 0)"},
        {"/set_output", {{"venc_rc_mode", "-0"}}, "failed\nvenc_rc_mode: refused: not a number (a '-' only where "
                                                   "the range goes below 0)"},
        {"/set_output", {{"venc_codec", "-0"}}, "failed\nvenc_codec: refused: not a number"},
        // rules of the setter itself, found by comparing what it stored
        {"/set_adv", {{"max_qp", "3"}}, "failed\nmax_qp: refused: must be above min_qp"},
        {"/set_output", {{"output", "2"}, {"venc_width_height_same_as_input", "1"}},
         "failed\nvenc_width_height_same_as_input: refused: only the first two streams of a group follow the input"},
        {"/set_output", {{"rtmp_publish_uri", "http://host/live"}},
         "failed\nrtmp_publish_uri: refused: must begin with rtmp://, rtmps://, rtmpt:// or rtsp://"},
        {"/set_sys", {{"g4_apn", "internet"}}, "failed\ng4_apn: refused: no modem in this unit"},
        // passphrase lengths: the reason names the rule, never the value
        {"/set_output", {{"srt_key", std::string(33, 'k')}}, "failed\nsrt_key: refused: not empty or 10-32 characters"},
        {"/set_output", {{"srt_key", "short1"}}, "failed\nsrt_key: refused: not empty or 10-32 characters"},
        // a key of a device the unit does not have: the reason its sibling keys give
        {"/set_sys", {{"wifi_hostap_psk", "seven77"}}, "failed\nwifi_hostap_psk: refused: no Wi-Fi device in this unit"},
        {"/set_sys", {{"wifi_index", "0"}, {"wifi_psk", "homekey12"}}, "failed\nwifi_psk: refused: no Wi-Fi device in this unit"},
        {"/set_sys", {{"g4_password", "pw"}}, "failed\ng4_password: refused: no modem in this unit"},
        {"/set_sys", {{"old_password", "wrong"}, {"html_password", "new"}},
         "failed\nhtml_password: refused: needs old_password equal to the current password, and is never empty"},
        // hostile text: the whole request is refused
        {"/set_sys", {{"hostname", "unit;reboot"}, {"udp_ttl", "9"}},
         "failed\nhostname: refused: holds characters that are not allowed\nudp_ttl: refused: not stored because "
         "of hostname"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.params.front().first + "=" + c.params.front().second.substr(0, 20));
        TearDown();
        SetUp();
        g_system_config.html_password = "tulip";
        g_group_config[0].stream[0].venc_bitrate = 1000;
        validate_config(); // as every setter that saves does
        const std::string before = settings_file_text(true);
        api_reply reply = send(c.path, c.params);
        EXPECT_EQ(reply.first, "text/plain");
        EXPECT_EQ(reply.second, c.reply);
        // The refused values changed nothing; a taken one beside them changed only itself.
        const std::string after = settings_file_text(true);
        if (c.params.size() == 2 && c.params[1].first == "rotate") {
            EXPECT_EQ(g_group_config[0].stream[0].venc_bitrate, 5000u);
        } else {
            EXPECT_TRUE(after == before) << first_difference(before, after);
        }
    }
}

TEST_F(setter_reply, taken_values_answer_succeed_and_shaped_values_say_what_was_stored)
{
    EXPECT_EQ(send("/set_output", {{"venc_bitrate", "5000"}, {"venc_gop", "50"}}).second, "succeed");
    EXPECT_EQ(g_group_config[0].stream[0].venc_bitrate, 5000u);
    // The outputs that follow the codec are named.
    EXPECT_EQ(send("/set_output", {{"input", "1"}, {"output", "2"}, {"venc_codec", "1002"}}).second,
              "succeed\nhttp_jpg_enable: stored 1, on for an MJPEG stream, off for the others\n"
              "http_mjpg_enable: stored 1, on for an MJPEG stream, off for the others");
    EXPECT_EQ(g_group_config[1].stream[2].venc_codec, uint32_t(1002));
    EXPECT_EQ(send("/set_sys", {{"udp_ttl", "0"}, {"ip", "10.0.0.5"}}).second,
              "succeed\nudp_ttl: stored 1\nip: stored, applies at the next start");
    EXPECT_EQ(g_system_config.ip, "10.0.0.5");
    EXPECT_EQ(send("/set_osd", {{"alpha", "300"}, {"x", "-4"}}).second, "succeed\nalpha: stored 255\nx: stored 0");
    EXPECT_EQ(send("/set_output", {{"rtsp_uri", "live"}}).second, "succeed\nrtsp_uri: stored /live");
    // The colon form of a MAC address is the same address, and the reply names it.
    EXPECT_EQ(send("/set_sys", {{"mac", "00-11-22-33-44-55"}}).second,
              "succeed\nmac: stored 00:11:22:33:44:55, applies at the next start");
    EXPECT_EQ(g_system_config.mac, "00:11:22:33:44:55");
    // A switch that takes other numbers as on stores 1 and says so.
    EXPECT_EQ(send("/set_sys", {{"dhcp_enable", "7"}}).second, "succeed\ndhcp_enable: stored 1, applies at the next start");
    EXPECT_EQ(g_system_config.dhcp_enable, 1u);
    // A number sent in another form than stored is named with the value read back.
    g_system_config.vmix_compatible = 1;
    EXPECT_EQ(send("/set_adv", {{"vmix_compatible", "00"}}).second, "succeed\nvmix_compatible: stored 0");
    EXPECT_EQ(g_system_config.vmix_compatible, 0u);
    EXPECT_EQ(send("/set_adv", {{"hls_splitter_time", "007"}}).second, "succeed\nhls_splitter_time: stored 7");
    EXPECT_EQ(g_system_config.hls_splitter_time, 7u);
    EXPECT_EQ(send("/set_osd", {{"x", "-0"}, {"y", "012"}}).second, "succeed\nx: stored 0\ny: stored 12");
    // A text over its limit is refused alone: the rest of the request is stored.
    EXPECT_EQ(send("/set_osd", {{"txt", std::string(257, 'a')}, {"x", "5"}}).second,
              "failed\ntxt: refused: longer than 256 bytes");
    EXPECT_EQ(g_group_config[0].stream[0].osd[0].x, 5);
    // The rest of a request is stored beside a refused value.
    EXPECT_EQ(send("/set_output", {{"venc_bitrate", "abc"}, {"venc_gop", "60"}, {"unicast_ip", "10.1.1.1"}}).second,
              "failed\nvenc_bitrate: refused: not a number");
    EXPECT_EQ(g_group_config[0].stream[0].venc_gop, 60u);
    EXPECT_EQ(g_group_config[0].stream[0].unicast_ip, "10.1.1.1");
    EXPECT_EQ(g_group_config[0].stream[0].venc_bitrate, 5000u);
    // Passphrases at the ends of their ranges, and an empty SRT key, are taken.
    EXPECT_EQ(send("/set_output", {{"srt_key", "tenchars10"}}).second, "succeed");
    EXPECT_EQ(g_group_config[0].stream[0].srt_key, "tenchars10");
    EXPECT_EQ(send("/set_output", {{"srt_key", ""}}).second, "succeed");
    EXPECT_EQ(g_group_config[0].stream[0].srt_key, "");
    g_system_config.wifi_dev_exist = 1;
    EXPECT_EQ(send("/set_sys", {{"wifi_hostap_psk", "eight888"}}).second, "succeed");
    EXPECT_EQ(g_system_config.wifi_hostap_psk, "eight888");
    // A name given again with the same value counts once; with another value it
    // leaves unclear which is meant, and nothing of the request is stored.
    EXPECT_EQ(send("/set_output", {{"venc_gop", "70"}, {"venc_gop", "70"}}).second, "succeed");
    EXPECT_EQ(g_group_config[0].stream[0].venc_gop, 70u);
    EXPECT_EQ(send("/set_output", {{"venc_bitrate", "900"}, {"venc_gop", "71"}, {"venc_gop", "abc"}}).second,
              "failed\nvenc_gop: refused: given more than once with different values\ninput: refused: not stored "
              "because of venc_gop\noutput: refused: not stored because of venc_gop\nvenc_bitrate: refused: not "
              "stored because of venc_gop");
    EXPECT_EQ(g_group_config[0].stream[0].venc_gop, 70u);
    EXPECT_NE(g_group_config[0].stream[0].venc_bitrate, 900u);
}

TEST_F(setter_reply, credential_parameters_are_no_settings_keys)
{
    // "user" and "pass" authenticate the request: the reply is the one without them.
    EXPECT_EQ(send("/set_adv", {{"user", "admin"}, {"pass", "tulip"}, {"hls_splitter_time", "20"}}).second, "succeed");
    EXPECT_EQ(g_system_config.hls_splitter_time, 20u);
    EXPECT_EQ(send("/set_output", {{"user", "admin"}, {"pass", "tulip"}, {"venc_gop", "41"}}).second, "succeed");
    EXPECT_EQ(g_group_config[0].stream[0].venc_gop, 41u);
    // Alone they name no setting: nothing is stored, and the reply says so.
    EXPECT_EQ(send_checked("/set_time", {{"user", "admin"}, {"pass", "tulip"}}).second,
              "failed\nrequest: refused: names no setting");
}

TEST_F(setter_reply, text_that_is_no_pair_is_named_and_changes_nothing)
{
    g_group_config[0].stream[0].rtmp_publish_uri = "rtmp://10.0.0.9/live/old";
    validate_config();
    const std::string before = settings_file_text(true);
    struct {
        std::vector<std::string> malformed;
        const char* reply;
    } cases[] = {
        {{"rtmp_publish_uri==rtmp://h/live/KEY"}, "failed\nrtmp_publish_uri==***: refused: not a name=value pair"},
        {{"rtmp_publish_uri", "=rtmp://h/live/KEY"},
         "failed\nrtmp_publish_uri: refused: not a name=value pair\n=***: refused: not a name=value pair"},
        {{"venc_gop"}, "failed\nvenc_gop: refused: not a name=value pair"},
        {{"a\nsucceed"}, "failed\na%0Asucceed: refused: not a name=value pair"},
        {{std::string(80, 'n') + "=x"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.malformed.front().substr(0, 20));
        api_reply reply;
        api_request request{"/set_output", {{"input", "0"}, {"output", "0"}}, "admin", "", 1, 80, 0x7f000001};
        request.malformed = c.malformed;
        for (const api_route& route : api_routes())
            if (route.path == request.path) api_run_setter(route.handler, request, reply);
        if (c.reply) EXPECT_EQ(reply.second, c.reply);
        else EXPECT_EQ(reply.second, "failed\n" + std::string(64, 'n') + "...=***: refused: not a name=value pair");
        EXPECT_TRUE(settings_file_text(true) == before) << first_difference(before, settings_file_text(true));
    }
    // The pairs beside it are stored, and the reply still says failed.
    api_reply reply;
    api_request request{"/set_output", {{"input", "0"}, {"output", "0"}, {"venc_gop", "42"}}, "admin", "", 1, 80, 0};
    request.malformed = {"rtmp_publish_uri==rtmp://h/live/KEY"};
    api_run_setter(api_set_output, request, reply);
    EXPECT_EQ(reply.second, "failed\nrtmp_publish_uri==***: refused: not a name=value pair");
    EXPECT_EQ(g_group_config[0].stream[0].venc_gop, 42u);
    EXPECT_EQ(g_group_config[0].stream[0].rtmp_publish_uri, "rtmp://10.0.0.9/live/old");
}

TEST_F(setter_reply, empty_values_clear_the_keys_that_may_be_empty_and_are_refused_elsewhere)
{
    osd_config& osd = g_group_config[0].stream[0].osd[0];
    osd.txt = "hello";
    stream_config& st = g_group_config[0].stream[0];
    st.rtmp_publish_uri = "rtmp://10.0.0.9/live/KEY";
    st.srt_key = "tenchars10";
    g_group_config[0].gb28181_user_pwd = "sippass";
    EXPECT_EQ(send("/set_osd", {{"txt", ""}}).second, "succeed");
    EXPECT_EQ(osd.txt, "");
    EXPECT_EQ(send("/set_output", {{"rtmp_publish_uri", ""}, {"srt_key", ""}, {"gb28181_user_pwd", ""}}).second,
              "succeed");
    EXPECT_EQ(st.rtmp_publish_uri, "");
    EXPECT_EQ(st.srt_key, "");
    EXPECT_EQ(g_group_config[0].gb28181_user_pwd, "");
    const std::string before = settings_file_text(true);
    EXPECT_EQ(send("/set_sys", {{"hostname", ""}, {"ip", ""}}).second,
              "failed\nhostname: refused: empty\nip: refused: empty");
    EXPECT_EQ(send("/set_adv", {{"hls_splitter_time", ""}, {"ntp_server", ""}}).second,
              "failed\nhls_splitter_time: refused: empty\nntp_server: refused: empty");
    EXPECT_EQ(send("/set_output", {{"venc_gop", ""}}).second, "failed\nvenc_gop: refused: empty");
    EXPECT_TRUE(settings_file_text(true) == before) << first_difference(before, settings_file_text(true));
}

TEST_F(setter_reply, a_field_that_holds_no_negative_number_refuses_one)
{
    validate_config();
    const std::string before = settings_file_text(true);
    for (const char* name : {"hdmi_output_enable", "analog_audio_output_enable"})
        for (const char* value : {"-5", "-2147483648"})
            EXPECT_EQ(send("/set_adv", {{name, value}}).second,
                      std::string("failed\n") + name + ": refused: out of range 0-4294967295");
    EXPECT_TRUE(settings_file_text(true) == before) << first_difference(before, settings_file_text(true));
    // Every number key whose field is unsigned takes no number below 0.
    for (const api_key& key : api_keys()) {
        const settings_key* stored = key.field ? find_settings_key(key.scope, key.field) : nullptr;
        if (!key.is_number() || !stored || (stored->type != key_type::u32 && stored->type != key_type::atomic_u32))
            continue;
        if (key.flags & api_adjusts) continue; // brought into shape: the setter maps a negative number
        EXPECT_GE(api_accepted_numbers(key).lo, 0) << key.route << " " << key.name;
    }
}

TEST_F(setter_reply, values_that_another_key_changes_are_named)
{
    stream_config& st = g_group_config[0].stream[0];
    st.venc_codec = 96;
    st.http_ts_enable = 1;
    st.http_flv_enable = 1;
    st.rtmp_enable = 1;
    validate_config();
    const std::string reply = send("/set_output", {{"venc_codec", "1002"}}).second;
    EXPECT_EQ(reply.substr(0, 8), "succeed\n") << reply;
    EXPECT_NE(reply.find("\nhttp_flv_enable: stored 0, off for an MJPEG stream"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\nrtmp_enable: stored 0, "), std::string::npos) << reply;
    EXPECT_NE(reply.find("\nhttp_jpg_enable: stored 1, on for an MJPEG stream"), std::string::npos) << reply;
    EXPECT_EQ(st.http_flv_enable, 0u);
    // Back to H.264: the MJPEG outputs go off and the ones MJPEG turned off come back,
    // and the reply says so.
    const std::string back = send("/set_output", {{"venc_codec", "96"}}).second;
    EXPECT_NE(back.find("\nhttp_jpg_enable: stored 0, "), std::string::npos) << back;
    for (const char* line : {"\nhttp_ts_enable: stored 1, ", "\nhttp_flv_enable: stored 1, ", "\nrtmp_enable: stored 1, "})
        EXPECT_NE(back.find(line), std::string::npos) << line << back;
    EXPECT_EQ(st.http_flv_enable, 1u);
}

// What another key's change moves is named wherever it lives (a setting of another
// route or record by its key in the settings file), also after the refusal of a key
// that was given; a value that the rules joining settings would rewrite later is
// refused at once with the rule, and the old value kept.
TEST_F(setter_reply, changes_on_other_routes_and_of_refused_keys_are_named)
{
    struct joined_case {
        const char* path;
        api_params params;
        std::vector<const char*> lines; // each a whole reply line
        const char* first;
    };
    const std::vector<joined_case> cases = {
        // Ports the unit binds are each bound once: two equal ones of one request are
        // both refused, as is one that the other web or RTSP port already takes.
        {"/set_sys", {{"http_port", "2"}, {"rtsp_port", "2"}},
         {"http_port: refused: 2 is rtsp_port (the RTSP server's second port) (TCP): the unit binds each port once",
          "rtsp_port: refused: 2 is http_port (the web server's second port) (TCP): the unit binds each port once"},
         "failed"},
        {"/set_sys", {{"rtsp_port", "80"}},
         {"rtsp_port: refused: 80 is the web server's port (TCP): the unit binds each port once"}, "failed"},
        {"/set_sys", {{"http_port", "8554"}},
         {"http_port: refused: 8554 is rtsp_port (the RTSP server's second port) (TCP): the unit binds each port once"},
         "failed"},
        {"/set_output", {{"input", "1"}, {"output", "2"}, {"srt_port", "9000"}},
         {"srt_port: refused: 9000 is srt_port of input 0 output 0 (an SRT listener's port) (UDP): the unit binds "
          "each port once"},
         "failed"},
        // An output switched on without where it sends to, or that emptied under it.
        {"/set_output", {{"unicast_enable", "1"}}, {"unicast_enable: refused: needs unicast_ip, which is empty"},
         "failed"},
        {"/set_output", {{"rtmp_publish_enable", "1"}, {"rtmp_publish_uri", ""}},
         {"rtmp_publish_enable: refused: needs rtmp_publish_uri, which is empty",
          "rtmp_publish_uri: refused: emptied while rtmp_publish_enable stays on: switch it off with it"},
         "failed"},
        // An address that its own check refuses leaves the stored one (empty) in force.
        {"/set_output", {{"unicast_enable", "1"}, {"unicast_ip", "10.0.0"}},
         {"unicast_enable: refused: needs unicast_ip, which is empty", "unicast_ip: refused: not an IPv4 address"},
         "failed"},
        {"/set_adv", {{"vga_auto_adjust", "1"}}, {"vga_auto_adjust: stored nothing, the action ran"}, "succeed"},
        {"/set_adv", {{"interlaced_only_bottom", "2"}, {"field_to_frame", "2"}},
         {"field_to_frame: refused: a switch takes 0 or 1",
          "field_to_frame: stored 1, 1 only together with interlaced_only_bottom 2 (bottom field and field to frame)"},
         "failed"},
        {"/set_adv", {{"csc_hue", "60"}}, {"csc_hue: refused: 50 while csc_enable is 0"}, "failed"},
        {"/set_output", {{"ts_muxrate", "2"}, {"ts_rc_mode", "2"}},
         {"ts_rc_mode: refused: 11 to 30 while ts_muxrate is set (13 when out of that range)",
          "ts_rc_mode: stored 13, 11 to 30 while ts_muxrate is set (13 when out of that range)"},
         "failed"},
        {"/set_input", {{"input", "1"}, {"ai_samplerate", "8001"}},
         {"g1_aenc_samplerate: stored 16000, follows the input's rate while samplerate_same_as_input is on, at the "
          "nearest rate the codec takes"},
         "succeed"},
        {"/set_output", {{"hls_publish_enable", "1"}},
         {"http_hls_enable: stored 1, on while hls_publish_enable is on",
          "hls_splitter_time: stored 4, 4 while a stream's hls_publish_enable is on"},
         "succeed"},
    };
    for (const joined_case& c : cases) {
        default_config(no_devices());
        const std::string reply = send(c.path, c.params).second;
        EXPECT_EQ(reply.substr(0, reply.find('\n')), c.first) << c.path << "\n" << reply;
        for (const char* line : c.lines)
            EXPECT_NE(("\n" + reply + "\n").find("\n" + std::string(line) + "\n"), std::string::npos)
                << c.path << ": no line \"" << line << "\"\n" << reply;
    }
    // The refused port kept its old value.
    default_config(no_devices());
    const uint32_t rtsp = g_system_config.rtsp_port;
    send("/set_sys", {{"rtsp_port", "80"}});
    EXPECT_EQ(g_system_config.rtsp_port, rtsp);
}

TEST_F(setter_reply, every_setter_parameter_has_a_stored_field_or_is_marked_unchecked)
{
    std::set<std::string> routes;
    for (const api_key& key : api_keys()) {
        routes.insert(key.route);
        if (!key.field) {
            EXPECT_TRUE(key.flags & api_unchecked) << key.route << " " << key.name;
            continue;
        }
        EXPECT_NE(find_settings_key(key.scope, key.field), nullptr) << key.route << " " << key.name;
    }
    for (const api_route& route : api_routes())
        EXPECT_EQ(route.kind == api_route_kind::setter, routes.count(route.path) == 1) << route.path;
}

// The records a setter route addresses in this test.
const std::map<std::string, api_params>& index_of_setters()
{
    static const std::map<std::string, api_params> index = {
        {"/set_sys", {}},
        {"/set_adv", {}},
        {"/set_input", {{"input", "0"}}},
        {"/set_output", {{"input", "0"}, {"output", "0"}}},
        {"/set_osd", {{"input", "0"}, {"enc_chn", "1"}, {"osd_chn", "2"}}},
    };
    return index;
}

// A value of the key's kind that differs from the stored one and that validation keeps.
std::string changed_value(const api_key& key, const settings_key& stored, const void* field)
{
    static const std::map<std::string, std::pair<std::string, std::string>> texts_by_name = {
        {"rtmp_publish_uri", {"rtmp://10.0.0.9/live/a", "rtmp://10.0.0.9/live/b"}},
        {"srt_publish_uri", {"srt://10.0.0.9:9001", "srt://10.0.0.9:9002"}},
        {"hls_publish_uri", {"https://10.0.0.9/a", "https://10.0.0.9/b"}},
        {"language", {"english", "chinese"}},
        {"srt_key", {"tenchars10", "tenchars11"}},
    };
    static const std::map<text_kind, std::pair<std::string, std::string>> texts_by_kind = {
        {text_kind::ipv4, {"10.1.2.3", "10.1.2.4"}},
        {text_kind::netmask, {"255.255.0.0", "255.255.255.0"}},
        {text_kind::mac, {"00:11:22:33:44:55", "00:11:22:33:44:56"}},
        {text_kind::host, {"host-a", "host-b"}},
        {text_kind::host_port, {"host-a:7000", "host-b:7001"}},
        {text_kind::ssid, {"net-a", "net-b"}},
        {text_kind::at_text, {"apn-a", "apn-b"}},
        {text_kind::sip_token, {"34020000001", "34020000002"}},
        {text_kind::url, {"/path-a", "/path-b"}},
        {text_kind::file_name, {"a.bmp", "b.bmp"}},
        {text_kind::free_text, {"text a", "text b"}},
        {text_kind::wpa_key, {"key-a-123", "key-b-123"}},
        {text_kind::sip_secret, {"secret-a", "secret-b"}},
    };
    if (stored.type == key_type::text) {
        const std::string current = *static_cast<const std::string*>(field);
        auto by_name = texts_by_name.find(key.name);
        const auto& pair = by_name != texts_by_name.end() ? by_name->second : texts_by_kind.at(key.text);
        return current == pair.first ? pair.second : pair.first;
    }
    uint32_t word = 0;
    switch (stored.type) {
    case key_type::u32: word = *static_cast<const uint32_t*>(field); break;
    case key_type::i32: word = uint32_t(*static_cast<const int32_t*>(field)); break;
    case key_type::atomic_u32: word = static_cast<const std::atomic<uint32_t>*>(field)->load(); break;
    case key_type::atomic_i32: word = uint32_t(static_cast<const std::atomic<int32_t>*>(field)->load()); break;
    default: break;
    }
    if (key.kind == api_kind::flag) return word ? "0" : "1";
    if (key.kind == api_kind::choice) {
        if (!key.choices) return word == payload_h264 ? std::to_string(payload_mjpeg) : std::to_string(payload_h264);
        const std::string list = key.choices;
        const std::string first = list.substr(0, list.find_first_of("=,"));
        const size_t second_at = list.find(',') + 1;
        const std::string second = list.substr(second_at, list.find_first_of("=,", second_at) - second_at);
        return std::to_string(word) == first ? second : first;
    }
    int64_t lo = 0, hi = 0;
    bool zero_too = false;
    const int64_t current = int32_t(word) < 0 && (stored.type == key_type::i32 || stored.type == key_type::atomic_i32)
                                ? int64_t(int32_t(word))
                                : int64_t(word);
    if (api_key_range(key, lo, hi, zero_too) && current + 1 > hi) return std::to_string(current - 1);
    return std::to_string(current + 1);
}

// Every stored parameter of every setter: the setter takes a changed value as given
// (the reply check compares the key table's field), and a view shows the value back.
TEST_F(setter_reply, every_stored_key_is_taken_by_its_setter_and_shown_by_a_view)
{
    // Values that only make sense together, or that validation would change alone.
    const std::map<std::string, api_params> given = {
        {"aenc_codec", {{"aenc_codec", "4"}, {"aenc_bitrate", "192000"}}},
        {"aenc_bitrate", {{"aenc_codec", "0"}, {"aenc_bitrate", "96000"}}},
        {"venc_rc_mode", {{"venc_rc_mode", "0"}}},
        {"venc_width_height_same_as_input", {{"venc_width_height_same_as_input", "0"}}},
        {"aenc_samplerate", {{"samplerate_same_as_input", "0"}, {"aenc_samplerate", "44100"}}},
        // The fragmented-MP4 outputs are kept off by validation.
        {"http_hls_fmp4_enable", {{"http_hls_fmp4_enable", "0"}}},
        {"http_fmp4_enable", {{"http_fmp4_enable", "0"}}},
        // The modem password goes with a user name, a station key with its network name.
        {"g4_password", {{"g4_username", "user-a"}, {"g4_password", "apn-a"}}},
        {"wifi_psk", {{"wifi_essid", "net-a"}, {"wifi_psk", "key-a-123"}}},
        // Field-to-frame is switched on with the field handling choice.
        {"field_to_frame", {{"interlaced_only_bottom", "2"}, {"field_to_frame", "1"}}},
        // The colour settings are kept at 50 while the colour correction is off.
        {"csc_luminance", {{"csc_enable", "1"}, {"csc_luminance", "51"}}},
        {"csc_contrast", {{"csc_enable", "1"}, {"csc_contrast", "51"}}},
        {"csc_hue", {{"csc_enable", "1"}, {"csc_hue", "51"}}},
        {"csc_satuature", {{"csc_enable", "1"}, {"csc_satuature", "51"}}},
        // Unicast is switched on with an address; a port that no other listener takes.
        {"unicast_enable", {{"unicast_ip", "10.0.0.7"}, {"unicast_enable", "1"}}},
        {"srt_port", {{"srt_port", "9100"}}},
    };
    // Parameters that no view shows, and those whose view shows another form of the
    // value (the push URLs with their key masked, the encode size derived from the
    // preferred one).
    const std::set<std::string> not_shown = {"debug_off_stream", "g4_password", "wifi_hostap_psk", "wifi_psk",
                                             "gb28181_user_pwd", "srt_key"};
    const std::set<std::string> shown_otherwise = {"rtmp_publish_uri", "srt_publish_uri", "venc_width", "venc_height"};
    const api_params all_records = {{"input", "0"}, {"output", "0"}, {"enc_chn", "1"}, {"osd_chn", "2"}};
    for (const api_key& key : api_keys()) {
        auto index_params = index_of_setters().find(key.route);
        if (key.is_index() || !key.field || (key.flags & api_unchecked) || index_params == index_of_setters().end())
            continue;
        // Each key from the defaults, so that no earlier value bears on it through validation.
        default_config(no_devices());
        g_system_config.g4_dev_exist = 1;
        g_system_config.wifi_dev_exist = 1;
        const settings_key* stored = find_settings_key(key.scope, key.field);
        ASSERT_NE(stored, nullptr) << key.route << " " << key.name;
        key_index index;
        for (const auto& p : index_params->second) {
            const int n = std::stoi(p.second);
            if (p.first == "input") index.g = n;
            if (p.first == "output" || p.first == "enc_chn") index.s = n;
            if (p.first == "osd_chn") index.o = n;
        }
        api_params params = index_params->second;
        if (key.scope == key_scope::ap) {
            params.push_back({"wifi_index", "1"});
            index.g = 1;
        }
        auto fixed = given.find(key.name);
        if (fixed != given.end() && (std::string(key.route) == "/set_output" || key.scope != key_scope::group))
            params.insert(params.end(), fixed->second.begin(), fixed->second.end());
        else
            params.push_back({key.name, changed_value(key, *stored, stored->locate(index))});
        std::string value;
        for (const auto& p : params)
            if (p.first == key.name) value = p.second;
        const std::string reply = send(key.route, params).second;
        EXPECT_EQ(reply.substr(0, reply.find('\n')), "succeed") << key.route << " " << key.name << "=" << value << "\n"
                                                               << reply;

        if (not_shown.count(key.name)) continue;
        std::string views;
        for (handler view : {api_get_sys, api_get_adv, api_get_input, api_get_output, api_get_osd})
            views += call(view, all_records).second;
        auto element = [&](const char* tag, const std::string& text) {
            return views.find(std::string("<") + tag + ">" + text + "</" + tag + ">") != std::string::npos;
        };
        if (shown_otherwise.count(key.name)) {
            EXPECT_TRUE(views.find(std::string("<") + key.name + ">") != std::string::npos) << key.name;
            continue;
        }
        const std::string shown = key.kind == api_kind::flag ? (value == "0" ? "0" : "1") : value;
        EXPECT_TRUE(element(key.name, shown) || element(key.field, shown))
            << key.route << " " << key.name << "=" << value << " is shown by no view";
    }
}

} // namespace
