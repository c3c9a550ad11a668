// The settings files: the writer's keys and order against the list of keys, the
// reader's value forms and precedence, atomic saving and bad input.
#include "tests/settings/settings_fixture.h"

#include "core/settings.h"

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The key list, expanded in the writer's order.
std::vector<std::string> expected_keys(bool with_mac)
{
    // A list that can't be opened gives no lines and so hardly any keys, which the size checks in
    // the order test turn into a failure.
    std::ifstream in(std::string(ENCODERD_SOURCE_DIR) + "/tests/settings/settings_file_keys.txt");
    std::vector<std::string> system, group, stream, osd;
    std::vector<std::string>* section = nullptr;
    // Each heading selects the vector that receives the lines after it. Text before the first
    // heading is dropped, as section is still null.
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line == "[system]") section = &system;
        else if (line == "[group]") section = &group;
        else if (line == "[stream]") section = &stream;
        else if (line == "[osd]") section = &osd;
        else if (section) section->push_back(line);
    }
    // Fills the indexes into a key template. A template with fewer placeholders than arguments is
    // fine, since snprintf ignores the surplus: a group key uses a alone, an osd key all three.
    auto format = [](const std::string& templ, int a, int b = 0, int c = 0) {
        char key[128];
        snprintf(key, sizeof key, templ.c_str(), a, b, c);
        return std::string(key);
    };
    std::vector<std::string> keys;
    for (size_t k = 0; k < system.size(); ++k) {
        const std::string& key = system[k];
        // Neighbouring ap%d_ keys form one block that is repeated per index, not key by key:
        // templates ap%d_x: and ap%d_y: give ap0_x:, ap0_y:, ap1_x:, ap1_y: and so on.
        if (key.rfind("ap%d_", 0) == 0) {
            size_t end = k;
            while (end < system.size() && system[end].rfind("ap%d_", 0) == 0) ++end;
            for (int d = 0; d < 3; ++d)
                for (size_t m = k; m < end; ++m) keys.push_back(format(system[m], d));
            // The block is done up to end, and the loop's own ++k then steps to the first key
            // after it.
            k = end - 1;
        } else if (key == "tty_cmd%d:") {
            for (int d = 0; d < 20; ++d) keys.push_back(format(key, d));
        } else if (key != "mac:") {
            // The mac: key is skipped at its place in the list because it is added at the very
            // end, and only when asked for.
            keys.push_back(key);
        }
    }
    // The nesting is the file's order: the keys of a group, then for each of its streams the
    // stream's keys followed at once by those of its four osds.
    for (int g = 0; g < 4; ++g) {
        for (const std::string& key : group) keys.push_back(format(key, g));
        for (int s = 0; s < 4; ++s) {
            for (const std::string& key : stream) keys.push_back(format(key, g, s));
            for (int o = 0; o < 4; ++o)
                for (const std::string& key : osd) keys.push_back(format(key, g, s, o));
        }
    }
    if (with_mac) keys.push_back("mac:");
    return keys;
}

// Cuts each line after its first colon, so colons inside a value don't matter. A line without a
// colon gives an empty key, because npos + 1 wraps to 0, and so shows up as a mismatch.
std::vector<std::string> keys_of(const std::vector<std::string>& lines)
{
    std::vector<std::string> keys;
    for (const std::string& line : lines) keys.push_back(line.substr(0, line.find(':') + 1));
    return keys;
}

// Splits at line feeds. A final line feed adds no empty line, so "a\nb\n" and "a\nb" both give two
// lines, while an empty line in the middle is kept and counted.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        lines.push_back(text.substr(start, lf - start));
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    return lines;
}

// Tells a replaced file from one left alone: a new file renamed over the old one brings its own
// inode. A file that can't be read for its status gives 0, as st starts zeroed.
ino_t inode_of(const std::string& path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_ino;
}

