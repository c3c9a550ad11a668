// The web UI against the running unit in the sandbox, driven in headless Chromium
// (tests/webapi/webui_checks_driver.py): a refused value shown beside its field, the
// codec list and the readable status, a stream whose encoder failed, the phone width,
// and a reboot that comes back. The test plays the unit's restart: once the reboot
// stand-in was called it stops the unit and starts it again. Screenshots are kept in
// test-artifacts/.
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

using namespace unit_support;

namespace {

// Small, slow inputs keep the simulated encoders cheap; input 1's first stream asks
// for a codec the unit does not encode, so that its encoder fails to start.
const char* unit_inputs = "320x180@10,320x180@10,off,off";

std::string unit_settings()
{
    std::string settings;
    for (int g = 0; g < 4; ++g) {
        const std::string group = "g" + std::to_string(g);
        settings += group + "_vi_cap_width:320\n" + group + "_vi_cap_height:180\n";
    }
    return settings + "g1_s0_venc_codec:265\nhostname:encoder-a\n";
}

std::string api(const std::string& path_and_query)
{
    return run_command({"curl", "-s", "-m", "10", "--digest", "-u", "admin:tulip", "http://127.0.0.1" + path_and_query})
        .output;
}

std::string journal()
{
    const char* path = getenv("SANDBOX_JOURNAL");
    return read_file(path ? path : "/run/sandbox/journal");
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether a new listener could take the TCP port now: the connections a stopped unit
// closed itself linger for a while and keep its ports, as they would not after the
// unit's real restart.
bool port_free(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(uint16_t(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    close(fd);
    return free;
}

class webui_unit : public ::testing::Test {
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

TEST_F(webui_unit, refused_value_inline_phone_width_and_a_reboot_that_comes_back)
{
    // The status document names the stream whose encoder did not start.
    ASSERT_TRUE(wait_until([] { return has(api("/get_status"), "<venc_failed>1</venc_failed>"); }, 120000, 200))
        << api("/get_status") << unit.output();

    const std::string artifacts = binary_dir() + "/test-artifacts";
    const size_t journal_mark = journal().size();
    background_process browser;
    ASSERT_TRUE(browser.start({"/usr/bin/python3", source_dir() + "/tests/webapi/webui_checks_driver.py",
                               "--password", "tulip", "--artifacts", artifacts, "--profile",
                               scratch_path("chromium")}));
    // The unit "restarts" when the page asked for it and shows the reply: stopped, then
    // started again.
    const bool shown = browser.wait_for_output("reboot progress shown", 400000);
    // The reboot is asked for once the page has its reply.
    const bool rebooted =
        shown && wait_until([&] { return journal().find("reboot -d", journal_mark) != std::string::npos; }, 30000, 100);
    if (rebooted) {
        unit.stop();
        ASSERT_TRUE(wait_until([] { return port_free(80) && port_free(8086) && port_free(554); }, 240000, 500));
        ASSERT_TRUE(unit.start()) << unit.output();
        ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    }
    const int status = browser.wait_exit(480000);
    const std::string seen = browser.output();
    ASSERT_EQ(status, 0) << seen;
    ASSERT_TRUE(rebooted) << seen;

    // The refused host name: its reason beside the field (just below it, on screen),
    // the field showing the stored name again, the button's message and the header
    // line at the top.
    EXPECT_TRUE(has(seen, "\"message\": \"holds characters that are not allowed\"") ||
                has(seen, "\"message\": \"not stored: ")) << seen;
    EXPECT_TRUE(has(seen, "\"kind\": \"message failed\"")) << seen;
    EXPECT_TRUE(has(seen, "\"shown_value\": \"encoder-a\"")) << seen;
    EXPECT_TRUE(has(seen, "\"in_view\": true")) << seen;
    EXPECT_TRUE(has(seen, "\"save_message\": \"Not saved as given:")) << seen;
    EXPECT_TRUE(has(seen, "\"status\": \"failed")) << seen;
    EXPECT_EQ(read_file("/nodu/nodu.ini").find("hostname:unit;reboot"), std::string::npos);
    // The key table, read once by the page, marks the next-start fields and offers the restart.
    EXPECT_TRUE(has(seen, "\"next_start\": {\"ip\": true, \"udp_ttl\": false, \"restart_offered\": true}")) << seen;
    EXPECT_TRUE(has(seen, "\"key_table_fetches\": 1")) << seen;

    // Choices by name: the codecs the unit encodes, profiles, overlay types, and a
    // colour picker that sends the stored integer.
    EXPECT_TRUE(has(seen, "\"codec_choices\": [\"H.264\", \"MJPEG\"]")) << seen;
    EXPECT_TRUE(has(seen, "\"profile_choices\": [\"Baseline\", \"Main\", \"High\"]")) << seen;
    EXPECT_TRUE(has(seen, "\"type\": [\"Text\", \"Scrolling text\", \"Date and time\", \"Picture (bitmap)\"]"))
        << seen;
    EXPECT_TRUE(has(seen, "\"colour_picker\": \"#") && !has(seen, "\"colour_picker\": null")) << seen;

    // Status by name with units; the failed stream shown as such and listed on the
    // URL page without live URLs, the working one with them.
    for (const char* shown : {"\"Free memory\": \"", " MB\"", "\"CPU load\": \"", " %\"", "\"Network\": \""})
        EXPECT_TRUE(has(seen, shown)) << shown << "\n" << seen;
    EXPECT_FALSE(has(seen, "\"Network\": \"-1\"")) << seen;
    EXPECT_TRUE(has(seen, "the encoder failed to start")) << seen;
    EXPECT_TRUE(has(seen, "\"4\": {\"failed\": true, \"live\": 0}")) << seen;
    EXPECT_TRUE(has(seen, "\"0\": {\"failed\": false, \"live\": ")) << seen;
    EXPECT_FALSE(has(seen, "\"0\": {\"failed\": false, \"live\": 0}")) << seen;

    // The phone: no page wider than the screen, every picker on it.
    for (const char* page : {"status", "system", "input", "streams", "overlays", "advanced", "urls"}) {
        const std::string key = std::string("\"") + page +
                                "\": {\"scroll_width\": 390, \"width\": 390, \"off\": [], \"pickers_off\": 0";
        EXPECT_TRUE(has(seen, key)) << page << "\n" << seen;
        EXPECT_FALSE(read_file(artifacts + "/webui_phone_" + page + ".png").empty()) << page;
    }
    // The stream and overlay pickers are there to be reached.
    EXPECT_TRUE(has(seen, "\"pickers_off\": 0, \"pickers\": 2}")) << seen;
    EXPECT_TRUE(has(seen, "\"pickers_off\": 0, \"pickers\": 3}")) << seen;

    // The reboot: its progress, then the page reloaded by itself on the unit that
    // came back.
    EXPECT_TRUE(has(seen, "\"reboot_progress\": \"Restarting: waiting for the unit")) << seen;
    EXPECT_TRUE(has(seen, "\"reboot_bar_shown\": true")) << seen;
    EXPECT_TRUE(has(seen, "\"reloaded_page\": \"status\"")) << seen;
    for (const char* shot : {"webui_refused_inline", "webui_urls_failed_stream", "webui_reboot_progress",
                             "webui_after_reboot"})
        EXPECT_FALSE(read_file(artifacts + "/" + shot + ".png").empty()) << shot;
}

} // namespace
