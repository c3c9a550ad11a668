// The settings views and setters against replies recorded from a known-good build, byte
// for byte: every view for the defaults, for a unit with modem and Wi-Fi, and for a
// settings file with renamed keys, secrets, markup and a rotated input; and for a run
// of setter requests (values in and out of range, masks, "0" for empty, bad indexes)
// each request's reply, outside actions and changed settings file lines, from the
// handler alone and through the reply check. A change of element order, value text,
// stored field or rule shows as the first line that differs.
#include "tests/webapi/webapi_fixture.h"

#include "core/settings.h"
#include "core/settings_files.h"
#include "web/api_advanced.h"
#include "web/api_io.h"
#include "web/api_setter_check.h"
#include "web/api_system.h"
#include "web/web_api_routes.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {


// A file that can't be opened gives an empty string rather than an error, since nothing is copied
// from its buffer. compare() builds on that: it fails the test on an empty result and names the
// file.
std::string recorded(const std::string& name)
{
    // Binary mode keeps the bytes as they are stored on a platform that translates line ends;
    // compare() writes its files in the same mode.
    std::ifstream in(std::string(ENCODERD_SOURCE_DIR) + "/tests/webapi/recorded/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every line break of a reply is CR LF: shown as a plain line break, so that the
// recorded files stay plain text; a bare CR or LF is shown as <CR> or <LF>.
std::string shown(const std::string& body)
{
    // For example, "a\r\nb" comes out as "a", a line break, and "b<no line end>".
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        // The length is tested before the next byte is read, so a CR as the last byte falls
        // through to the <CR> branch. The extra ++i steps over the LF of the pair, which would
        // otherwise be shown a second time as <LF>.
        if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') {
            out += '\n';
            ++i;
        } else if (body[i] == '\r') {
            out += "<CR>";
        } else if (body[i] == '\n') {
            // The marker is followed by a real line break, so a bare LF still ends its line in the
            // recorded file and a difference stays confined to that line.
            out += "<LF>\n";
        } else {
            out += body[i];
        }
    }
    // An empty body becomes just this marker. The result therefore ends in a line break whatever
    // the body held, and the "actions:" line or the next "==" header that callers append starts on
    // a line of its own.
    if (out.empty() || out.back() != '\n') out += "<no line end>\n";
    return out;
}

// "" when equal, else the first line that differs with its number.
std::string first_difference(const std::string& want, const std::string& got)
{
    // getline() drops the line break, so "a" and "a\n" compare as equal here. The marker that
    // shown() writes for a missing line end keeps that difference visible in a reply body.
    std::stringstream a(want), b(got);
    std::string x, y;
    for (int line = 1;; ++line) {
        const bool more_a = static_cast<bool>(std::getline(a, x));
        const bool more_b = static_cast<bool>(std::getline(b, y));
        if (!more_a && !more_b) return "";
        if (!more_a) x = "<end>";
        if (!more_b) y = "<end>";
        // The two flags are tested beside the texts because a real line reading "<end>" would
        // otherwise equal the side that has run out, and the loop would go on past the difference.
        if (x != y || !more_a || !more_b)
            return "line " + std::to_string(line) + ":\n  recorded: " + x + "\n  now:      " + y;
    }
}

// One request of every_view(). The handler is called directly, without a look-up in the route
// table; the path only goes into the header line that views() writes.
struct view_call {
    const char* path;
    api_handler handler;
    api_params params;
};

// Joins the parameters in the order given, as in "input=1&output=2", and gives "" for none. Names
// and values are not escaped, so a control character in a request reaches the recorded file as
// that byte. The result is part of the recorded text: changing the format here makes the recorded
// files differ.
std::string param_text(const api_params& params)
{
    std::string text;
    for (const auto& p : params) text += (text.empty() ? "" : "&") + p.first + "=" + p.second;
    return text;
}