// Returns the permission bits alone, without the file type, so the result compares directly with
// 0600. A missing file gives 0.
mode_t mode_of(const std::string& path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

using settings_files = settings_fixture;

TEST_F(settings_files, writer_order_and_line_counts_match_the_key_list)
{
    std::vector<std::string> full = expected_keys(true);
    std::vector<std::string> copy = expected_keys(false);
    // The counts are fixed numbers beside the list, so a key dropped from both the list and the
    // writer is still noticed. The two differ by the mac: line.
    ASSERT_EQ(full.size(), 2025u);
    ASSERT_EQ(copy.size(), 2024u);

    save_config(paths);
    std::vector<std::string> main_lines = lines_of(read(paths.main));
    EXPECT_EQ(keys_of(main_lines), full);
    // The web copies are written without the mac: line, which only the main file carries.
    EXPECT_EQ(keys_of(lines_of(read(paths.web_main))), copy);
    EXPECT_EQ(read(paths.web_persistent), read(paths.web_main));
    EXPECT_EQ(read(paths.main).back(), '\n');
    // Every file carries the passwords: readable by its owner only.
    EXPECT_EQ(mode_of(paths.main), 0600u);
    EXPECT_EQ(mode_of(paths.web_main), 0600u);
    EXPECT_EQ(mode_of(paths.web_persistent), 0600u);
}

TEST_F(settings_files, index_dependent_defaults)
{
    // Group 2 stream 1 is channel 9.
    EXPECT_EQ(saved_value("g2_s1_http_ts_uri:"), "/9.ts");
    EXPECT_EQ(saved_value("g2_s1_rtsp_uri:"), "/9");
    EXPECT_EQ(saved_value("g2_s1_rtsp_multicast_port:"), "1270");
    EXPECT_EQ(saved_value("g2_s1_multicast_port:"), "1243");
    EXPECT_EQ(saved_value("g2_s1_srt_port:"), "9009");
    EXPECT_EQ(saved_value("g2_s1_srt_publish_uri:"), "srt://192.168.1.100:9001");
    EXPECT_EQ(saved_value("g2_s1_sap_name:"), "GROUP2_STREAM1");
    // The channel is group * 4 + stream: 3 * 4 + 1 = 13 here, 3 * 4 + 3 = 15 for the HLS name and
    // 1 * 4 + 2 = 6 for the RTMP address.
    EXPECT_EQ(saved_value("g3_s1_http_ts_uri:"), "/13.ts");
    EXPECT_EQ(saved_value("g3_s3_http_hls_fmp4_uri:"), "/15_mp4.m3u8");
    EXPECT_EQ(saved_value("g1_s2_rtmp_publish_uri:"), "rtmp://192.168.1.100/live/6");
    EXPECT_EQ(saved_value("g1_gb28181_local_port:"), "5061");
    EXPECT_EQ(saved_value("g0_s0_venc_prefer_width:"), "1920");
    EXPECT_EQ(saved_value("g0_s1_venc_prefer_height:"), "720");
    EXPECT_EQ(saved_value("g0_s3_venc_prefer_width:"), "640");
    EXPECT_EQ(saved_value("g0_s0_venc_width_height_same_as_input:"), "1");
    EXPECT_EQ(saved_value("g0_s1_venc_width_height_same_as_input:"), "0");
    EXPECT_EQ(saved_value("g0_s1_http_flv_enable:"), "1");
    EXPECT_EQ(saved_value("g0_s2_http_flv_enable:"), "0");
    EXPECT_EQ(saved_value("g0_s0_osd3_y:"), "166");
    EXPECT_EQ(saved_value("g0_s0_osd1_bcolor:"), "16777215");
    EXPECT_EQ(saved_value("no_record_no_sig:"), "1");
    EXPECT_EQ(saved_value("vo_intf_sync:"), "-1");
    EXPECT_EQ(saved_value("ap2_ip:"), "192.168.0.168");
    EXPECT_EQ(saved_value("tty_cmd0:"), "");
    EXPECT_EQ(saved_value("wifi_enable:"), "0");
    EXPECT_EQ(saved_value("g4_enable:"), "0");
    // From here the running settings are read directly instead of through the text that the writer
    // makes of them.
    EXPECT_EQ(g_group_config[1].stream[1].venc_width.load(), 1280u);
    EXPECT_EQ(g_group_config[1].vi_signal.load(), 1u);
    EXPECT_EQ(g_system_config.is_usb.load(), 1u);
    EXPECT_EQ(g_system_config.g4_net_mode, 8);
    EXPECT_EQ(g_system_config.wifi_interface, "wlan0");
}

TEST_F(settings_files, detections_set_the_wifi_and_modem_switches)
{
    // The first probe hands out an address for wlan0 only, so the expected wifi_mac also proves
    // which interface name default_config asks about.
    device_probes both{[](const char* name, std::string& mac) {
                           mac = std::string(name) == "wlan0" ? "AA:BB:CC:DD:EE:FF" : "";
                           return 1;
                       },
                       []() {
                           g_system_config.g4_type = 1;
                           g_system_config.g4_interface = "wwan0";
                           return 1;
                       }};
    testing::internal::CaptureStdout();
    default_config(both);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "default_config: dev_exist=1, 1\n");
    EXPECT_EQ(g_system_config.wifi_mac, "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(g_system_config.wifi_dev_exist, 1u);
    EXPECT_EQ(g_system_config.wifi_enable, 1u);
    EXPECT_EQ(g_system_config.g4_enable, 1u);
    // The modem probe stored this name itself, so it survives only if default_config doesn't write
    // its own default over it after the probe has run.
    EXPECT_EQ(g_system_config.g4_interface, "wwan0");
}

// One settings file, the key to look at after loading it, and the value the writer then gives for
// that key.
struct load_case {
    const char* content;
    const char* key;
    const char* expected;
};

TEST_F(settings_files, reader_value_forms)
{
    // Numbers must fit their field or the default stays: 4294967295 fits 32 unsigned bits and
    // 4294967296 doesn't, while -1 wraps to 4294967295. List items are cut to a byte, so 300
    // becomes 300 - 256 = 44 and -1 becomes 255. A leading space is kept in a text, refused in a
    // plain number and skipped in a list. The first line with a key decides, even if its value is
    // empty or unusable: after http_port:x, a later http_port:90 changes nothing.
    const load_case cases[] = {
        {"ip: 10.0.0.1\n", "ip:", " 10.0.0.1"},
        {"http_port: 81\n", "http_port:", "8086"},
        {"http_port:+81\n", "http_port:", "81"},
        {"http_port:1.5\n", "http_port:", "8086"},
        {"http_port:-\n", "http_port:", "8086"},
        {"http_port:4294967296\n", "http_port:", "8086"},
        {"http_port:4294967295\n", "http_port:", "4294967295"},
        {"http_port:0081\n", "http_port:", "81"},
        {"g0_s1_venc_bitrate:4000\n", "g0_s1_venc_bitrate:", "4000"},
        {"g0_s1_venc_bitrate:-1\n", "g0_s1_venc_bitrate:", "4294967295"},
        {"time_zone:2147483648\n", "time_zone:", "8"},
        {"time_zone:-2147483648\n", "time_zone:", "-2147483648"},
        {"time_zone:-2147483649\n", "time_zone:", "8"},
        {"g3_analog_vol:-5\n", "g3_analog_vol:", "-5"},
        {"g1_s2_osd3_x:-7\n", "g1_s2_osd3_x:", "-7"},
        {"g1_s2_osd3_color:16711680\n", "g1_s2_osd3_color:", "16711680"},
        // An empty value names nothing (the default stays), but for a text that a
        // setter may clear, whose empty value is a setting of its own.
        {"g0_s0_osd0_txt:\n", "g0_s0_osd0_txt:", ""},
        {"g0_s0_osd0_bmp:\n", "g0_s0_osd0_bmp:", "logo1.bmp"},
        {"ntp_server:\n", "ntp_server:", ""},
        {"g1_s2_srt_key:\n", "g1_s2_srt_key:", ""},
        {"g3_s0_rtmp_publish_uri:\n", "g3_s0_rtmp_publish_uri:", ""},
        {"tty_cmd5:1,300,,x,2,\n", "tty_cmd5:", "1,44,0,2,"},
        {"tty_cmd5: 7,-1\n", "tty_cmd5:", "7,255,"},
        {"tty_cmd5:\n", "tty_cmd5:", ""},
        {"ip:1.2.3.4\r\nnetmask:255.0.0.0\r\n", "netmask:", "255.0.0.0"},
        {"ip:1.2.3.4\nhostname:box", "hostname:", "box"},
        {"ip:1.2.3.4\nhostname:box\r", "hostname:", "box"},
        {"#ip:1.1.1.1\n;ip:3.3.3.3\n!ip:4.4.4.4\nip:2.2.2.2\n", "ip:", "2.2.2.2"},
        {"ip:1.1.1.1\nip:2.2.2.2\n", "ip:", "1.1.1.1"},
        {"ip:\nip:2.2.2.2\n", "ip:", "192.168.1.168"},
        {"http_port:x\nhttp_port:90\n", "http_port:", "8086"},
        {"ap1_essid:home\n", "ap1_essid:", "home"},
        {"ap1_essid:home\n", "ap0_essid:", ""},
        {"ip:9.9.9.9\nmac:11:22:33:44:55:66\nnetmask:1\n", "mac:", "11:22:33:44:55:66"},
        {"unknown:1\n\n:\nhttp_port\nip 1.1.1.1\n", "http_port:", "8086"},
        {"hostname:a\rb\n", "hostname:", "Encoder"},
        {"g2_vi_cap_width:1280\n", "g2_vi_cap_width:", "1280"},
        {"g2_vi_cap_width:1280\n", "g1_vi_cap_width:", "1920"},
        {"wifi_enable:1\n", "wifi_enable:", "1"},
    };
    for (const load_case& c : cases) {
        // The defaults are restored for each case, since a key that the file doesn't set would
        // otherwise keep the value of the case before.
        default_config(no_devices());
        load_config_file(write("case.ini", c.content));
        EXPECT_EQ(saved_value(c.key), c.expected) << "file: " << c.content;
    }
}

TEST_F(settings_files, a_value_holding_nul_is_not_loaded)
{
    const char content[] = "hostname:a\0b\nlanguage:english\n";
    // The length is passed because a string built from the bare array would end at the NUL. The
    // minus one leaves out the literal's own terminator.
    load_config_file(write("nul.ini", std::string(content, sizeof content - 1)));
    EXPECT_EQ(g_system_config.hostname, "Encoder");
    // The line after the refused one is still loaded.
    EXPECT_EQ(g_system_config.language, "english");
}

TEST_F(settings_files, the_main_file_overrides_the_persistent_one)
{
    write("nodu_persistent.ini", "ip:1.1.1.1\nhostname:persist\ntty_cmd3:1,2,3,\nhttp_port:1000\n");
    // The main file has three kinds of line: a plain override, a shorter list, which replaces the
    // longer one whole instead of merging into it, and an empty http_port, which leaves the 1000
    // of the persistent file.
    write("nodu.ini", "ip:2.2.2.2\ntty_cmd3:9,\nhttp_port:\n");
    load_config(paths, no_devices());
    EXPECT_EQ(g_system_config.ip, "2.2.2.2");
    EXPECT_EQ(g_system_config.hostname, "persist");
    EXPECT_EQ(g_system_config.tty_cmd[3], std::vector<uint8_t>{9});
    EXPECT_EQ(g_system_config.http_port, 1000u);
    // The merged settings are written back complete.
    EXPECT_EQ(lines_of(read(paths.main)).size(), 2025u);
    EXPECT_EQ(saved_value("hostname:"), "persist");
}

TEST_F(settings_files, saving_an_unchanged_state_leaves_the_main_file_alone)
{
    save_config(paths);
    // The whole save of three files asks the shell for a single sync.
    EXPECT_EQ(shell.texts(), std::vector<std::string>{"sync"});
    ino_t main_inode = inode_of(paths.main);
    ino_t copy_inode = inode_of(paths.web_main);
    testing::internal::CaptureStdout();
    save_config(paths);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), paths.main + " has the same content.\n");
    // The same inode shows that the main file wasn't replaced by an identical one, so an unchanged
    // state costs it no write.
    EXPECT_EQ(inode_of(paths.main), main_inode);
    EXPECT_NE(inode_of(paths.web_main), copy_inode); // the copies are rewritten each time

    g_system_config.hostname = "other";
    testing::internal::CaptureStdout();
    save_config(paths);
    // A save that does replace the main file prints nothing; the message belongs to the unchanged
    // case.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(inode_of(paths.main), main_inode);
    EXPECT_EQ(saved_value("hostname:"), "other");
}

