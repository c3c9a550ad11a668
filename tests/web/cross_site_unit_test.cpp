// The whole unit in the sandbox against headless Chromium (tests/web/cross_site_driver.py):
// while the user is logged in to the unit, pages of another origin (another port of
// 127.0.0.1 and a localhost origin) cannot change a setting by an image, a form, fetch
// or a top-level navigation, and the unit's own page still can.
#include <gtest/gtest.h>

#include "tests/support/unit_process.h"

using namespace unit_support;

namespace {

std::string host_name()
{
    const std::string sys =
        run_command({"curl", "-s", "-m", "10", "-u", "admin:s3cr3t", "http://127.0.0.1/get_sys"}).output;
    const size_t start = sys.find("<hostname>"), end = sys.find("</hostname>");
    return start == std::string::npos || end == std::string::npos ? "?" : sys.substr(start + 10, end - start - 10);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(cross_site_unit, pages_of_other_origins_cannot_change_a_setting)
{
    unit_process unit("html_password:s3cr3t\nhostname:before\n");
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    ASSERT_EQ(host_name(), "before");

    background_process browser;
    ASSERT_TRUE(browser.start({"/usr/bin/python3", source_dir() + "/tests/web/cross_site_driver.py", "--password",
                               "s3cr3t", "--profile", scratch_path("chromium")}));
    const int status = browser.wait_exit(300000);
    const std::string seen = browser.output();
    ASSERT_EQ(status, 0) << seen << unit.output();

    // Eight attempts, none stored; the two that navigated the tab show the refusal.
    for (const char* kind : {"img", "form", "fetch", "navigate"})
        for (const char* where : {"port", "localhost"})
            EXPECT_TRUE(has(seen, std::string("\"name\": \"") + kind + "-" + where + "\"")) << kind << where << seen;
    size_t refusals_shown = 0;
    for (size_t at = seen.find("request from another site refused"); at != std::string::npos;
         at = seen.find("request from another site refused", at + 1))
        ++refusals_shown;
    EXPECT_EQ(refusals_shown, 4u) << seen;
    // The login answered the unit's challenge; from then on only the browser's cache
    // could: the unit's own page changed the name with it, last by POST.
    EXPECT_FALSE(has(seen, "\"logins\": 0")) << seen;
    EXPECT_TRUE(has(seen, "\"own_page\": \"200 OK\"")) << seen;
    EXPECT_TRUE(has(seen, "\"own_page_post\": \"succeed")) << seen;
    EXPECT_EQ(host_name(), "own-post");
    // Nothing of theirs was stored: the name read right after them is the first one.
    EXPECT_TRUE(has(seen, "\"after_attempts\": \"before\"")) << seen;
    EXPECT_TRUE(has(unit.output(), "refused /set_sys from another site")) << unit.output();
}

} // namespace
