// The whole unit in the sandbox: encoderd answers HTTP on port 80 and on http_port,
// serves the web UI from web/ beside the executable, asks for credentials where the
// access rules say so, and never prints the password it was given.
#include <gtest/gtest.h>

#include "tests/support/unit_process.h"

namespace {

using unit_support::run_command;

int status_of(int port, const std::string& path, std::vector<std::string> extra = {})
{
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-m", "5", "-w", "%{http_code}", "--path-as-is"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    return atoi(run_command(argv).output.c_str());
}

TEST(web_unit, answers_on_both_ports_with_its_access_rules)
{
    unit_support::unit_process unit("html_password:s3cr3t\nhttp_port:8086\n");
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    ASSERT_TRUE(unit.wait_for_port(8086)) << unit.output();

    struct {
        const char* path;
        std::vector<std::string> extra;
        int expected;
    } cases[] = {
        {"/index.html", {}, 200},
        {"/../../index.html", {}, 200},
        {"/missing.html", {}, 404},
        {"/get_sys", {}, 401},
        {"/get_sys", {"-u", "admin:tulip"}, 401},
        {"/get_sys", {"-u", "admin:s3cr3t"}, 200},
        {"/get_sys", {"--digest", "-u", "admin:s3cr3t"}, 200},
        {"/get_sys?user=admin&pass=s3cr3t", {}, 200},
        {"/", {}, 401},
        {"/", {"-A", "Mozilla/5.0 Edge/18"}, 200},
        {"/0.jpg", {}, 200},
        {"/0_1.ts", {}, 404},
    };
    for (int port : {80, 8086}) {
        for (const auto& c : cases)
            EXPECT_EQ(status_of(port, c.path, c.extra), c.expected) << port << " " << c.path;
    }
    std::string index = run_command({"curl", "-s", "http://127.0.0.1/index.html"}).output;
    EXPECT_EQ(index, unit_support::read_file(unit_support::source_dir() + "/webui/index.html"));
    unit.stop();
    EXPECT_EQ(unit.output().find("s3cr3t"), std::string::npos) << unit.output();
    EXPECT_NE(unit.output().find("http:80\n"), std::string::npos);
}

} // namespace
