// The settings API against the running unit in the sandbox: curl with Digest changes
// the settings, ffprobe reads the live stream. A bitrate change reaches the running
// encoder while the stream keeps flowing; a size change rebuilds the input group; a
// capture change rebuilds the pipeline; and the web UI, driven in headless Chromium,
// saves a bitrate, an overlay text and a choice that the getters then show, and lists
// the stream URLs, which play.
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <sstream>
#include <thread>

using namespace unit_support;

namespace {

const char* stream_url = "http://127.0.0.1/0.ts";

// Small pictures, a slow input (the unit stores the rate of every input below 36
// frames as 30) and no signal on inputs 1-3 (a still picture) keep the simulated
// encoders cheap; group 0 is larger so that its first stream needs more bits than
// the lowest rate.
// Stream 0 sends key pictures only, so that its picture needs more than the lowest
// rate (the synthetic input changes little between pictures).
std::string unit_settings()
{
    std::string settings = "g0_vi_cap_width:640\ng0_vi_cap_height:360\ng0_s0_venc_bitrate:1500\ng0_s0_venc_gop:1\n";
    for (int g = 1; g < 4; ++g) {
        const std::string group = "g" + std::to_string(g);
        settings += group + "_vi_cap_width:320\n" + group + "_vi_cap_height:180\n";
    }
    // One small MJPEG stream, whose pictures the web UI's stream URL page shows.
    settings += "g0_s1_venc_codec:1002\ng0_s1_venc_width_height_same_as_input:1\n";
    // A push URL and an SRT key that the web UI's Clear buttons empty.
    settings += "g0_s0_rtmp_publish_uri:rtmp://10.0.0.9/live/KEY\ng0_s0_srt_key:secretkey123\n";
    return settings;
}
const char* unit_inputs = "640x360@10,off,off,off";

std::string api(const std::string& path_and_query)
{
    return run_command({"curl", "-s", "-m", "10", "--digest", "-u", "admin:tulip", "http://127.0.0.1" + path_and_query})
        .output;
}

// The same request as a form body (POST), with Digest or with the user and pass parameters.
std::string api_post(const std::string& path, const std::string& body)
{
    return run_command({"curl", "-s", "-m", "10", "--digest", "-u", "admin:tulip", "--data-raw", body,
                        "http://127.0.0.1" + path})
        .output;
}

std::string api_with_parameters(const std::string& path_and_query)
{
    const char* join = path_and_query.find('?') == std::string::npos ? "?" : "&";
    return run_command({"curl", "-s", "-m", "10", "http://127.0.0.1" + path_and_query + join + "user=admin&pass=tulip"})
        .output;
}

std::string xml_value(const std::string& body, const std::string& tag)
{
    size_t start = body.find("<" + tag + ">");
    if (start == std::string::npos) return "<missing>";
    start += tag.size() + 2;
    return body.substr(start, body.find("</" + tag + ">", start) - start);
}

template <typename Pred> bool eventually(Pred pred, int seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return pred();
}

struct video_packet {
    double pts;
    size_t size;
};

std::vector<video_packet> video_packets(const std::string& file)
{
    std::vector<video_packet> packets;
    std::istringstream csv(run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "packet=pts_time,size", "-of", "csv=p=0", file})
                               .output);
    for (std::string line; std::getline(csv, line);) {
        size_t comma = line.find(',');
        if (comma == std::string::npos || line.compare(0, 3, "N/A") == 0) continue;
        packets.push_back({atof(line.c_str()), static_cast<size_t>(atol(line.c_str() + comma + 1))});
    }
    return packets;
}

// kbit/s of the video packets whose time lies in [from, to).
double video_rate(const std::vector<video_packet>& packets, double from, double to)
{
    size_t bytes = 0;
    for (const video_packet& p : packets)
        if (p.pts >= from && p.pts < to) bytes += p.size;
    return bytes * 8 / (to - from) / 1000;
}

