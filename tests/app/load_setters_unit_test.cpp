// The whole unit in the sandbox on a machine kept busy by stress-ng (at the CI length
// with the time the other tests leave: test_length::cpu_load_argv): three clients
// send setters at once (curl with HTTP Digest, each call its own challenge and
// answer), each a random change from a printed seed that rebuilds groups, changes
// encoders live or restarts the pipeline, while the simulated inputs change format
// under them. Every setter gets its reply within a generous bound, no right Digest
// answer is refused, and a capture size that an input's new format replaced is
// refused with the rule the reference names.
#include <gtest/gtest.h>

#include "tests/support/test_length.h"
#include "tests/support/unit_process.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using unit_support::background_process;
using unit_support::run_command;

const char* const settings = "g0_vi_cap_width:320\ng0_vi_cap_height:180\ng0_vi_cap_framerate:25\n"
                             "g0_s0_venc_bitrate:300\ng0_s1_venc_codec:1002\n"
                             "g1_vi_cap_width:320\ng1_vi_cap_height:180\ng1_vi_cap_framerate:25\n"
                             "g1_s0_venc_bitrate:300\ng1_s1_venc_codec:1002\n"
                             "g2_vi_cap_width:160\ng2_vi_cap_height:90\n"
                             "g3_vi_cap_width:160\ng3_vi_cap_height:90\n";
const char* const inputs_file = "/tmp/encoderd_load_inputs";
const char* const input_formats[] = {"320x180@25,320x180@25,off,off", "352x288@25,off,off,off",
                                     "320x180@30,320x180@50,off,off", "off,320x180@25,off,off",
                                     "320x180@25i,352x288@25,off,off"};
const char* const sizes[] = {"256x144", "288x160", "320x176"};
// Every setter is answered well within this, however busy the machine.
const int reply_bound_s = 120;

std::string width_of(const std::string& size) { return size.substr(0, size.find('x')); }
std::string height_of(const std::string& size) { return size.substr(size.find('x') + 1); }

// One random setter of the kinds that change the unit under its clients.
std::string random_setter(std::mt19937& random)
{
    const int g = int(random() % 2);
    const std::string in = "input=" + std::to_string(g);
    const std::string size = sizes[random() % 3];
    switch (random() % 7) {
    case 0: return "/set_output?" + in + "&output=0&venc_bitrate=" + std::to_string(64 + random() % 800);
    case 1: return "/set_output?" + in + "&output=0&venc_framerate=" + std::to_string(5 + random() % 21);
    case 2:
        return "/set_output?" + in + "&output=0&venc_width_height_same_as_input=0&venc_width=" + width_of(size) +
               "&venc_height=" + height_of(size);
    case 3: return "/set_input?" + in + "&vi_cap_width=" + width_of(size) + "&vi_cap_height=" + height_of(size);
    case 4: return "/set_output?" + in + "&output=1&venc_codec=" + std::string(random() % 3 ? "1002" : "96");
    case 5:
        return "/set_output?" + in + "&output=0&aenc_codec=" + std::to_string(random() % 2 ? 0 : 4) +
               "&aenc_bitrate=128000";
    default: return "/set_output?input=0&output=2&venc_codec=" + std::string(random() % 2 ? "96" : "1002");
    }
}

struct setter_result {
    std::string path;
    int curl_status = -1;
    std::string code;
    std::string body;
};

setter_result call(const std::string& path)
{
    setter_result r;
    r.path = path;
    const auto result = run_command({"curl", "-s", "-m", std::to_string(reply_bound_s), "--digest", "-u",
                                     "admin:tulip", "-w", "\n%{http_code}", "http://127.0.0.1" + path});
    r.curl_status = result.status;
    const size_t last = result.output.rfind('\n');
    r.code = last == std::string::npos ? result.output : result.output.substr(last + 1);
    r.body = last == std::string::npos ? std::string() : result.output.substr(0, last);
    return r;
}

TEST(load_setters_unit, every_setter_is_answered_and_no_right_digest_answer_is_refused_under_load)
{
    const unsigned seed = std::random_device()();
    std::printf("seed %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    ASSERT_TRUE(unit_support::write_file(inputs_file, std::string(input_formats[0]) + "\n"));
    setenv("ENCODERD_SIM_INPUTS", (std::string("@") + inputs_file).c_str(), 1);
    unit_support::unit_process unit(settings);
    ASSERT_TRUE(unit.start());
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();

    background_process load;
    ASSERT_TRUE(load.start(test_length::cpu_load_argv(2, 900)));

    std::atomic<bool> running{true};
    std::thread formats([&] {
        std::mt19937 random(seed);
        while (running) {
            unit_support::write_file(inputs_file, std::string(input_formats[random() % 5]) + "\n");
            unit_support::wait_until([&] { return !running.load(); }, 2000 + int(random() % 2000), 50);
        }
    });
    std::mutex results_mutex;
    std::vector<setter_result> results;
    std::vector<std::thread> drivers;
    for (unsigned d = 0; d < 3; ++d) {
        drivers.emplace_back([&, d] {
            std::mt19937 random(seed + 1 + d);
            for (int i = 0; i < 25; ++i) {
                setter_result r = call(random_setter(random));
                std::lock_guard<std::mutex> lock(results_mutex);
                results.push_back(std::move(r));
            }
        });
    }
    for (auto& driver : drivers) driver.join();
    running = false;
    formats.join();
    load.stop();
    EXPECT_TRUE(unit.running()) << unit.output();
    unit.stop();

    ASSERT_EQ(results.size(), 75u);
    for (const setter_result& r : results) {
        SCOPED_TRACE(r.path);
        // curl ends with 28 when the bound passed; with 401 when the answer to the
        // challenge was refused (or its reply never came).
        EXPECT_EQ(r.curl_status, 0);
        EXPECT_EQ(r.code, "200") << r.body;
        const std::string first = r.body.substr(0, r.body.find('\n'));
        EXPECT_TRUE(first == "succeed" || first == "failed") << r.body;
        if (first != "failed") continue;
        // The only refusal of these values: a capture size that the input's new
        // format replaced while the request was handled.
        EXPECT_EQ(r.path.rfind("/set_input", 0), 0u) << r.body;
        EXPECT_NE(r.body.find("the input's format replaces it whenever the input reports a new one"),
                  std::string::npos)
            << r.body;
    }
}

} // namespace