TEST_F(settings_files, an_unwritable_main_file_is_reported_and_the_copies_still_written)
{
    // The folder doesn't exist, so opening fails whatever rights the test runs with; taking away
    // write permission wouldn't stop root.
    paths.main = dir + "/missing/nodu.ini";
    testing::internal::CaptureStdout();
    save_config(paths);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open file " + paths.main + " failed\n");
    // The failure on the main file must not end the save early: both the report and a complete
    // copy are expected.
    EXPECT_EQ(lines_of(read(paths.web_main)).size(), 2024u);
}

TEST_F(settings_files, no_folder_holds_a_leftover_temporary_file)
{
    save_config(paths);
    g_system_config.hostname = "x";
    // The second save has changed content, so the main file goes through its replacement twice
    // before the folders are listed.
    save_config(paths);
    std::string listing;
    // With -A the listing includes names that begin with a dot, so a hidden temporary file would
    // be found too.
    FILE* ls = popen(("ls -A '" + dir + "' '" + dir + "/web'").c_str(), "r");
    char buffer[256];
    while (fgets(buffer, sizeof buffer, ls)) listing += buffer;
    pclose(ls);
    EXPECT_EQ(listing.find(".tmp"), std::string::npos) << listing;
}

TEST_F(settings_files, leftover_temporary_files_are_removed_at_start)
{
    // What saves killed before their rename leave behind, and names that only look alike.
    const std::string web = paths.web_main.substr(0, paths.web_main.rfind('/'));
    // The web folder may not be there yet, as no save has run in this test. If it is, the call
    // fails without harm and its result is not needed.
    mkdir(web.c_str(), 0755);
    write("nodu.ini.tmpA1b2C3", "half a file");
    write("nodu.ini.tmpzzzzzz", "");
    write("nodu_persistent.ini.tmpP3rs1s", "half a file");
    const std::string web_leftover = paths.web_main + ".tmpQw3rty";
    FILE* f = fopen(web_leftover.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // Each name misses the pattern of a settings file's name, .tmp and six letters or digits in
    // one way: no suffix, seven characters, another file's name, and six characters with
    // punctuation among them.
    const std::string kept[] = {write("nodu.ini.tmp", "x"), write("nodu.ini.tmpABCDEFG", "x"), write("other.tmpABCDEF", "x"),
                                write("nodu.ini.tmp-a.b_c", "x")};
    testing::internal::CaptureStdout();
    load_config(paths, no_devices());
    const std::string printed = testing::internal::GetCapturedStdout();
    // The count is per file: the two leftovers of the main file are reported here, without those
    // of the persistent file and the web copy.
    EXPECT_NE(printed.find(paths.main + ": 2 leftover temporary files removed"), std::string::npos) << printed;
    // The main file didn't exist before; load_config wrote it, so the clean-up must not have taken
    // the real file along with the leftovers.
    EXPECT_NE(access(paths.main.c_str(), F_OK), -1);
    EXPECT_EQ(access((paths.main + ".tmpA1b2C3").c_str(), F_OK), -1);
    EXPECT_EQ(access((paths.main + ".tmpzzzzzz").c_str(), F_OK), -1);
    EXPECT_EQ(access(web_leftover.c_str(), F_OK), -1);
    EXPECT_EQ(access((paths.persistent + ".tmpP3rs1s").c_str(), F_OK), -1);
    for (const std::string& path : kept) EXPECT_EQ(access(path.c_str(), F_OK), 0) << path;
}

TEST_F(settings_files, a_text_with_a_line_break_is_refused_by_the_writer)
{
    // The third text gets its length of 3 explicitly, since the NUL in it would otherwise end the
    // string after the first letter.
    for (const std::string& bad : {std::string("evil\ndhcp_enable:1"), std::string("a\rb"), std::string("a\0b", 3)}) {
        default_config(no_devices());
        g_system_config.hostname = bad;
        g_group_config[0].stream[0].osd[0].txt = bad;
        testing::internal::CaptureStdout();
        std::vector<std::string> lines = saved_lines(true);
        std::string printed = testing::internal::GetCapturedStdout();
        // A refused text leaves its key with an empty value, so the line count holds. Written as
        // it stands, the first text would add a line that sets dhcp_enable.
        EXPECT_EQ(lines.size(), 2025u);
        EXPECT_EQ(saved_value("hostname:"), "");
        EXPECT_EQ(saved_value("dhcp_enable:"), "0");
        EXPECT_NE(printed.find("hostname:"), std::string::npos);
        // The message names the key but must not repeat the refused value.
        EXPECT_EQ(printed.find("evil"), std::string::npos);
    }
    // Written and read back, the field keeps its default.
    g_system_config.hostname = "evil\ndhcp_enable:1";
    // The file now holds an empty hostname:, and the reader takes an empty hostname as no setting,
    // which is why the default comes back below.
    save_config(paths);
    default_config(no_devices());
    load_config_file(paths.main);
    EXPECT_EQ(g_system_config.hostname, "Encoder");
    EXPECT_EQ(g_system_config.dhcp_enable, 0u);
}

TEST_F(settings_files, settings_text_setters_refuse_line_breaks_and_keep_secrets)
{
    EXPECT_TRUE(set_settings_text(g_system_config.hostname, "unit-7"));
    EXPECT_FALSE(set_settings_text(g_system_config.hostname, "a\nb"));
    EXPECT_FALSE(set_settings_text(g_system_config.hostname, std::string("a\0b", 3)));
    // Both refusals above left the earlier value in place: a setter that returns false changes
    // nothing.
    EXPECT_EQ(settings_text(g_system_config.hostname), "unit-7");
    // The mask the views show keeps the stored secret; an empty value clears it.
    EXPECT_TRUE(set_settings_secret(g_system_config.html_password, settings_secret_mask));
    EXPECT_EQ(g_system_config.html_password, "tulip");
    EXPECT_TRUE(set_settings_secret(g_system_config.html_password, ""));
    EXPECT_EQ(g_system_config.html_password, "");
    EXPECT_TRUE(set_settings_secret(g_system_config.html_password, "n3w"));
    EXPECT_EQ(g_system_config.html_password, "n3w");
    EXPECT_FALSE(set_settings_secret(g_system_config.html_password, "x\r"));
    EXPECT_EQ(g_system_config.html_password, "n3w");
}

TEST_F(settings_files, garbled_and_oversized_files_keep_the_other_keys)
{
    std::string garbage;
    // As 7919 is odd, the products run through all 256 byte values in every 256 steps, so the
    // garbage holds line feeds, carriage returns, colons and NULs.
    for (int k = 0; k < 20000; ++k) garbage += static_cast<char>((k * 7919) % 256);
    // The line feed after the garbage lets the next lines start cleanly; without it they could be
    // swallowed by the last piece of garbage. The http_port value has twenty digits and overflows,
    // so its default must stay.
    std::string content = "ip:5.5.5.5\n" + garbage + "\n:::\n\r\n" + std::string(3, '\0') +
                          "\nhttp_port:99999999999999999999\ng1_s1_venc_gop:77\n" + garbage;
    load_config_file(write("garbled.ini", content));
    EXPECT_EQ(g_system_config.ip, "5.5.5.5");
    EXPECT_EQ(g_system_config.http_port, 8086u);
    EXPECT_EQ(g_group_config[1].stream[1].venc_gop.load(), 77u);

    // Past the size limit the rest of the file is ignored, never the start.
    std::string big = "hostname:big\n" + std::string(settings_file_limit, 'x') + "\nlanguage:english\n";
    testing::internal::CaptureStdout();
    load_config_file(write("big.ini", big));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_system_config.hostname, "big");
    EXPECT_EQ(g_system_config.language, "chinese");
}