// Each view for each record it can show (and an index out of range).
std::vector<view_call> every_view()
{
    // The calls run in list order and their replies are joined into one text, so a call put in the
    // middle shifts everything recorded after it in each of the views files.
    std::vector<view_call> calls = {{"/get_sys", api_get_sys, {}}, {"/get_adv", api_get_adv, {}}};
    for (int g = 0; g < 4; ++g) calls.push_back({"/get_input", api_get_input, {{"input", std::to_string(g)}}});
    calls.push_back({"/get_input", api_get_input, {{"input", "9"}}});
    for (int g = 0; g < 4; ++g)
        for (int s = 0; s < 4; ++s)
            calls.push_back({"/get_output", api_get_output, {{"input", std::to_string(g)}, {"output", std::to_string(s)}}});
    // One index lies below the range and one above it, so a single call records how the view
    // treats both ends.
    calls.push_back({"/get_output", api_get_output, {{"input", "-1"}, {"output", "7"}}});
    // Instead of all 64 combinations, 16 calls are made in which each input, and each enc_chn,
    // meets every osd_chn once. Input 2 with enc_chn 3 gives (2 + 3) % 4 = 1, which is the record
    // that the g2_s3_osd1 lines of stored_file fill; another formula could leave those lines
    // without a view.
    for (int g = 0; g < 4; ++g)
        for (int s = 0; s < 4; ++s)
            calls.push_back({"/get_osd", api_get_osd,
                             {{"input", std::to_string(g)}, {"enc_chn", std::to_string(s)},
                              {"osd_chn", std::to_string((g + s) % 4)}}});
    return calls;
}

// A settings file with stored values off their defaults: renamed keys, secrets, push
// URLs with a key, text holding markup, negative numbers, a rotated input group,
// field-to-frame on, learned serial commands and Wi-Fi station records.
const char* const stored_file =
    "hostname:studio-a\n"
    "language:english\n"
    "ntp_server:a<b & 'c\" &lt;\n"
    "field_to_frame:1\n"
    "interlaced_only_bottom:0\n"
    "time_zone:-5\n"
    "vo_intf_sync:3\n"
    "audio_cache:-120\n"
    "tty_cmd0:1,2,255,\n"
    "tty_cmd7:9,\n"
    "html_password:webpass1\n"
    "wifi_hostap_essid:hall\n"
    "ap1_essid:home\n"
    "ap1_psk:homekey123\n"
    "ap2_bssid:00:11:22:33:44:55\n"
    "ap2_dhcp_enable:0\n"
    "g4_apn:internet\n"
    "g4_username:modem-user\n"
    "g4_password:modempw\n"
    "g0_analog_vol:-5\n"
    "g0_rtsp_g711:1\n"
    "g1_vi_rotate:1\n"
    "g1_gb28181_user_pwd:sip-secret\n"
    "g1_gb28181_server_id:3402<0>\n"
    "g1_s1_venc_prefer_width:1280\n"
    "g1_s1_venc_prefer_height:720\n"
    "g1_s1_venc_ts_service_name:Main <feed> & co\n"
    "g1_s1_venc_ts_muxrate:8000\n"
    "g1_s1_venc_srt_latency:400\n"
    "g1_s1_srt_key:srtsecret10\n"
    "g1_s1_rtmp_publish_uri:rtmp://10.0.0.9/live/streamkey\n"
    "g1_s1_hls_publish_uri:https://a.upload.youtube.com/http_upload_hls?cid=abcd&copy=0&file=\n"
    "g2_s3_osd1_txt:Studio & <A>\n"
    "g2_s3_osd1_x:-7\n"
    "g3_s0_http_ts_uri:/main.ts\n"
    "g3_s2_venc_codec:1002\n";

// Each test brings the global settings into a known state, lets views() or run_setters() turn the
// replies into one text, and hands that to compare() with the name of its recorded file.
class recorded_replies : public webapi_fixture {
protected:
    // Shows the settings as the caller left them: nothing is reset or validated here. Each block
    // is a header with path, parameters and the first part of the reply, followed by the body as
    // shown() writes it.
    std::string views()
    {
        std::string all;
        for (const view_call& v : every_view()) {
            api_reply reply = call(v.handler, v.params);
            all += std::string("== ") + v.path + "?" + param_text(v.params) + " " + reply.first + "\n" +
                   shown(reply.second);
        }
        return all;
    }

