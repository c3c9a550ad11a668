/*
 * Puts lambdas into the shared api_actions() table that append a short text to the actions list,
 * so a test sees what a request asked for and in which order. Saving and validation then also run
 * the real functions; the other hooks only record. The list is emptied before each request, so
 * pipeline_action and called speak of the latest one alone.
 */
#include "tests/webapi/webapi_fixture.h"

#include "core/settings.h"
#include "web/api_actions.h"
#include "web/api_setter_check.h"
#include "web/web_api_routes.h"

#include <algorithm>

void webapi_fixture::SetUp()
{
    settings_fixture::SetUp();
    settings_api_actions& a = api_actions();
    a.save_config = [this] {
        actions.push_back("save");
        save_config(paths);
    };
    a.validate_config = [this] {
        actions.push_back("validate");
        validate_config();
    };
    a.pipeline_restart = [this] { actions.push_back("restart"); };
    a.group_reset = [this](int g) { actions.push_back("reset " + std::to_string(g)); };
    a.live_encoder_change = [this](int g, int s, const stream_config&) {
        actions.push_back("live " + std::to_string(g) + " " + std::to_string(s));
        return 0;
    };
    a.live_qp_change = [this](int g, int s) {
        actions.push_back("qp " + std::to_string(g) + " " + std::to_string(s));
        return 0;
    };
    a.osd_invalidate = [this] { actions.push_back("osd"); };
    a.receiver_audio_routing = [this] {
        actions.push_back("receivers");
        return 0;
    };
    a.wifi_restart = [this] { actions.push_back("wifi"); };
    a.ntp_start = [this] { actions.push_back("ntp"); };
    a.write_time_zone = [this] { actions.push_back("tz"); };
    a.vga_auto_adjust = [this] { actions.push_back("vga"); };
}

void webapi_fixture::TearDown()
{
    // The lambdas hold this fixture's address and the table outlives it, so a hook left in place
    // would write into a destroyed object.
    api_actions() = unit_api_actions();
    settings_fixture::TearDown();
}

namespace {
int wlan_present(const char*, std::string& mac)
{
    mac = "AA:BB:CC:DD:EE:FF";
    return 1;
}
int modem_present() { return 1; }
} // namespace

device_probes with_devices() { return device_probes{wlan_present, modem_present}; }

api_reply webapi_fixture::send_checked(const std::string& path, const api_params& params)
{
    actions.clear();
    for (const api_route& route : api_routes()) {
        if (path != route.path) continue;
        api_reply reply;
        EXPECT_TRUE(api_run_setter(route.handler, api_request{path, params, "admin", "", 1, 80, 0x7f000001}, reply));
        return reply;
    }
    // An unknown path fails the test without stopping it; the caller goes on with an empty reply.
    ADD_FAILURE() << "no route " << path;
    return {};
}

api_reply webapi_fixture::call(handler h, const api_params& params)
{
    actions.clear();
    api_reply reply;
    EXPECT_TRUE(h(api_request{"/", params, "admin", "", 1, 80, 0x7f000001}, reply));
    return reply;
}

std::string webapi_fixture::pipeline_action() const
{
    // The first match in call order wins: "save", "reset 2", "restart" gives "reset 2". A "qp"
    // entry does not count, so a request that records only that gives "none".
    for (const std::string& a : actions)
        if (a.rfind("live", 0) == 0 || a.rfind("reset", 0) == 0 || a == "restart") return a;
    return "none";
}

bool webapi_fixture::called(const std::string& action) const
{
    // Compares the whole text: "reset" does not match "reset 2".
    return std::find(actions.begin(), actions.end(), action) != actions.end();
}