std::string picture_size()
{
    std::string out = run_command({"timeout", "20", "ffprobe", "-v", "error", "-select_streams", "v:0",
                                   "-show_entries", "stream=width,height", "-of", "csv=p=0", stream_url})
                          .output;
    // The program's copy of the stream entry may come first, after an empty line.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && isdigit(static_cast<unsigned char>(line[0]))) return line;
    return "no size: " + out;
}

// The URL of one kind that the web UI listed for a stream, moved to the loopback
// address the test reaches the unit on (the page lists the unit's own address).
std::string listed_url(const std::string& seen, const std::string& stream, const std::string& kind)
{
    size_t block = seen.find("\"" + stream + "\": {");
    if (block == std::string::npos) return "";
    size_t end = seen.find('}', block);
    size_t at = seen.find("\"" + kind + "\": \"", block);
    if (at == std::string::npos || at > end) return "";
    at += kind.size() + 5;
    std::string url = seen.substr(at, seen.find('"', at) - at);
    size_t path = url.find('/', url.find("://") + 3);
    return path == std::string::npos ? "" : url.substr(0, url.find("://") + 3) + "127.0.0.1" + url.substr(path);
}

std::string probe(const std::string& url, const char* entries)
{
    return run_command({"timeout", "20", "ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", entries,
                        "-of", "csv=p=0", url})
        .output;
}

class settings_api_unit : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("ENCODERD_SIM_INPUTS", unit_inputs, 1);
        ASSERT_TRUE(unit.start()) << unit.output();
        ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    }
    void TearDown() override { unit.stop(); }

    unit_process unit{unit_settings()};
};

TEST_F(settings_api_unit, live_bitrate_change_keeps_the_stream_flowing)
{
    const std::string capture = "/tmp/live.ts";
    background_process reader;
    // Each packet is written at once, so that the file shows how far the reader got.
    ASSERT_TRUE(reader.start({"ffmpeg", "-v", "error", "-i", stream_url, "-t", "300", "-c", "copy", "-f", "mpegts",
                              "-flush_packets", "1", capture}));
    // Change the rate once the reader has five seconds of the stream.
    double change_at = 0;
    ASSERT_TRUE(eventually(
        [&] {
            std::vector<video_packet> packets = video_packets(capture);
            if (packets.size() < 2) return false;
            change_at = packets.back().pts;
            return change_at - packets.front().pts >= 5;
        },
        120))
        << reader.output();
    EXPECT_EQ(api("/set_output?input=0&output=0&venc_bitrate=32"), "succeed");
    // Then at least eight more seconds of it, until its last four seconds come at the
    // lower rate. The reader lags the encoder by what the buffers on the way hold (on
    // a busy machine, seconds), so the pictures encoded after the change start some
    // time after the last one the reader had then.
    double before = 0, after = 0;
    EXPECT_TRUE(eventually(
        [&] {
            std::vector<video_packet> packets = video_packets(capture);
            if (packets.empty() || packets.back().pts < change_at + 8) return false;
            before = video_rate(packets, packets.front().pts + 1, change_at);
            after = video_rate(packets, packets.back().pts - 4, packets.back().pts);
            return after < before * 0.6;
        },
        180))
        << before << " -> " << after << "\n"
        << reader.output();
    reader.stop();

    std::vector<video_packet> packets = video_packets(capture);
    // Enough pictures to measure rates before and after the change (a slow machine
    // delivers fewer of them in the same time, at the same bit rate).
    ASSERT_GT(packets.size(), 10u);
    // One connection that never stopped: the encoder went on without a rebuild (which
    // the log would name, below). A loaded machine may hold a picture back a second.
    for (size_t i = 1; i < packets.size(); ++i) ASSERT_LT(packets[i].pts - packets[i - 1].pts, 3.0) << i;
    EXPECT_GT(packets.back().pts, change_at + 4);
    EXPECT_EQ(xml_value(api("/get_output?input=0&output=0"), "venc_bitrate"), "32");
    EXPECT_EQ(unit.output().find("Request Reset Group"), std::string::npos);
}

