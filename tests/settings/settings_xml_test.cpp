// The element writer and the five settings views: byte-exact text for a known state,
// escaping, secrets shown empty, and every view accepted by xmllint.
#include "tests/settings/settings_fixture.h"

#include "core/settings.h"
#include "core/settings_keys.h"
#include "core/settings_xml.h"

#include <cstdio>
#include <unistd.h>
#include <utility>

namespace {

using elements = std::vector<std::pair<std::string, std::string>>;

// Joins tag and value pairs, in list order, into the text a view should produce, one CRLF-ended
// line each. Values go in verbatim, so callers pass text that is already escaped, such as
// awkward_escaped. Because the result is compared whole, a missing, extra or reordered element
// fails the test.
std::string expected_text(const elements& list)
{
    std::string text;
    for (const auto& e : list) text += "<" + e.first + ">" + e.second + "</" + e.first + ">\r\n";
    return text;
}

// xmllint's verdict on a view wrapped in a document; "" when it accepts it.
std::string xmllint_errors(const std::string& view)
{
    // A writable array, not a string literal, because mkstemp replaces the six X characters in
    // place. The array then holds the real file name that the command and unlink use.
    char path[] = "/tmp/settings_view.XXXXXX";
    int fd = mkstemp(path);
    // A view is a run of sibling elements with no single root, which XML does not allow for a
    // document, so one config element is put around it. The declared encoding makes xmllint reject
    // bytes that are not valid UTF-8.
    std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<config>\r\n" + view + "</config>\r\n";
    // A short write would hand xmllint a truncated document. EXPECT is used because the ASSERT
    // macros need a function returning void.
    EXPECT_EQ(write(fd, document.data(), document.size()), static_cast<ssize_t>(document.size()));
    close(fd);
    // popen in "r" mode captures standard output only, and xmllint reports problems on standard
    // error, so the two are merged.
    std::string command = std::string("xmllint --noout ") + path + " 2>&1";
    std::string errors;
    FILE* out = popen(command.c_str(), "r");
    char buffer[512];
    while (fgets(buffer, sizeof buffer, out)) errors += buffer;
    // pclose waits for the command to end, so the file is removed only after xmllint has finished
    // with it.
    int status = pclose(out);
    unlink(path);
    // An empty string means acceptance, so a non-zero exit that printed nothing has to be turned
    // into a message.
    if (status != 0 && errors.empty()) errors = "xmllint failed";
    return errors;
}

// Holds four characters that XML reserves, plus text that already looks like an entity. The
// escaped form turns the trailing &lt; into &amp;lt;, so escaping must not recognise existing
// entities and leave them alone.
const char* const awkward = "a<b & 'c\" &lt;";
const char* const awkward_escaped = "a&lt;b &amp; &apos;c&quot; &amp;lt;";

// A device probe that reports wifi as present: it returns 1 and fills in a MAC address. Passed to
// default_config together with modem_present, it makes the wifi and modem elements appear in the
// network view.
int wlan_present(const char*, std::string& mac)
{
    mac = "AA:BB:CC:DD:EE:FF";
    return 1;
}
int modem_present() { return 1; }

using settings_xml = settings_fixture;

TEST(xml_stream_writer, element_forms_and_escaping)
{
    // The largest 32-bit unsigned value, which would come out as -1 if the writer went through a
    // signed type.
    std::atomic<uint32_t> word{4294967295u};
    xml_stream xml;
    xml.write_uint("u", 7);
    xml.write_int("i", -7);
    xml.write_atomic_uint("a", word);
    xml.write_text("t", awkward);
    xml.write_text("empty", "");
    xml.write_text_indexed("tty_cmd%d", 12, "1,2,");
    // Unlike write_text, write_cstr does no escaping: the angle brackets of the value reach the
    // output as they are.
    xml.write_cstr("c", "<raw>");
    EXPECT_EQ(xml.str(), "<u>7</u>\r\n<i>-7</i>\r\n<a>4294967295</a>\r\n<t>" + std::string(awkward_escaped) +
                             "</t>\r\n<empty></empty>\r\n<tty_cmd12>1,2,</tty_cmd12>\r\n<c><raw></c>\r\n");
    EXPECT_EQ(xml_escape("plain text"), "plain text");
    EXPECT_EQ(xml_escape("&&"), "&amp;&amp;");

    xml_stream failed;
    failed.write_uint("before", 1);
    // A null pointer puts the stream into the failed state after the opening tag has gone out. The
    // closing tag and the later "after" element are therefore dropped, while str() still returns
    // what was written before.
    failed.write_cstr("null", nullptr);
    failed.write_uint("after", 2);
    EXPECT_TRUE(failed.fail());
    EXPECT_EQ(failed.str(), "<before>1</before>\r\n<null>");

    // The formatted tag would be 200 x's plus "1", 201 characters, but it is cut to 127. The index
    // is lost in the cut, and the opening and closing tags are cut alike, so they still match.
    std::string long_tag(200, 'x');
    xml_stream indexed;
    indexed.write_text_indexed((long_tag + "%d").c_str(), 1, "v");
    EXPECT_EQ(indexed.str(), "<" + std::string(127, 'x') + ">v</" + std::string(127, 'x') + ">\r\n");
}

TEST_F(settings_xml, network_view_with_modem_and_wifi)
{
    default_config(device_probes{wlan_present, modem_present});
    // The view prints this field as unsigned, so -1 is expected as 4294967295.
    g_system_config.g4_type = -1;
    // Every secret set in this test contains the word "secret", so the single search after the
    // comparison covers all of them.
    g_system_config.g4_password = "modem-secret";
    g_system_config.wifi_hostap_psk = "ap-secret";
    // Only access point 1 gets a key. Its wifi_psk shows the mask while those of 0 and 2 stay
    // empty, so the view still tells whether a key is set.
    g_system_config.ap[1].psk = "station-secret";
    g_system_config.ap[1].essid = "home";
    g_system_config.html_password = "web-secret";
    g_system_config.hostname = awkward;
    // The network view takes its audio elements from group 0, which is why rtsp_g711 is expected
    // as 1 there.
    g_group_config[0].rtsp_g711 = 1;

    // In the expected mac, the last four bytes are the ip in hexadecimal: C0 A8 01 A8 is
    // 192.168.1.168. The address from the wifi probe does not appear in this view.
    elements list = {
        {"ip", "192.168.1.168"}, {"netmask", "255.255.255.0"}, {"gateway", "192.168.1.1"},
        {"mac", "02:00:C0:A8:01:A8"}, {"dhcp_enable", "0"}, {"additional_enable", "0"},
        {"additional_ip", "0.0.0.0"}, {"additional_mask", "255.255.255.0"}, {"g4_dev_exist", "1"},
        {"g4_enable", "1"}, {"g4_apn", ""}, {"g4_type", "4294967295"}, {"g4_username", ""}, {"g4_password", settings_secret_mask},
        {"g4_auth_type", "0"}, {"g4_band", ""}, {"g4_simcard_id", "0"}, {"wifi_dev_exist", "1"},
        {"wifi_enable", "1"}, {"wifi_ap_mode", "0"}, {"wifi_ap_mode_ip", "192.168.8.8"},
        {"wifi_hostap_hw_mode", "g"}, {"wifi_hostap_essid", "AP_Encoder"}, {"wifi_hostap_psk", settings_secret_mask},
        {"wifi_hostap_channel", "6"},
    };
    std::string expected = expected_text(list);
    // The three access points are nested blocks with an id attribute, which expected_text cannot
    // express, so the outer tags are built by hand around its output.
    for (int d = 0; d < 3; ++d) {
        expected += "<wifi id=\"" + std::to_string(d) + "\">\r\n";
        expected += expected_text({{"wifi_essid", d == 1 ? "home" : ""}, {"wifi_bssid", ""}, {"wifi_psk", d == 1 ? settings_secret_mask : ""},
                                   {"wifi_ip", "192.168.0.168"}, {"wifi_netmask", "255.255.255.0"},
                                   {"wifi_gateway", "192.168.0.1"}, {"wifi_dhcp_enable", "1"}});
        expected += "</wifi>\r\n";
    }
    expected += expected_text({
        {"dns0", "8.8.8.8"}, {"dns1", "192.168.1.1"}, {"http_port", "8086"}, {"rtsp_port", "8554"},
        {"rtsp_g711", "1"}, {"rtsp_g711_8k", "1"}, {"rtsp_g711_mu", "0"}, {"audio_left_right", "0"},
        {"pte_g711", "1"}, {"ts_over_rtsp", "0"}, {"rtp_multicast", "0"}, {"udp_ttl", "64"},
        {"udp_sock_buf_size", "20971520"}, {"rtsp_udp_sock_buf_size", "20971520"}, {"edid_index", "0"},
        {"mtu_size", "1500"}, {"kick_all", "0"}, {"color_gamut", "2"}, {"sdr_hdr", "1"}, {"pc_tv", "1"},
        {"html_password", settings_secret_mask}, {"hostname", awkward_escaped}, {"language", "chinese"},
    });
    xml_stream xml;
    config_xml_network(xml);
    EXPECT_EQ(xml.str(), expected);
    EXPECT_EQ(xml.str().find("secret"), std::string::npos);
    EXPECT_EQ(xmllint_errors(xml.str()), "");
}

TEST_F(settings_xml, network_view_without_modem_and_wifi)
{
    xml_stream xml;
    config_xml_network(xml);
    std::string text = xml.str();
    // Without the devices each section shrinks to its exist flag, and dns0 follows directly.
    // Matching the three lines as one string proves that nothing is written between them.
    EXPECT_NE(text.find("<g4_dev_exist>0</g4_dev_exist>\r\n<wifi_dev_exist>0</wifi_dev_exist>\r\n<dns0>"),
              std::string::npos);
    EXPECT_EQ(text.find("<g4_enable>"), std::string::npos);
    EXPECT_EQ(text.find("<wifi_enable>"), std::string::npos);
    EXPECT_EQ(text.find("<wifi id"), std::string::npos);
}

TEST_F(settings_xml, input_view)
{
    // Written as signed, so the minus sign survives, unlike g4_type in the network view.
    g_group_config[1].analog_vol = -5;
    g_group_config[1].gb28181_user_pwd = "sip-secret";
    g_group_config[1].gb28181_server_id = awkward;
    elements list = {
        {"input", "1"}, {"ai_samplerate", "48000"}, {"aenc_samplerate", "48000"},
        {"aenc_samplerate_same_as_input", "1"}, {"aenc_bitrate", "128000"}, {"aenc_codec", "0"},
        {"aenc_input", "0"}, {"analog_vol", "-5"}, {"digital_vol", "0"}, {"denoise_enable", "0"},
        {"denoise_db", "15"}, {"vi_cap_x", "0"}, {"vi_cap_y", "0"}, {"vi_cap_width", "1920"},
        {"vi_cap_height", "1080"}, {"vi_cap_framerate", "30"}, {"vi_cap_interlaced", "0"}, {"vi_rotate", "0"},
        {"vi_flip_mirror", "0"}, {"vi_crop_enable", "0"}, {"vi_crop_x", "0"}, {"vi_crop_y", "0"},
        {"vi_crop_width", "0"}, {"vi_crop_height", "0"}, {"gb28181_enable", "0"}, {"gb28181_local_port", "5061"},
        {"gb28181_server_id", awkward_escaped}, {"gb28181_server_field", "3402000000"},
        {"gb28181_server_addr", "192.168.1.100"}, {"gb28181_server_port", "5061"},
        {"gb28181_user_id", "34020000001320000002"}, {"gb28181_user_pwd", settings_secret_mask}, {"gb28181_alive_time", "86400"},
        {"gb28181_heartbeat_time", "60"}, {"gb28181_hbt_max_count", "3"}, {"gb28181_stream_id", "0"},
        {"gb28181_video_session", "52000000000000000000"},
    };
    xml_stream xml;
    config_xml_input(xml, 1);
    EXPECT_EQ(xml.str(), expected_text(list));
    EXPECT_EQ(xmllint_errors(xml.str()), "");

    xml_stream clamped;
    // An index out of range falls back to group 0 rather than to the last group. Calling rfind
    // with position 0 tests for a prefix only.
    config_xml_input(clamped, 9);
    EXPECT_EQ(clamped.str().rfind("<input>0</input>\r\n", 0), 0u);
}

TEST_F(settings_xml, stream_view_of_a_rotated_group)
{
    // Validation has swapped the encoder size of the rotated group; the view shows
    // the size before rotation.
    g_group_config[2].vi_rotate = 1;
    // Stored as 720x1280 and expected as 1280x720 because vi_rotate is 1. The capture size,
    // 1920x1080, is shown unswapped.
    g_group_config[2].stream[1].venc_width = 720;
    g_group_config[2].stream[1].venc_height = 1280;
    g_group_config[2].stream[1].srt_key = "srt-secret";
    g_group_config[2].stream[1].venc_ts_service_name = awkward;
    // The number in the default URIs is group * 4 + stream, here 2 * 4 + 1 = 9.
    elements list = {
        {"input", "2"}, {"output", "1"}, {"aenc_codec", "0"}, {"aenc_bitrate", "128000"}, {"rtsp_g711", "0"},
        {"rtsp_g711_8k", "1"}, {"rtsp_g711_mu", "0"}, {"audio_left_right", "0"}, {"pte_g711", "1"},
        {"venc_enable", "1"}, {"venc_codec", "96"}, {"venc_codec_supported", "H.264,MJPEG"}, {"venc_gop", "30"},
        {"vi_cap_width", "1920"}, {"vi_cap_height", "1080"}, {"venc_width_height_same_as_input", "0"},
        {"venc_width", "1280"}, {"venc_height", "720"}, {"venc_prefer_framerate", "30"},
        {"venc_framerate", "30"}, {"venc_profile", "2"}, {"venc_max_qp", "38"}, {"venc_min_qp", "5"},
        {"venc_rc_mode", "1"}, {"venc_bitrate", "3200"}, {"ts_muxrate", "0"}, {"ts_transport_stream_id", "101"},
        {"ts_original_network_id", "65281"}, {"ts_pmt_start_pid", "480"}, {"ts_start_pid", "481"},
        {"ts_tables_version", "6"}, {"ts_tdt_enable", "0"}, {"ts_rc_mode", "0"}, {"ts_service_id", "1"},
        {"ts_system_b", "0"}, {"ts_service_name", awkward_escaped}, {"ts_service_provider", "Encoder"},
        {"srt_latency", "150"}, {"srt_max_bandwidth", "0"}, {"http_private_enable", "0"},
        {"http_private_uri", "/9.pte"}, {"http_ts_enable", "0"}, {"http_ts_uri", "/9.ts"},
        {"ts_video_pid", "100"}, {"ts_audio_pid", "200"}, {"http_jpg_enable", "1"}, {"http_jpg_uri", "/9.jpg"},
        {"http_mjpg_enable", "1"}, {"http_mjpg_uri", "/9.mjpg"}, {"http_hls_enable", "0"},
        {"http_hls_uri", "/9.m3u8"}, {"http_flv_enable", "1"}, {"http_flv_uri", "/9.flv"}, {"rtsp_enable", "0"},
        {"rtsp_uri", "/9"}, {"rtsp_multicast_ip", "238.0.0.2"}, {"rtsp_multicast_port", "1270"},
        {"rtmp_enable", "0"}, {"rtmp_uri", "/9"}, {"rtmp_publish_enable", "0"},
        // The stream key of a push URL shows masked, as the other secrets do.
        {"rtmp_publish_uri", "rtmp://192.168.1.100/live/********"}, {"multicast_enable", "0"},
        {"multicast_ip", "238.0.0.1"}, {"multicast_port", "1243"}, {"unicast_enable", "0"}, {"unicast_ip", ""},
        {"unicast_port", "1000"}, {"srt_enable", "0"}, {"srt_port", "9009"}, {"srt_publish_enable", "0"},
        {"srt_publish_uri", "srt://192.168.1.100:9001"}, {"srt_key_enable", "0"}, {"srt_key", settings_secret_mask},
        {"hls_publish_enable", "0"},
        {"hls_publish_uri", "https://a.upload.youtube.com/http_upload_hls?cid=7305-2846-9173-6028-4951&amp;copy=0&amp;file="},
        {"http_hls_fmp4_enable", "0"}, {"http_hls_fmp4_uri", "/9_mp4.m3u8"}, {"http_fmp4_enable", "0"},
        {"http_fmp4_uri", "/9.mp4"}, {"sap_name", "GROUP2_STREAM1"},
    };
    // ASSERT ends the test here, so a miscounted list is reported as a number instead of a long
    // text mismatch.
    ASSERT_EQ(list.size(), 80u);
    xml_stream xml;
    config_xml_stream(xml, 2, 1);
    EXPECT_EQ(xml.str(), expected_text(list));
    EXPECT_EQ(xmllint_errors(xml.str()), "");

    xml_stream clamped;
    // Both indexes are out of range and both become 0 before the URI is looked at: the expected
    // name is /0.ts, not one derived from 5 and 7.
    config_xml_stream(clamped, 5, 7);
    EXPECT_EQ(clamped.str().rfind("<input>0</input>\r\n<output>0</output>\r\n", 0), 0u);
    EXPECT_NE(clamped.str().find("<http_ts_uri>/0.ts</http_ts_uri>"), std::string::npos);
}

TEST_F(settings_xml, overlay_view)
{
    osd_config& osd = g_group_config[1].stream[2].osd[3];
    osd.x = -7;
    // This is literal overlay text, not markup. It must come out as &amp;lt; so that a parser
    // gives back the same four characters.
    osd.txt = "&lt;";
    xml_stream xml;
    config_xml_osd(xml, 1, 2, 3);
    EXPECT_EQ(xml.str(), expected_text({{"enable", "0"}, {"type", "0"}, {"x", "-7"}, {"y", "166"}, {"alpha", "200"},
                                        {"font_size", "36"}, {"color", "0"}, {"bcolor", "16777215"},
                                        {"txt", "&amp;lt;"}, {"bmp", "logo1.bmp"}}));
    EXPECT_EQ(xmllint_errors(xml.str()), "");
}

TEST_F(settings_xml, advanced_view)
{
    // With field_to_frame on, the view reports interlaced_only_bottom as 2 whatever is stored,
    // here 0.
    g_system_config.field_to_frame = 1;
    g_system_config.interlaced_only_bottom = 0;
    g_system_config.ntp_server = awkward;
    // The bytes are printed in decimal, each followed by a comma, including the last: "1,2,255,".
    g_system_config.tty_cmd[0] = {1, 2, 255};
    elements list = {
        {"interlaced_only_bottom", "2"}, {"field_to_frame", "1"}, {"ts_muxer", "1"}, {"ts_once", "7"},
        {"httpts_password_enable", "0"}, {"onvif_password_enable", "0"}, {"http_no_auth", "0"},
        {"telnetd_enable", "1"}, {"onvif_enable", "1"}, {"rtsp_default_stream", "0"}, {"g4_dns_order", "0"},
        {"route_order", "2"}, {"ntp_server", awkward_escaped}, {"ntp_enable", "0"}, {"time_zone", "8"},
        {"hls_buffer_number", "3"}, {"hls_splitter_time", "3"}, {"vmix_compatible", "0"}, {"audio_only", "0"},
        {"video_only", "0"}, {"av_sync_strategy", "1"}, {"vo_intf_sync", "-1"}, {"hdmi_output_enable", "1"},
        {"analog_audio_output_enable", "1"}, {"sap_enable", "1"}, {"no_sig_type", "1"},
        {"no_sig_color1", "4679570"}, {"no_sig_color2", "5470121"}, {"sar_present", "0"}, {"sar_width", "1"},
        {"sar_height", "1"}, {"auto_super_frame_reencode", "1"}, {"slice_split_enable", "0"},
        {"slice_split_size", "1024"}, {"file_split_time", "1800"}, {"file_record_type", "9"},
        {"no_record_no_sig", "1"}, {"min_qp", "5"}, {"max_qp", "42"}, {"i_qp", "25"}, {"p_qp", "25"},
        {"schedule_restart_enable", "0"}, {"schedule_restart_time", "180"},
        {"net_packet_drop_threshold", "5000"}, {"remserial_server_mode", "-1"}, {"remserial_baudrate", "9600"},
        {"remserial_tcp_port", "5150"}, {"remserial_remote_server", "192.168.1.100"}, {"frp_enable", "0"},
        {"frp_server_addr", "192.168.1.100"}, {"frp_server_port", "7000"}, {"frp_remote_port", "7077"},
        {"udp_private_package_size", "1400"}, {"audio_cache", "0"}, {"csc_enable", "0"},
        {"csc_luminance", "50"}, {"csc_contrast", "50"}, {"csc_hue", "50"}, {"csc_satuature", "50"},
        {"vpss_contrast", "8"}, {"vpss_ie_strength", "8"}, {"vpss_sf_strength", "0"}, {"vpss_tf_strength", "0"},
        {"vpss_cf_strength", "0"}, {"vpss_ctf_strength", "0"}, {"vpss_cvbs_strength", "0"},
        {"tty_cmd0", "1,2,255,"},
    };
    // All twenty tty_cmd slots are written, and the unset ones, 1 to 19, appear as empty elements.
    for (int d = 1; d < 20; ++d) list.push_back({"tty_cmd" + std::to_string(d), ""});
    xml_stream xml;
    config_xml_advanced(xml);
    EXPECT_EQ(xml.str(), expected_text(list));
    EXPECT_EQ(xmllint_errors(xml.str()), "");

    // With field_to_frame off the stored 0 is shown again, which also proves that the first view
    // did not overwrite the setting with its 2.
    g_system_config.field_to_frame = 0;
    xml_stream stored;
    config_xml_advanced(stored);
    EXPECT_EQ(stored.str().rfind("<interlaced_only_bottom>0</interlaced_only_bottom>\r\n", 0), 0u);
}

// Concatenates the network and advanced views with those of 4 groups, 16 streams and 64 overlays.
// Each view gets its own xml_stream, so a failure in one cannot swallow the output of the next.
// Repeated element names do no harm, since xmllint checks only that the text is well formed.
std::string every_view()
{
    std::string all;
    xml_stream network;
    config_xml_network(network);
    all += network.str();
    xml_stream advanced;
    config_xml_advanced(advanced);
    all += advanced.str();
    for (int g = 0; g < 4; ++g) {
        xml_stream input;
        config_xml_input(input, g);
        all += input.str();
        for (int s = 0; s < 4; ++s) {
            xml_stream stream;
            config_xml_stream(stream, g, s);
            all += stream.str();
            for (int o = 0; o < 4; ++o) {
                xml_stream osd;
                config_xml_osd(osd, g, s, o);
                all += osd.str();
            }
        }
    }
    return all;
}

TEST_F(settings_xml, every_text_setting_holding_markup_keeps_every_view_well_formed)
{
    // Both devices are reported present so that the wifi and modem text settings are part of the
    // views being checked.
    default_config(device_probes{wlan_present, modem_present});
    for_each_setting([](const settings_key& key, const key_index& i) {
        // locate gives an untyped pointer, so the type check must come before the cast: other
        // settings are not std::string.
        if (key.type == key_type::text) *static_cast<std::string*>(key.locate(i)) = awkward;
    });
    const std::string all = every_view();
    EXPECT_EQ(xmllint_errors(all), "");
    // Well-formedness alone would miss a value placed raw where it happened to parse, so the
    // unescaped text must not occur anywhere. The escaped form does not contain it.
    EXPECT_EQ(all.find(awkward), std::string::npos);
}

TEST_F(settings_xml, a_stored_file_that_is_not_utf8_keeps_every_view_well_formed)
{
    // A file from elsewhere: Latin-1, stray and truncated sequences, a surrogate,
    // control characters XML forbids.
    const std::string bad = "caf\xE9 \xFF\xFE \xC3 \xED\xA0\x80 \x01\x1B ok \xC3\xA9";
    default_config(device_probes{wlan_present, modem_present});
    std::string file;
    for_each_setting([&](const settings_key& key, const key_index& i) {
        // settings_key_text supplies everything up to the value, so each stored text setting
        // becomes one line of the file.
        if (key.type == key_type::text && key.stored()) file += settings_key_text(key, i) + bad + "\n";
    });
    // write is the fixture's two-argument helper here, not the POSIX call used in xmllint_errors.
    load_config_file(write("foreign.ini", file));
    // Loading keeps the bytes unchanged, so the replacement checked below happens when a view is
    // written. Stopping here if the load failed keeps the later checks from passing on default
    // values.
    ASSERT_EQ(g_system_config.hostname, bad);
    const std::string all = every_view();
    EXPECT_EQ(xmllint_errors(all), "");
    // E9 followed by a space is an incomplete sequence and gives one U+FFFD, FF and FE give one
    // each, and C3 followed by a space gives one. The spaces themselves are kept.
    EXPECT_NE(all.find("caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD"), std::string::npos)
        << "each stray byte becomes U+FFFD";
    EXPECT_NE(all.find("ok \xC3\xA9"), std::string::npos) << "well-formed UTF-8 is kept";
    // Tab, CR and LF are the control characters XML 1.0 permits, so they pass through while 01 is
    // replaced. The literal is split after \x01 because the following "a" would otherwise be read
    // as another hex digit.
    EXPECT_EQ(xml_escape("\x01" "a\tb\r\n"), "\xEF\xBF\xBD" "a\tb\r\n");
}

} // namespace