TEST_F(settings_files, a_damaged_line_loses_no_other_key)
{
    // These three differ from the defaults, so a line that gets lost in loading shows as a changed
    // value instead of passing unnoticed.
    g_system_config.hostname = "kept";
    g_group_config[1].stream[3].venc_gop = 50;
    g_system_config.tty_cmd[4] = {1, 2};
    const std::vector<std::string> good = lines_of(settings_file_text(true));
    unsigned seed = 12345;
    // A small generator with a fixed seed, so each run damages the same lines in the same way and
    // a failure can be repeated. The unsigned overflow is well defined, and the result is 0 to
    // 32767, enough to reach any of the 2025 lines.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    for (int round = 0; round < 200; ++round) {
        size_t damaged = next() % good.size();
        std::string garbage;
        for (unsigned n = next() % 40; n > 0; --n) {
            char c = static_cast<char>(next() % 256);
            // A line feed in the garbage would split the damaged line, and the second part could
            // pass for a line of its own, so it becomes a space.
            garbage += c == '\n' ? ' ' : c;
        }
        std::string content;
        // Odd rounds keep the key and replace only its value; even rounds replace the key as well.
        for (size_t k = 0; k < good.size(); ++k) {
            // Either the value or the whole line is replaced.
            if (k == damaged) content += (round % 2 ? good[k].substr(0, good[k].find(':') + 1) : "") + garbage;
            else content += good[k];
            content += '\n';
        }
        // Without this reset, the intact lines would match because of what the previous round had
        // loaded, even if this file were not read at all.
        default_config(no_devices());
        load_config_file(write("damaged.ini", content));
        std::vector<std::string> loaded = lines_of(settings_file_text(true));
        ASSERT_EQ(loaded.size(), good.size());
        for (size_t k = 0; k < good.size(); ++k) {
            // The damaged line isn't compared, since garbage may by chance be a usable value, for
            // a text field above all.
            if (k != damaged) {
                ASSERT_EQ(loaded[k], good[k]) << "damaged line " << damaged;
            }
        }
    }
}