TEST_F(settings_api_unit, size_change_rebuilds_the_group_and_capture_change_the_pipeline)
{
    ASSERT_TRUE(eventually([] { return picture_size() == "640,360"; }, 60)) << picture_size();
    EXPECT_EQ(api("/set_output?input=0&output=0&venc_width_height_same_as_input=0&venc_width=320&venc_height=180"),
              "succeed");
    EXPECT_NE(unit.output().find("Request Reset Group 0\n"), std::string::npos);
    EXPECT_TRUE(eventually([] { return picture_size() == "320,180"; }, 60)) << picture_size();

    // The first stream follows the input again, and the capture size changes.
    EXPECT_EQ(api("/set_output?input=0&output=0&venc_width_height_same_as_input=1"), "succeed");
    EXPECT_EQ(api("/set_input?input=0&vi_cap_width=480&vi_cap_height=270"), "succeed");
    EXPECT_TRUE(eventually([] { return picture_size() == "480,270"; }, 60)) << picture_size();
    const std::string input = api("/get_input?input=0");
    EXPECT_EQ(xml_value(input, "vi_cap_width"), "480");
    EXPECT_EQ(xml_value(input, "vi_cap_height"), "270");
}

TEST_F(settings_api_unit, hostile_text_is_refused_over_http_and_nothing_is_stored)
{
    const std::string before = read_file("/nodu/nodu.ini");
    EXPECT_EQ(api("/set_sys?hostname=unit%3Breboot&udp_ttl=9"),
              "failed\nhostname: refused: holds characters that are not allowed\n"
              "udp_ttl: refused: not stored because of hostname");
    EXPECT_EQ(api("/set_sys?g4_apn=x%22%0D%0AAT&udp_ttl=9"),
              "failed\ng4_apn: refused: holds characters that are not allowed\n"
              "udp_ttl: refused: not stored because of g4_apn");
    EXPECT_EQ(read_file("/nodu/nodu.ini"), before);
    EXPECT_NE(xml_value(api("/get_sys"), "udp_ttl"), "9");
}

