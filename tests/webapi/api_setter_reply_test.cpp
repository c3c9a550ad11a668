// The setters' replies through the reply check: "succeed" only when every given value
// was stored as given, else "failed" and one line per key that was refused or brought
// into shape; a refused value leaves every stored setting as it was.
#include "tests/webapi/webapi_fixture.h"

#include "core/settings.h"
#include "core/settings_files.h"
#include "web/api_keys.h"
#include "web/api_setter_check.h"
#include "web/web_api_routes.h"

#include <set>

namespace {

class setter_reply : public webapi_fixture {
protected:
    api_reply send(const std::string& path, const api_params& params)
    {
        actions.clear();
        for (const api_route& route : api_routes()) {
            if (path != route.path) continue;
            api_reply reply;
            EXPECT_TRUE(api_run_setter(route.handler, api_request{path, params, "admin", "", 1, 80, 0x7f000001}, reply));
            return reply;
        }
        ADD_FAILURE() << "no route " << path;
        return {};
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
        {"/set_output", {{"venc_bitrate", ""}}, "failed\nvenc_bitrate: refused: not a number"},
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
        // a bad record index refuses the whole request
        {"/set_input", {{"input", "9"}, {"vi_cap_framerate", "25"}}, "failed\ninput: refused: bad index 9 (0-3)"},
        {"/set_output", {{"output", "-1"}, {"venc_bitrate", "5000"}}, "failed\noutput: refused: bad index -1 (0-3)"},
        {"/set_osd", {{"osd_chn", "x"}, {"x", "5"}}, "failed\nosd_chn: refused: not a number"},
        {"/set_misc", {{"index", "21"}, {"tty_cmd", "1"}}, "failed\nindex: refused: bad index 21 (0-20)"},
        // rules of the setter itself, found by comparing what it stored
        {"/set_adv", {{"max_qp", "3"}}, "failed\nmax_qp: refused: must be above min_qp"},
        {"/set_output", {{"output", "2"}, {"venc_width_height_same_as_input", "1"}},
         "failed\nvenc_width_height_same_as_input: refused: only the first two streams of a group follow the input"},
        {"/set_output", {{"rtmp_publish_uri", "http://host/live"}},
         "failed\nrtmp_publish_uri: refused: must begin with rtmp://, rtmps://, rtmpt:// or rtsp://"},
        {"/set_sys", {{"g4_apn", "internet"}}, "failed\ng4_apn: refused: no modem in this unit"},
        {"/set_sys", {{"old_password", "wrong"}, {"html_password", "new"}},
         "failed\nhtml_password: refused: needs old_password equal to the current password, and is never empty"},
        // hostile text: the whole request is refused
        {"/set_sys", {{"hostname", "unit;reboot"}, {"udp_ttl", "9"}},
         "failed\nhostname: refused: holds characters that are not allowed"},
        {"/set_osd", {{"txt", std::string(257, 'a')}, {"x", "5"}}, "failed\ntxt: refused: longer than 256 bytes"},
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
    EXPECT_EQ(send("/set_output", {{"input", "1"}, {"output", "2"}, {"venc_codec", "1002"}}).second, "succeed");
    EXPECT_EQ(g_group_config[1].stream[2].venc_codec, uint32_t(1002));
    EXPECT_EQ(send("/set_sys", {{"udp_ttl", "0"}, {"ip", "10.0.0.5"}}).second, "succeed\nudp_ttl: stored 1");
    EXPECT_EQ(g_system_config.ip, "10.0.0.5");
    EXPECT_EQ(send("/set_osd", {{"alpha", "300"}, {"x", "-4"}}).second, "succeed\nalpha: stored 255\nx: stored 0");
    EXPECT_EQ(send("/set_output", {{"rtsp_uri", "live"}}).second, "succeed\nrtsp_uri: stored /live");
    // The colon form of a MAC address is the same address.
    EXPECT_EQ(send("/set_sys", {{"mac", "00-11-22-33-44-55"}}).second, "succeed");
    EXPECT_EQ(g_system_config.mac, "00:11:22:33:44:55");
    // A switch takes any number; "0" empties a modem text.
    EXPECT_EQ(send("/set_sys", {{"dhcp_enable", "7"}}).second, "succeed");
    EXPECT_EQ(g_system_config.dhcp_enable, 1u);
    // The rest of a request is stored beside a refused value.
    EXPECT_EQ(send("/set_output", {{"venc_bitrate", "abc"}, {"venc_gop", "60"}, {"unicast_ip", "10.1.1.1"}}).second,
              "failed\nvenc_bitrate: refused: not a number");
    EXPECT_EQ(g_group_config[0].stream[0].venc_gop, 60u);
    EXPECT_EQ(g_group_config[0].stream[0].unicast_ip, "10.1.1.1");
    EXPECT_EQ(g_group_config[0].stream[0].venc_bitrate, 5000u);
    // The first of two equal names counts, as in the setters.
    EXPECT_EQ(send("/set_output", {{"venc_gop", "70"}, {"venc_gop", "abc"}}).second, "succeed");
    EXPECT_EQ(g_group_config[0].stream[0].venc_gop, 70u);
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

} // namespace