    // Runs each request on its own handler (or through the reply check) one after the
    // other and writes down what each one did.
    std::string run_setters(bool checked, const device_probes& probes = with_devices(),
                            const std::vector<std::pair<std::string, api_params>>& requests = setter_requests())
    {
        // The settings as a unit holds them after its start-up: validated.
        default_config(probes);
        // Without this, a setter that validates would also bring the defaults into shape, and
        // those lines would be listed as changes made by the first such request.
        validate_config();
        std::string all;
        // The settings are not reset between requests, so each one works on what the earlier ones
        // stored.
        for (const auto& request : requests) {
            api_handler handler = nullptr;
            for (const api_route& route : api_routes())
                if (request.first == route.path) handler = route.handler;
            if (!handler) {
                // The ASSERT macros need a function that returns void, so the failure is noted
                // here and the run goes on with the next request.
                ADD_FAILURE() << "no route " << request.first;
                continue;
            }
            // Taken anew for each request, so that the lines listed below are the changes of this
            // request alone.
            const std::vector<std::string> before = saved_lines(true);
            // The list belongs to the fixture and would otherwise still hold the actions of the
            // request before.
            actions.clear();
            api_reply reply;
            const api_request r{request.first, request.second, "admin", "", 1, 80, 0x7f000001};
            // Both ways get the same request, so where the two recorded runs differ, the reply
            // check is the cause. The handler's return value is not looked at; only the reply, the
            // actions and the stored lines are recorded.
            if (checked) api_run_setter(handler, r, reply);
            else handler(r, reply);
            all += "== " + request.first + "?" + param_text(request.second) + " " + reply.first + "\n" +
                   shown(reply.second) + "actions:";
            // A request without outside actions leaves the bare line "actions:", so a lost action
            // shows as a changed line.
            for (const std::string& a : actions) all += " " + a;
            all += "\n";
            const std::vector<std::string> after = saved_lines(true);
            // Lines are compared by position, which only works while a request neither adds nor
            // removes one. A differing count is reported but doesn't stop the test, hence both
            // bounds in the loop below.
            EXPECT_EQ(before.size(), after.size());
            for (size_t i = 0; i < before.size() && i < after.size(); ++i)
                if (before[i] != after[i]) all += "  " + before[i] + " -> " + after[i] + "\n";
        }
        return all;
    }

