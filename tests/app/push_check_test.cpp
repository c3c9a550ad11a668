// The timer's push connectivity check on a stepped clock: the passes at which the
// resolver is reloaded and the connectivity probe restarted, and a due pass that
// starts a real probe.
#include "app/push_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "network/connectivity_probe.h"

namespace {

// Switches RTMP publishing on for the given streams while it lives.
class publishing {
public:
    explicit publishing(const std::set<int>& streams) { set(streams, 1); }
    ~publishing() { set(all(), 0); }

private:
    static std::set<int> all()
    {
        std::set<int> s;
        for (int id = 0; id < 16; ++id)
            s.insert(id);
        return s;
    }
    static void set(const std::set<int>& streams, uint32_t on)
    {
        for (int id : streams)
            g_group_config[id / 4].stream[id % 4].rtmp_publish_enable = on;
    }
};

std::vector<unsigned> every_120_s_from_28(unsigned last)
{
    std::vector<unsigned> passes;
    for (unsigned n = 28; n <= last; n += 120)
        passes.push_back(n);
    return passes;
}

TEST(push_check, probe_restarts_and_resolver_reloads_over_an_hour)
{
    struct {
        const char* name;
        std::set<int> publishing, failing;
        bool probes;
        int reloads_per_check;
    } cases[] = {
        {"no push configured", {}, {0, 1, 5, 15}, false, 0},
        {"one push that works", {5}, {}, true, 0},
        {"a working and a failing push of one group", {8, 9}, {9}, true, 1},
        // Group 0 reloads once for its first failing push; group 2 once for its own.
        {"failing pushes in two groups", {0, 1, 9, 12}, {0, 1, 9}, true, 2},
        // A push not configured counts for nothing, whatever its last result.
        {"failing but not publishing", {3}, {4, 7}, true, 0},
    };
    for (const auto& c : cases) {
        publishing on(c.publishing);
        std::vector<unsigned> probes;
        int reloads = 0;
        for (unsigned n = 1; n <= 3600; ++n) {
            const push_check check = push_check_at(n, [&](int stream) { return c.failing.count(stream) ? -1 : 0; });
            if (check.probe)
                probes.push_back(n);
            if (check.resolver_reloads) {
                EXPECT_TRUE(check.probe) << c.name << " pass " << n;
            }
            reloads += check.resolver_reloads;
        }
        const std::vector<unsigned> expected = c.probes ? every_120_s_from_28(3600) : std::vector<unsigned>();
        EXPECT_EQ(probes, expected) << c.name;
        EXPECT_EQ(reloads, c.reloads_per_check * int(every_120_s_from_28(3600).size())) << c.name;
    }
}

TEST(push_check, a_due_pass_with_a_configured_push_starts_a_probe)
{
    // No host to ping and no gateway: the probe answers "nothing reachable" at once.
    ping_status::set_targets(probe_targets{{}, {}, [] { return std::string(); }});
    ASSERT_EQ(ping_status::status(), -1);
    publishing on({6});
    for (unsigned n = 1; n < 28; ++n)
        run_push_check(n);
    EXPECT_EQ(ping_status::status(), -1);
    run_push_check(28);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ping_status::status() == -1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ping_status::status(), 4);
}

} // namespace
