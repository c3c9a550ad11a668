// The output manager drives the agents through the C API: one agent per group
// with gb28181_enable, handles counting up from 1, and every turn stops and
// deletes them.
#include "core/settings.h"
#include "gbagent/survsip.h"
#include "outputs/muxer_manager.h"
#include "tests/outputs/output_test_support.h"

#include <gtest/gtest.h>

namespace {

class agent_manager_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        quiet_output_settings();
        for (int g : {0, 2}) {
            group_config& group = g_group_config[g];
            group.gb28181_enable = 1;
            group.gb28181_server_addr = "192.168.1.1";
            group.gb28181_server_port = 5060;
            group.gb28181_server_id = "34020000002000000001";
            group.gb28181_user_id = "3402000000132000000" + std::to_string(g);
            group.gb28181_user_pwd = "12345678";
            group.gb28181_alive_time = 60;
            group.gb28181_heartbeat_time = 60;
        }
    }
    void TearDown() override
    {
        manager.stop_all();
        quiet_output_settings();
    }
    muxer_manager& manager = muxer_manager::instance();
};

TEST_F(agent_manager_test, one_agent_per_enabled_group_and_every_turn_renews_them)
{
    manager.start_all();
    // Groups 0 and 2, in group order: handles 1 and 2, started. No platform
    // answers in this sandbox, so neither reads registered (0); a group without
    // an agent reads -1.
    EXPECT_EQ(manager.gb28181_publish_status(0), 0);
    EXPECT_EQ(manager.gb28181_publish_status(1), -1);
    EXPECT_EQ(manager.gb28181_publish_status(2), 0);
    EXPECT_EQ(manager.gb28181_publish_status(3), -1);
    EXPECT_EQ(GB28181_getstate(1), 0);
    EXPECT_EQ(GB28181_getstate(2), 0);
    EXPECT_EQ(GB28181_getstate(3), -1);

    manager.stop_all();
    EXPECT_EQ(manager.gb28181_publish_status(0), -1);
    EXPECT_EQ(GB28181_getstate(1), -1);
    EXPECT_EQ(GB28181_getstate(2), -1);

    manager.start_all();
    EXPECT_EQ(GB28181_getstate(1), -1);
    EXPECT_EQ(GB28181_getstate(3), 0);
    EXPECT_EQ(GB28181_getstate(4), 0);

    // A group rebuild renews only its own agent.
    manager.stop_group(2);
    manager.start_group(2);
    EXPECT_EQ(GB28181_getstate(3), 0);
    EXPECT_EQ(GB28181_getstate(4), -1);
    EXPECT_EQ(GB28181_getstate(5), 0);
}

TEST_F(agent_manager_test, an_agent_that_cannot_start_is_still_deleted)
{
    g_group_config[0].gb28181_server_addr = "";
    g_group_config[2].gb28181_enable = 0;
    EXPECT_EQ(manager.start_gb28181(0), -1);
    EXPECT_EQ(GB28181_getstate(1), 0);  // the agent exists, not started
    manager.stop_group(0);
    EXPECT_EQ(GB28181_getstate(1), -1);
}

} // namespace