    // Static because run_setters() uses it as a default argument, where a non-static member can't
    // be called.
    static const std::vector<std::pair<std::string, api_params>>& setter_requests()
    {
        // The order is part of the test. The request that offers "newpass" as old_password, for
        // instance, matches only once the one before it has changed the password, and the masked
        // secrets follow requests that give a real one. Inserting or moving a request can change
        // the replies of those after it.
        static const std::vector<std::pair<std::string, api_params>> requests = {
            {"/set_sys", {{"udp_ttl", "0"}, {"udp_sock_buf_size", "0"}, {"rtsp_udp_sock_buf_size", "99999999"}}},
            {"/set_sys", {{"udp_ttl", "300"}, {"http_port", "70000"}, {"rtsp_port", "-1"}, {"mtu_size", "abc"}}},
            {"/set_sys", {{"http_port", "8080"}, {"kick_all", "-3"}, {"pc_tv", "99999999999"}}},
            {"/set_sys", {{"dns0", "1.2.3.4"}, {"dns1", "1.2.3"}, {"hostname", "-bad"}}},
            {"/set_sys", {{"hostname", "cam-2"}, {"language", "german"}, {"ip", "10.0.0.2"}, {"netmask", "255.0.255.0"}}},
            {"/set_sys", {{"language", "english"}, {"mac", "0011223344AB"}, {"gateway", "10.0.0.1"}}},
            {"/set_sys", {{"mac", "00-11-22-33-44-ab"}, {"dhcp_enable", "7"}, {"additional_enable", "-1"}}},
            {"/set_sys", {{"additional_ip", "10.9.9.9"}, {"additional_mask", "255.255.0.0"}}},
            {"/set_sys", {{"hostname", "a;reboot"}}},
            {"/set_sys", {{"old_password", "wrong"}, {"html_password", "newpass"}}},
            {"/set_sys", {{"old_password", "tulip"}, {"html_password", "newpass"}}},
            {"/set_sys", {{"old_password", "newpass"}, {"html_password", ""}}},
            {"/set_sys", {{"g4_apn", "0"}, {"g4_enable", "1"}, {"g4_auth_type", "2"}, {"g4_simcard_id", "2"}}},
            {"/set_sys", {{"g4_apn", "internet"}, {"g4_username", "u1"}, {"g4_password", "p1"}}},
            {"/set_sys", {{"g4_password", settings_secret_mask}}},
            {"/set_sys", {{"g4_username", "0"}}},
            {"/set_sys", {{"wifi_enable", "5"}, {"wifi_ap_mode", "1"}, {"wifi_hostap_psk", "short"}}},
            {"/set_sys", {{"wifi_hostap_psk", "longenough1"}, {"wifi_hostap_channel", "200"}}},
            {"/set_sys", {{"wifi_hostap_psk", settings_secret_mask}, {"wifi_hostap_essid", "hall-2"}}},
            {"/set_sys", {{"wifi_hostap_hw_mode", "n"}, {"wifi_hostap_channel", "11"}}},
            {"/set_sys", {{"wifi_hostap_psk", std::string(64, 'k')}, {"wifi_hostap_essid", std::string(33, 'e')}}},
            {"/set_sys",
             {{"wifi_index", "1"}, {"wifi_essid", "home"}, {"wifi_psk", "homekey1"}, {"wifi_ip", "10.0.0.5"},
              {"wifi_bssid", "aabbccddeeff"}, {"wifi_dhcp_enable", "0"}}},
            {"/set_sys", {{"wifi_index", "1"}, {"wifi_essid", "home"}, {"wifi_psk", settings_secret_mask}}},
            {"/set_sys", {{"wifi_index", "1"}, {"wifi_essid", "other"}}},
            {"/set_sys", {{"wifi_index", "2"}, {"wifi_ip", "10.0.0.6"}}},
            {"/set_sys", {{"wifi_index", "0"}, {"wifi_dhcp_enable", "0"}, {"wifi_netmask", "255.255.0.0"}}},
            {"/set_sys", {{"wifi_index", "0"}, {"wifi_gateway", "10.0.0.1"}, {"wifi_essid", "office"}}},
            {"/set_sys", {{"wifi_index", "7"}, {"wifi_ip", "10.0.0.7"}}},
            {"/set_sys", {{"rtsp_g711", "2"}, {"audio_left_right", "3"}, {"pte_g711", "0"}, {"debug_off_stream", "1"}}},
            {"/set_sys", {{"edid_index", "2"}, {"color_gamut", "5"}, {"sdr_hdr", "0"}, {"ts_over_rtsp", "1"}}},
            {"/set_adv", {{"interlaced_only_bottom", "2"}}},
            {"/set_adv", {{"field_to_frame", "0"}}},
            {"/set_adv", {{"interlaced_only_bottom", "0"}, {"field_to_frame", "1"}}},
            {"/set_adv", {{"interlaced_only_bottom", "5"}}},
            {"/set_adv", {{"vga_auto_adjust", "1"}, {"ts_once", "0"}}},
            {"/set_adv", {{"vga_auto_adjust", "2"}, {"ts_once", "500"}}},
            {"/set_adv", {{"audio_only", "1"}, {"video_only", "1"}}},
            {"/set_adv", {{"audio_only", "3"}}},
            {"/set_adv", {{"video_only", "1"}}},
            {"/set_adv", {{"rtsp_default_stream", "-1"}}},
            {"/set_adv", {{"rtsp_default_stream", "3000000000"}}},
            {"/set_adv", {{"rtsp_default_stream", "99999999999"}}},
            {"/set_adv", {{"time_zone", "13"}}},
            {"/set_adv", {{"time_zone", "-5"}}},
            {"/set_adv", {{"ntp_server", "0"}, {"ntp_enable", "1"}}},
            {"/set_adv", {{"ntp_server", "pool.example"}, {"ntp_enable", "1"}, {"sap_enable", "2"}}},
            {"/set_adv", {{"ntp_server", "-o"}, {"ntp_enable", "2"}, {"sap_enable", "1"}}},
            {"/set_adv", {{"min_qp", "30"}, {"max_qp", "20"}}},
            {"/set_adv", {{"max_qp", "45"}, {"min_qp", "40"}}},
            {"/set_adv", {{"max_qp", "60"}, {"min_qp", "0"}}},
            {"/set_adv", {{"hdmi_output_enable", "-1"}, {"analog_audio_output_enable", "99999999999"}}},
            {"/set_adv", {{"vo_intf_sync", "5"}, {"audio_cache", "3000"}}},
            {"/set_adv", {{"audio_cache", "-100"}, {"remserial_server_mode", "-5000000000"}}},
            {"/set_adv", {{"remserial_remote_server", "host:7000"}, {"frp_server_addr", "-x"}}},
            {"/set_adv", {{"frp_server_addr", "frp.example"}, {"frp_enable", "9"}, {"frp_server_port", "-1"}}},
            {"/set_adv", {{"csc_hue", "101"}, {"csc_contrast", "60"}, {"vpss_ie_strength", "17"}}},
            {"/set_adv", {{"hls_splitter_time", "2"}, {"hls_buffer_number", "20"}, {"file_split_time", "59"}}},
            {"/set_adv", {{"httpts_password_enable", "4"}, {"onvif_enable", "0"}, {"telnetd_enable", "0"}}},
            {"/set_adv", {{"schedule_restart_time", "1440"}, {"net_packet_drop_threshold", "49"}}},
            {"/set_adv", {{"sar_present", "1"}, {"sar_width", "16"}, {"sar_height", "9"}, {"g4_dns_order", "1"}}},
            {"/set_input", {{"input", "1"}, {"ai_samplerate", "0"}, {"vi_cap_width", "1280"}}},
            {"/set_input", {{"input", "1"}, {"ai_samplerate", "-5"}, {"vi_cap_height", "99999999999"}}},
            {"/set_input", {{"input", "1"}, {"vi_cap_framerate", "-1"}, {"vi_cap_interlaced", "1"}}},
            {"/set_input", {{"input", "2"}, {"rotate", "1"}, {"flip_mirror", "2"}, {"crop_x", "5000"}}},
            {"/set_input", {{"input", "2"}, {"crop_enable", "1"}, {"crop_y", "8"}, {"crop_width", "640"}, {"crop_height", "-1"}}},
            {"/set_input", {{"input", "9"}, {"vi_cap_width", "720"}, {"rotate", "abc"}}},
            {"/set_input", {{"input", "3"}, {"vi_cap_framerate", "-4294967295"}, {"ai_samplerate", "-4294967295"}}},
            {"/set_osd",
             {{"input", "1"}, {"enc_chn", "2"}, {"osd_chn", "3"}, {"x", "-5"}, {"y", "10"}, {"alpha", "300"},
              {"font_size", "4"}, {"color", "15856113"}, {"bcolor", "5"}, {"txt", "hi <b>"}, {"bmp", "logo.bmp"},
              {"enable", "7"}, {"type", "1"}}},
            {"/set_osd",
             {{"input", "1"}, {"enc_chn", "2"}, {"osd_chn", "3"}, {"alpha", "-1"}, {"font_size", "400"},
              {"enable", "0"}, {"y", "-3"}}},
            {"/set_osd", {{"input", "1"}, {"enc_chn", "2"}, {"osd_chn", "3"}, {"bmp", "../x.bmp"}, {"x", "40"}}},
            {"/set_osd", {{"input", "1"}, {"enc_chn", "2"}, {"osd_chn", "3"}, {"txt", "a\x01z"}, {"x", "41"}}},
            {"/set_osd", {{"input", "5"}, {"enc_chn", "-1"}, {"osd_chn", "x"}, {"font_size", "300"}, {"color", "7"}}},
            {"/set_osd", {{"input", "1"}, {"enc_chn", "2"}, {"osd_chn", "3"}, {"txt", "0"}, {"type", "-4"}}},
            {"/set_output",
             {{"input", "1"}, {"output", "1"}, {"venc_gop", "60"}, {"ts_muxrate", "9000"}, {"srt_latency", "20000"},
              {"srt_key", "short"}, {"http_ts_uri", "live"}}},
            {"/set_output", {{"input", "1"}, {"output", "1"}, {"srt_key", "tenchars10"}, {"venc_width", "1280"}}},
        };
        return requests;
    }