// What a client sees: each setter stores what it answers, whether the request comes
// as a query or a form, with Digest or with the user and pass parameters.
TEST_F(settings_api_unit, setters_over_http_store_what_they_answer)
{
    const std::string osd = "/set_osd?input=0&enc_chn=0&osd_chn=0";
    const std::string osd_view = "/get_osd?input=0&enc_chn=0&osd_chn=0";
    // An empty value clears a key that may be empty, over GET and POST alike.
    EXPECT_EQ(api(osd + "&txt=Hello"), "succeed");
    EXPECT_EQ(xml_value(api(osd_view), "txt"), "Hello");
    EXPECT_EQ(api(osd + "&txt="), "succeed");
    EXPECT_EQ(xml_value(api(osd_view), "txt"), "");
    EXPECT_EQ(api_post("/set_osd", "input=0&enc_chn=0&osd_chn=0&txt=Again"), "succeed");
    EXPECT_EQ(api_post("/set_osd", "input=0&enc_chn=0&osd_chn=0&txt="), "succeed");
    EXPECT_EQ(xml_value(api(osd_view), "txt"), "");
    EXPECT_EQ(api("/set_output?input=0&output=0&rtmp_publish_uri=&srt_publish_uri=&srt_key=&gb28181_user_pwd="),
              "succeed");
    const std::string output = api("/get_output?input=0&output=0");
    for (const char* key : {"rtmp_publish_uri", "srt_publish_uri", "srt_key"})
        EXPECT_EQ(xml_value(output, key), "") << key;
    EXPECT_NE(read_file("/nodu/nodu.ini").find("\ng0_s0_rtmp_publish_uri:\n"), std::string::npos);
    // Every other key refuses an empty value, and the file stays as it was.
    std::string before = read_file("/nodu/nodu.ini");
    EXPECT_EQ(api("/set_sys?hostname=&ip="), "failed\nhostname: refused: empty\nip: refused: empty");
    EXPECT_EQ(api_post("/set_adv", "hls_splitter_time=&ntp_server="),
              "failed\nhls_splitter_time: refused: empty\nntp_server: refused: empty");
    EXPECT_EQ(api("/set_output?input=0&output=0&venc_gop="), "failed\nvenc_gop: refused: empty");
    EXPECT_EQ(read_file("/nodu/nodu.ini"), before);

    // user and pass are credentials: the reply is the one a Digest request gets.
    EXPECT_EQ(api_with_parameters("/set_adv?hls_splitter_time=20"), "succeed");
    EXPECT_EQ(api_with_parameters("/set_adv?hls_splitter_time=abc"), api("/set_adv?hls_splitter_time=abc"));
    EXPECT_EQ(xml_value(api("/get_adv"), "hls_splitter_time"), "20");

    // Text that is no name=value pair is named and changes nothing; empty pieces are skipped.
    before = read_file("/nodu/nodu.ini");
    // "KEY==VALUE" is the pair of KEY and "=VALUE": refused by the key's own rule, its value not shown.
    EXPECT_EQ(api("/set_output?input=0&output=0&rtmp_publish_uri==rtmp://10.0.0.9/live/KEY"),
              "failed\nrtmp_publish_uri: refused: must begin with rtmp://, rtmps://, rtmpt:// or rtsp://");
    EXPECT_EQ(api("/set_output?input=0&output=0&&&rtmp_publish_uri&=rtmp://10.0.0.9/live/KEY"),
              "failed\nrtmp_publish_uri: refused: not a name=value pair\n=***: refused: not a name=value pair");
    EXPECT_EQ(api_post("/set_output", "input=0&output=0&venc_gop"), "failed\nvenc_gop: refused: not a name=value pair");
    EXPECT_EQ(read_file("/nodu/nodu.ini"), before);
    EXPECT_EQ(api("/set_adv?hls_splitter_time=19&&"), "succeed");

    // A negative number into a field that holds none is refused, not wrapped.
    before = read_file("/nodu/nodu.ini");
    EXPECT_EQ(api("/set_adv?hdmi_output_enable=-5"), "failed\nhdmi_output_enable: refused: out of range 0-4294967295");
    EXPECT_EQ(api("/set_adv?analog_audio_output_enable=-2147483648"),
              "failed\nanalog_audio_output_enable: refused: out of range 0-4294967295");
    EXPECT_EQ(read_file("/nodu/nodu.ini"), before);
    EXPECT_EQ(xml_value(api("/get_adv"), "hdmi_output_enable"), "1");

    // The encoder's own bounds do not rewrite the stored limits: after a restart of
    // the encoders the getter and the file still hold them, and the status says
    // what the encoder uses.
    // The first stream at a constant rate takes the system's limits (42 at most by default).
    EXPECT_EQ(api("/set_output?input=0&output=0&venc_rc_mode=0"), "succeed");
    EXPECT_TRUE(eventually([] { return xml_value(api("/get_status"), "max_qp") == "42"; }, 60)) << api("/get_status");
    EXPECT_EQ(api("/set_adv?min_qp=3&max_qp=48"), "succeed");
    EXPECT_EQ(api("/set_sys?rtsp_g711=1"), "succeed");
    EXPECT_TRUE(eventually([] { return xml_value(api("/get_status"), "max_qp") == "45"; }, 60)) << api("/get_status");
    EXPECT_EQ(xml_value(api("/get_status"), "min_qp"), "5");
    EXPECT_EQ(api("/set_adv?hls_splitter_time=18"), "succeed"); // saves the file again
    const std::string adv = api("/get_adv");
    EXPECT_EQ(xml_value(adv, "min_qp"), "3");
    EXPECT_EQ(xml_value(adv, "max_qp"), "48");
    EXPECT_NE(read_file("/nodu/nodu.ini").find("\nmin_qp:3\n"), std::string::npos);
    EXPECT_NE(read_file("/nodu/nodu.ini").find("\nmax_qp:48\n"), std::string::npos);

    // What another key's change turns off or brings into shape is named.
    EXPECT_EQ(api("/set_sys?udp_ttl=300"), "succeed\nudp_ttl: stored 128");
    const std::string to_mjpeg = api("/set_output?input=1&output=0&venc_codec=1002");
    EXPECT_EQ(to_mjpeg.substr(0, 8), "succeed\n") << to_mjpeg;
    EXPECT_NE(to_mjpeg.find("\nhttp_flv_enable: stored 0, off for an MJPEG stream"), std::string::npos) << to_mjpeg;
    EXPECT_NE(to_mjpeg.find("\nhttp_jpg_enable: stored 1, "), std::string::npos) << to_mjpeg;
    // Back on H.264 the outputs that MJPEG turned off come back, each named.
    const std::string back = api("/set_output?input=1&output=0&venc_codec=96");
    EXPECT_NE(back.find("\nhttp_jpg_enable: stored 0, "), std::string::npos) << back;
    EXPECT_NE(back.find("\nhttp_flv_enable: stored 1, "), std::string::npos) << back;
    EXPECT_EQ(xml_value(api("/get_output?input=1&output=0"), "http_flv_enable"), "1");

    // The getters' roots and places are the ones docs/api.md names.
    EXPECT_NE(api("/threads").find("<list>"), std::string::npos);
    EXPECT_NE(api("/get_input?input=0").find("<gb28181_server_id>"), std::string::npos);
    EXPECT_EQ(api("/get_output?input=0&output=0").find("<gb28181_server_id>"), std::string::npos);
}

