// The sandbox seen by a test that CTest runs inside it (SANDBOX): the marker and the
// journal are there, and the support helpers reach the unit's and the LAN's ports.
#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/unit_process.h"

using namespace unit_support;

TEST(sandbox_inside, test_runs_in_a_marked_sandbox)
{
    EXPECT_EQ(access("/run/encoderd-sandbox", F_OK), 0);
    const char* flag = getenv("ENCODERD_SANDBOX");
    ASSERT_NE(flag, nullptr);
    EXPECT_STREQ(flag, "1");
    const char* journal = getenv("SANDBOX_JOURNAL");
    ASSERT_NE(journal, nullptr);
    // The build tree is visible at its own path.
    EXPECT_EQ(access((binary_dir() + "/CMakeCache.txt").c_str(), R_OK), 0);

    // A stand-in called without a shell, as the unit's argv form runs it.
    command_result r = run_command({"himm", "0x120f0000", "1"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_file(journal), "himm 0x120f0000 1\n");
}

// localhost and the sandbox's host name resolve to loopback from the sandbox's own
// /etc/hosts, whatever the machine's /etc holds (a debootstrap root has no hosts file).
TEST(sandbox_inside, its_own_names_resolve_to_loopback)
{
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    for (const char* name : {"localhost", static_cast<const char*>(host)}) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        ASSERT_EQ(getaddrinfo(name, nullptr, &hints, &found), 0) << name;
        const in_addr a = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        EXPECT_EQ(ntohl(a.s_addr) >> 24, 127u) << name << " is " << inet_ntoa(a);
        freeaddrinfo(found);
    }
}

TEST(sandbox_inside, lan_peer_and_port_wait)
{
    const std::string lan = getenv("SANDBOX_LAN_ADDRESS") ? getenv("SANDBOX_LAN_ADDRESS") : "";
    ASSERT_FALSE(lan.empty());
    EXPECT_FALSE(wait_for_port(6000, 50, lan));
    background_process peer;
    ASSERT_TRUE(peer.start(lan_argv({"socat", "TCP-LISTEN:6000,bind=" + lan + ",reuseaddr,fork", "EXEC:echo peer"})));
    ASSERT_TRUE(wait_for_port(6000, 10000, lan)) << peer.output();
    command_result r = run_command({"socat", "-T", "2", "-", "TCP:" + lan + ":6000"});
    EXPECT_EQ(r.output, "peer\n");
    EXPECT_EQ(run_in_lan({"ip", "-o", "link", "show", "eth0"}).status, 1);
    EXPECT_EQ(peer.stop(), 128 + 15);
}

// The unit stores the rate its input reports rounded to its encoders' rates (below
// 36: 30); a stored rate that differs from that rebuilds the group as the unit starts.
TEST(sandbox_inside, small_groups_are_stored_as_their_inputs_report_for_every_named_and_off_set)
{
    const auto rounded = [](unsigned r) { return r >= 66 ? 75u : r >= 53 ? 60u : r >= 36 ? 50u : 30u; };
    for (int named = 0; named < 16; ++named)
        for (int off = -1; off < 16; ++off) { // -1: the test gives no input list
            std::string text;
            for (int g = 0; g < 4; ++g)
                if (named & (1 << g))
                    text += "g" + std::to_string(g) + "_vi_cap_width:1280\n";
            std::string inputs;
            for (int g = 0; off >= 0 && g < 4; ++g)
                inputs += std::string(g ? "," : "") + ((off & (1 << g)) ? "off" : "1920x1080@30");
            bool slow[4];
            const std::string settings = with_small_unnamed_groups(text, inputs, &slow);
            const std::string list = sim_inputs_of_settings(settings, &slow);
            SCOPED_TRACE("named " + std::to_string(named) + ", off " + std::to_string(off) + ": " + list);
            size_t at = 0;
            for (int g = 0; g < 4; ++g) {
                unsigned w = 0, h = 0, r = 0;
                ASSERT_EQ(sscanf(list.c_str() + at, "%ux%u@%u", &w, &h, &r), 3) << g;
                at = list.find(',', at) + 1;
                unsigned stored = 30;
                const std::string key = "g" + std::to_string(g) + "_vi_cap_framerate:";
                if (const size_t k = settings.find(key); k != std::string::npos)
                    stored = unsigned(std::stoul(settings.substr(k + key.size())));
                EXPECT_EQ(rounded(r), stored) << "group " << g;
                const bool made_small = !(named & (1 << g)) && (off < 0 || (off & (1 << g)));
                EXPECT_EQ(slow[g], g > 0 && made_small) << "group " << g;
                EXPECT_EQ(r, slow[g] ? 5u : 30u) << "group " << g;
            }
        }
}