    // Run with ENCODERD_WRITE_RECORDED=1 to record the replies afresh after an intended change.
    void compare(const std::string& name, const std::string& now)
    {
        // The temporary stream is closed at the end of this statement, so the read below sees the
        // whole file. A recording run thus compares the text with itself and passes. Only the
        // variable's presence is tested: setting it to "0" records as well.
        if (getenv("ENCODERD_WRITE_RECORDED"))
            std::ofstream(std::string(ENCODERD_SOURCE_DIR) + "/tests/webapi/recorded/" + name, std::ios::binary) << now;
        const std::string want = recorded(name);
        ASSERT_FALSE(want.empty()) << "no recorded file " << name;
        EXPECT_EQ(first_difference(want, now), "") << name;
    }
};

TEST_F(recorded_replies, views_of_the_defaults)
{
    compare("views_defaults.txt", views());
}

// Nothing is validated here, so the views show the values just as default_config() sets them for
// these devices.
TEST_F(recorded_replies, views_of_a_unit_with_modem_and_wifi)
{
    default_config(with_devices());
    compare("views_devices.txt", views());
}

TEST_F(recorded_replies, views_of_a_stored_settings_file)
{
    // The defaults come first because stored_file names only some of the keys, and the others need
    // known values. Validation comes last so that it works on the loaded values.
    default_config(with_devices());
    load_config_file(write("stored.ini", stored_file));
    validate_config();
    compare("views_stored.txt", views());
}