TEST_F(settings_api_unit, status_shows_live_figures_and_maintenance_routes_answer)
{
    EXPECT_TRUE(eventually([] { return xml_value(api("/get_status"), "framerate") != "0"; }, 60))
        << api("/get_status");
    const std::string status = api("/get_status");
    EXPECT_NE(xml_value(status, "memorytotal"), "0");
    EXPECT_EQ(xml_value(status, "web"), "1") << "the asking connection itself";
    EXPECT_NE(status.find("<ts_url0>http://"), std::string::npos);
    EXPECT_EQ(xml_value(api("/get_version"), "version"), "\r\n1.77");
    EXPECT_NE(api("/get_wifi").find("<wifi>"), std::string::npos);
    EXPECT_EQ(api("/set_misc?tty_cmd=2&index=1"), "failed\ntty_cmd: refused: slot 1 is not the one being learned")
        << "no serial command is being learned";
    EXPECT_NE(api("/threads").find("<?xml"), std::string::npos);
}

TEST_F(settings_api_unit, status_says_the_streams_are_stopped_while_debug_off_stream_is_set)
{
    ASSERT_TRUE(eventually([] { return xml_value(api("/get_status"), "video_ok") == "1"; }, 60))
        << api("/get_status");
    EXPECT_EQ(xml_value(api("/get_status"), "debug_off_stream"), "0");
    EXPECT_EQ(api("/set_sys?debug_off_stream=1"), "succeed");
    // No input reads as delivering video while nothing leaves the unit.
    const std::string stopped = api("/get_status");
    EXPECT_EQ(xml_value(stopped, "debug_off_stream"), "1");
    EXPECT_EQ(stopped.find("<video_ok>1</video_ok>"), std::string::npos) << stopped;
    EXPECT_NE(stopped.find("<video_ok>0</video_ok>"), std::string::npos) << stopped;
    // The web UI says so on the status page and lists no stream URL as live.
    command_result browser = run_command({"/usr/bin/python3", source_dir() + "/tests/webapi/webui_stopped_driver.py",
                                          "--password", "tulip", "--profile", scratch_path("chromium-stopped")});
    ASSERT_EQ(browser.status, 0) << browser.output;
    EXPECT_NE(browser.output.find("\"failed_rows\": [\"StreamsStopped: debug_off_stream is set"), std::string::npos)
        << browser.output;
    EXPECT_NE(browser.output.find("\"0\": {\"stopped\": true, \"live\": []"), std::string::npos) << browser.output;
    EXPECT_EQ(browser.output.find("\"stopped\": false"), std::string::npos) << browser.output;
    EXPECT_EQ(api("/set_sys?debug_off_stream=0"), "succeed");
    EXPECT_EQ(xml_value(api("/get_status"), "debug_off_stream"), "0");
    EXPECT_TRUE(eventually([] { return xml_value(api("/get_status"), "video_ok") == "1"; }, 60));
}