TEST_F(settings_files, a_saved_state_reads_back_unchanged)
{
    g_system_config.ntp_server = "time.example";
    // The values sit at the edges of their forms: bytes 0 and 255, negative numbers, the largest
    // unsigned 32-bit number, and texts with spaces, quotes and markup characters.
    g_system_config.tty_cmd[19] = {0, 255, 13};
    g_system_config.time_zone = -5;
    g_group_config[3].stream[2].venc_bitrate = 4294967295u;
    g_group_config[3].stream[2].osd[1].txt = "a<b & 'c'";
    g_group_config[2].gb28181_local_port = -3;
    g_system_config.ap[2].psk = "secret psk";
    g_system_config.mac = "AA:00:00:00:00:01";
    std::string before = settings_file_text(true);
    save_config(paths);

    // The defaults wipe the values set above, so the equal text at the end can only come from the
    // file.
    default_config(no_devices());
    load_config_file(paths.main);
    EXPECT_EQ(settings_file_text(true), before);
}

TEST_F(settings_files, the_load_sequence_writes_the_files_and_reads_them_back)
{
    // No settings file exists yet, so this first load ends by writing the defaults to all of them.
    load_config(paths, no_devices());
    std::string first = read(paths.main);
    EXPECT_EQ(lines_of(first).size(), 2025u);
    EXPECT_EQ(lines_of(read(paths.web_persistent)).size(), 2024u);

    testing::internal::CaptureStdout();
    load_config(paths, no_devices());
    // The message is searched for instead of compared whole, because loading may print other lines
    // too. It shows that reading the file and writing it again gave the same text.
    EXPECT_NE(testing::internal::GetCapturedStdout().find(paths.main + " has the same content.\n"),
              std::string::npos);
    EXPECT_EQ(read(paths.main), first);
}

