// The whole unit in the sandbox with its SRT listener and caller, srt-live-transmit as
// the peer of each with a passphrase that does not match: /get_status and the status
// page (headless Chromium, tests/push/status_rows_driver.py) say for each why the
// connection was refused.
#include <gtest/gtest.h>

#include "push_test_support.h"
#include "tests/support/unit_process.h"

namespace {

using unit_support::background_process;
using unit_support::lan_argv;

std::string status_xml()
{
    return unit_support::run_command(
               {"curl", "-s", "-m", "20", "--digest", "-u", "admin:tulip", "http://127.0.0.1/get_status"})
        .output;
}

// The text of the first <tag> element of xml; empty when there is none.
std::string element(const std::string& xml, const std::string& tag)
{
    const size_t start = xml.find("<" + tag + ">");
    if (start == std::string::npos)
        return std::string();
    const size_t from = start + tag.size() + 2;
    return xml.substr(from, xml.find("</" + tag + ">", from) - from);
}

TEST(srt_status_unit, get_status_says_why_each_srt_connection_was_refused)
{
    background_process listener_peer;
    ASSERT_TRUE(listener_peer.start(lan_argv({"srt-live-transmit", "-q",
                                              "srt://:9241?mode=listener&passphrase=peer-phrase-12",
                                              "udp://127.0.0.1:19003"})));
    unit_support::unit_process unit("g0_vi_cap_width:320\ng0_vi_cap_height:180\n"
                                    "g0_s0_srt_enable:1\ng0_s0_srt_port:9140\n"
                                    "g0_s0_srt_key_enable:1\ng0_s0_srt_key:unit-phrase-10\n"
                                    "g0_s0_srt_publish_enable:1\n"
                                    "g0_s0_srt_publish_uri:srt://192.168.1.1:9241?passphrase=wrong-phrase-11\n");
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    background_process caller_peer;
    ASSERT_TRUE(caller_peer.start(lan_argv({"srt-live-transmit", "-q", "-a:yes",
                                            "srt://192.168.1.168:9140?passphrase=peer-phrase-12",
                                            "udp://127.0.0.1:19004"})));
    // The unit's LAN address is its default one, 192.168.1.168.
    std::string xml;
    const bool told = unit_support::wait_until(
        [&] {
            xml = status_xml();
            return element(xml, "srt_publish_state") == "wrong passphrase" &&
                   element(xml, "srt_state").find(": wrong passphrase") != std::string::npos;
        },
        60000, 500);
    // The status page shows both texts in the stream's table.
    background_process page;
    ASSERT_TRUE(page.start({"/usr/bin/python3", unit_support::source_dir() + "/tests/push/status_rows_driver.py",
                            "--password", "tulip", "--profile", unit_support::scratch_path("chromium"), "--row",
                            "SRT caller status=wrong passphrase", "--row",
                            "SRT listener status=: wrong passphrase"}));
    const int page_status = page.wait_exit(180000);
    caller_peer.stop();
    unit.stop();
    listener_peer.stop();
    EXPECT_EQ(page_status, 0) << page.output();
    EXPECT_NE(page.output().find("\"SRT caller status\": \"wrong passphrase\""), std::string::npos) << page.output();
    EXPECT_TRUE(told) << xml << unit.output().substr(unit.output().size() > 3000 ? unit.output().size() - 3000 : 0);
    EXPECT_EQ(element(xml, "srt_publish_status"), "-1") << xml;
    EXPECT_EQ(element(xml, "srt_state").rfind("listening, 0 callers; refused 192.168.1.1:", 0), 0u) << xml;
}

} // namespace