TEST_F(settings_api_unit, start_page_follows_the_language_setting)
{
    const std::string web = binary_dir() + "/web/";
    EXPECT_EQ(api("/"), read_file(web + "index.html"));
    EXPECT_EQ(api("/set_sys?language=english"), "succeed");
    EXPECT_EQ(api("/"), read_file(web + "indexE.html"));
    EXPECT_NE(read_file(web + "indexE.html"), read_file(web + "index.html"));
}

TEST_F(settings_api_unit, web_ui_in_chromium_saves_a_bitrate_an_overlay_text_and_a_choice)
{
    const std::string artifacts = binary_dir() + "/test-artifacts";
    // A logo for the upload form; its name is the one the unit stores it under.
    const std::string logo = scratch_path("logo7.bmp");
    ASSERT_EQ(run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=green:s=64x32", "-frames:v",
                           "1", "-pix_fmt", "bgr24", logo})
                  .status,
              0);
    command_result browser = run_command({"/usr/bin/python3", source_dir() + "/tests/webapi/webui_driver.py",
                                          "--password", "tulip", "--artifacts", artifacts, "--profile",
                                          scratch_path("chromium"), "--bitrate", "1234",
                                          "--overlay-text", "Hello from the browser", "--upload-file",
                                          logo, "--record-type", "0", "--snapshot-stream", "1"});
    ASSERT_EQ(browser.status, 0) << browser.output;
    EXPECT_NE(browser.output.find("\"auth_schemes\": [\"digest\"]"), std::string::npos) << browser.output;
    EXPECT_NE(browser.output.find("\"streams\": \"succeed\""), std::string::npos) << browser.output;
    EXPECT_NE(browser.output.find("\"overlays\": \"succeed\""), std::string::npos) << browser.output;
    // The status page showed live figures, the clock button answered, and the logo
    // went up through the form with its progress bar full.
    EXPECT_NE(browser.output.find("\"set_time\": \"Set time: done\""), std::string::npos) << browser.output;
    EXPECT_NE(browser.output.find("\"upload\": \"upload done\""), std::string::npos) << browser.output;
    EXPECT_NE(browser.output.find("\"upload_bar\": 100"), std::string::npos) << browser.output;
    EXPECT_EQ(read_file("/nodu/logo7.bmp"), read_file(logo));
    EXPECT_NE(browser.output.find("\"advanced\": \"succeed\""), std::string::npos) << browser.output;
    // Fields read as labels with units, settings with a fixed set of values are
    // choices, and the selectors count from 1.
    for (const char* shown : {"\"venc_codec\": [\"select\", \"Video codecH.264MJPEG\"]",
                              "\"venc_rc_mode\": [\"select\", \"Rate control", "\"aenc_codec\": [\"select\", \"Audio codec",
                              "\"venc_bitrate\": [\"input\", \"Video bitratekbit/s\"]",
                              "\"language\": [\"select\", \"LanguageChineseEnglish\"]",
                              "\"file_record_type\": [\"select\", \"Recording typeMPEG-TSFragmented MP4\"]",
                              "\"selectors\": [\"Input 1\", \"Stream 1\", \"Overlay 1\"]"})
        EXPECT_NE(browser.output.find(shown), std::string::npos) << shown << "\n" << browser.output;
    // The chosen recording type was stored and a fresh page shows it by name.
    EXPECT_NE(browser.output.find("\"record_type_shown\": [\"0\", \"MPEG-TS\"]"), std::string::npos) << browser.output;
    EXPECT_EQ(xml_value(api("/get_adv"), "file_record_type"), "0");
    // The URL page lists the enabled outputs of the first stream, and they play.
    EXPECT_NE(listed_url(browser.output, "0", "rtsp_url0").find("rtsp://127.0.0.1/0"), std::string::npos)
        << browser.output;
    EXPECT_EQ(listed_url(browser.output, "0", "hls_url0"), "") << "HLS is off by default";
    const std::string flv = listed_url(browser.output, "0", "flv_url0");
    ASSERT_EQ(flv, "http://127.0.0.1/0.flv") << browser.output;
    EXPECT_NE(probe(flv, "stream=codec_name,width,height").find("h264,640,360"), std::string::npos);
    // The MJPEG stream's snapshot URL answers a JPEG picture, which the page previews.
    const std::string jpg = listed_url(browser.output, "1", "jpg_url0");
    ASSERT_EQ(jpg, "http://127.0.0.1/1.jpg") << browser.output;
    EXPECT_NE(probe(jpg, "stream=codec_name,width,height").find("mjpeg,640,360"), std::string::npos);
    EXPECT_NE(browser.output.find("\"snapshot_size\": [640, 360]"), std::string::npos) << browser.output;
    for (const char* page : {"status", "system", "input", "streams", "overlays", "advanced", "urls"})
        EXPECT_FALSE(read_file(artifacts + "/webui_" + page + ".png").empty()) << page;

    EXPECT_EQ(xml_value(api("/get_output?input=0&output=0"), "venc_bitrate"), "1234");
    EXPECT_EQ(xml_value(api("/get_osd?input=0&enc_chn=0&osd_chn=0"), "txt"), "Hello from the browser");
    // Only the bitrate changed on the stream page: a live change, no rebuild.
    EXPECT_EQ(unit.output().find("Request Reset Group"), std::string::npos);

    // The Clear buttons empty the overlay text, the push URL and the SRT key: the
    // pages read again show them empty, and so do the getters and the settings file.
    command_result clearing = run_command({"/usr/bin/python3", source_dir() + "/tests/webapi/webui_driver.py",
                                           "--password", "tulip", "--artifacts", artifacts, "--profile",
                                           scratch_path("chromium-clear"), "--clear"});
    ASSERT_EQ(clearing.status, 0) << clearing.output;
    for (const char* shown : {"\"overlays\": \"succeed\"", "\"streams\": \"succeed\"", "\"txt\": \"\"",
                              "\"rtmp_publish_uri\": \"\"", "\"srt_key\": \"\""})
        EXPECT_NE(clearing.output.find(shown), std::string::npos) << shown << "\n" << clearing.output;
    EXPECT_EQ(xml_value(api("/get_osd?input=0&enc_chn=0&osd_chn=0"), "txt"), "");
    const std::string output = api("/get_output?input=0&output=0");
    EXPECT_EQ(xml_value(output, "rtmp_publish_uri"), "");
    EXPECT_EQ(xml_value(output, "srt_key"), "");
    const std::string file = read_file("/nodu/nodu.ini");
    EXPECT_NE(file.find("\ng0_s0_rtmp_publish_uri:\n"), std::string::npos);
    EXPECT_NE(file.find("\ng0_s0_srt_key:\n"), std::string::npos);
}

} // namespace