TEST_F(settings_files, a_file_to_replace_the_settings_is_checked_first)
{
    const std::string saved = settings_file_text(true);
    // One byte over the limit. As a single comment line it would otherwise be refused for naming
    // no setting, so the expected reason shows that the size is reported first.
    std::string oversized(settings_file_limit + 1, '#');
    struct {
        std::string text;
        const char* reason; // nullptr: accepted
    } cases[] = {
        {"x", "line 1 is not a key:value line"},
        {"x\n", "line 1 is not a key:value line"},
        {"hostname:ok\r\n# a comment\n\nnot a line\n", "line 4 is not a key:value line"},
        {":value\n", "line 1 is not a key:value line"},
        {"", "names no setting of this unit"},
        {"# only a comment\n", "names no setting of this unit"},
        {"other_firmware_key:1\n", "names no setting of this unit"},
        {std::string("hostname:a\0b\n", 13), "holds a NUL byte: not a settings file"},
        {"http_port:80x\n", "line 1: http_port: takes a whole number"},
        {"hostname:ok\ng1_s2_venc_bitrate:1.5\n", "line 2: g1_s2_venc_bitrate: takes a whole number"},
        {"time_zone:99999999999\n", "line 1: time_zone: takes a whole number"},
        {oversized, "larger than 4194304 bytes"},
        {"hostname:unit\n", nullptr},
        {"hostname:unit\r\nhttp_port:8080\r\nother_firmware_key:x\n", nullptr},
        // An empty value keeps what the key had, as at start.
        {"hostname:\nhttp_port:\n", nullptr},
        {"time_zone:-8\n", nullptr},
        {saved, nullptr},
    };
    for (const auto& c : cases) {
        std::string reason;
        const bool taken = settings_text_check(c.text, reason);
        // The text is cut to 60 characters in the message, as the oversized case would print over
        // four million.
        EXPECT_EQ(taken, c.reason == nullptr) << c.text.substr(0, 60) << " -> " << reason;
        if (c.reason) EXPECT_EQ(reason, c.reason) << c.text.substr(0, 60);
    }
}