// If no route matched, the reply would stay empty and the text would be a blank line and "<no line
// end>", which shows up as a difference from a recorded key list.
TEST_F(recorded_replies, the_key_list)
{
    api_reply reply;
    for (const api_route& route : api_routes())
        if (std::string(route.path) == "/get_keys") route.handler(api_request{"/get_keys", {}, "admin", "", 1, 80, 0}, reply);
    compare("keys.txt", reply.first + "\n" + shown(reply.second));
}

// Runs with the default arguments of run_setters(), on a unit with devices, so the modem and Wi-Fi
// requests are not turned away for want of one.
TEST_F(recorded_replies, setters_alone)
{
    compare("setters_alone.txt", run_setters(false));
}

TEST_F(recorded_replies, setters_through_the_reply_check)
{
    compare("setters_checked.txt", run_setters(true));
}

// A unit without modem and Wi-Fi device keeps their settings as they are.
TEST_F(recorded_replies, setters_on_a_unit_without_modem_and_wifi)
{
    // The last request also carries dns0, which belongs to neither device, to record what happens
    // to such a key beside the others.
    const std::vector<std::pair<std::string, api_params>> requests = {
        {"/set_sys", {{"g4_enable", "1"}, {"g4_apn", "internet"}, {"g4_username", "u"}, {"g4_password", "p"}}},
        {"/set_sys", {{"wifi_enable", "1"}, {"wifi_hostap_psk", "longenough1"}, {"wifi_hostap_channel", "11"}}},
        {"/set_sys", {{"wifi_index", "1"}, {"wifi_essid", "home"}, {"wifi_ip", "10.0.0.5"}, {"dns0", "1.1.1.1"}}},
    };
    // C++ leaves open which of the two runs is made first. The text is the same either way,
    // because each run begins with default_config() and the operands fix the order in which the
    // results are joined.
    compare("setters_without_devices.txt", run_setters(false, no_devices(), requests) + run_setters(true, no_devices(), requests));
}

} // namespace