TEST(sandbox_inside, unit_process_writes_settings_and_captures_output)
{
    unit_process unit("; settings of this test\n");
    ASSERT_TRUE(unit.start({}));
    // The groups the text names nothing of are given small pictures, slow ones
    // but for the first group: their inputs deliver 5 a second, while the settings
    // keep the 30 that the unit stores for any rate below 36; their streams are
    // encoded at 5 a second.
    EXPECT_EQ(read_file(unit_process::default_settings_path),
              "; settings of this test\ng0_vi_cap_width:640\ng0_vi_cap_height:360\n"
              "g1_vi_cap_width:160\ng1_vi_cap_height:90\ng1_s0_venc_prefer_framerate:5\ng1_s1_venc_prefer_framerate:5\n"
              "g1_s2_venc_prefer_framerate:5\ng1_s3_venc_prefer_framerate:5\n"
              "g2_vi_cap_width:160\ng2_vi_cap_height:90\ng2_s0_venc_prefer_framerate:5\ng2_s1_venc_prefer_framerate:5\n"
              "g2_s2_venc_prefer_framerate:5\ng2_s3_venc_prefer_framerate:5\n"
              "g3_vi_cap_width:160\ng3_vi_cap_height:90\ng3_s0_venc_prefer_framerate:5\ng3_s1_venc_prefer_framerate:5\n"
              "g3_s2_venc_prefer_framerate:5\ng3_s3_venc_prefer_framerate:5\n");
    // What the inputs report is what the settings say: the unit comes up without
    // rebuilding a group.
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    std::string environment = read_file("/proc/" + std::to_string(unit.pid()) + "/environ");
    std::replace(environment.begin(), environment.end(), '\0', '\n');
    EXPECT_NE(environment.find("\nENCODERD_SIM_INPUTS=640x360@30,160x90@5,160x90@5,160x90@5\n"), std::string::npos)
        << environment;
    // The last group's input line, and a line after it (where the unit would name
    // the rebuild that a difference asks for).
    const std::string last_input = "3.v:160x90p@30 a:48000\n";
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string out = unit.output();
            const size_t at = out.find(last_input);
            return at != std::string::npos && out.find('\n', at + last_input.size()) != std::string::npos;
        },
        60000))
        << unit.output();
    EXPECT_EQ(unit.output().find("Request Reset Group"), std::string::npos) << unit.output();
    // Each encoder says the rate it takes as it starts: of the eight streams in use
    // (two per group), the first group's two at the input's 30, the slow groups' six
    // at 5.
    size_t at_5 = 0, at_30 = 0;
    wait_until(
        [&] {
            const std::string out = unit.output();
            at_5 = at_30 = 0;
            for (size_t at = 0; at_5 + at_30 < 8 && (at = out.find("vi:30 -> venc:", at)) != std::string::npos; ++at)
                (out.compare(at, 16, "vi:30 -> venc:5,") == 0 ? at_5 : at_30) += 1;
            return at_5 + at_30 == 8;
        },
        60000);
    EXPECT_EQ(at_5, 6u) << unit.output();
    EXPECT_EQ(at_30, 2u) << unit.output();
    unit.stop(2000);
    EXPECT_FALSE(unit.running());
}