TEST_F(settings_files, a_reloaded_file_gives_what_the_next_start_would)
{
    write("nodu_persistent.ini", "hostname:persist\nlanguage:chinese\nhttp_port:1000\n");
    // The x given for udp_ttl is no number, so this line sets nothing and the key must end at its
    // default.
    const std::string main = "hostname:uploaded\nhttp_port:8080\ng0_s0_venc_bitrate:1234\nudp_ttl:x\n";
    // Set at run time: a stored key that neither file names goes back to its
    // default; runtime words stay as they are.
    const uint32_t ttl_default = g_system_config.udp_ttl;
    // Moved off the default so that the return to it is visible; with an equal value the check
    // below would pass even if reload left the key alone.
    g_system_config.udp_ttl = ttl_default + 5;
    g_system_config.disk_exist = 1;
    g_group_config[0].stream[0].venc_bitrate = 999;
    // The result tells whether any setting changed. The same call further down gets the same texts
    // and must return false.
    EXPECT_TRUE(reload_config_texts(read(paths.persistent), main));
    EXPECT_EQ(g_system_config.hostname, "uploaded");
    EXPECT_EQ(g_system_config.language, "chinese");
    EXPECT_EQ(g_system_config.http_port, 8080u);
    EXPECT_EQ(g_system_config.udp_ttl, ttl_default);
    EXPECT_EQ(g_system_config.disk_exist.load(), 1u);
    const std::string reloaded = settings_file_text(true);
    EXPECT_FALSE(reload_config_texts(read(paths.persistent), main)) << "nothing changes the second time";

    // The start-up's own sequence on the same files gives the same settings.
    write("nodu.ini", main);
    default_config(no_devices());
    // The order decides which file wins: the main file is loaded second, so its hostname replaces
    // the persistent one.
    load_config_file(paths.persistent);
    load_config_file(paths.main);
    validate_config();
    // The whole text is compared, which also covers keys not checked one by one above, such as the
    // bitrate set to 999 at run time and to 1234 by the file.
    EXPECT_EQ(settings_file_text(true), reloaded);
}

} // namespace
