// Which paths need credentials, for every combination of the password switches.
#include <gtest/gtest.h>

#include "web/http_access.h"

namespace {

TEST(http_access, policy_table)
{
    using o = route_owner;
    struct {
        const char* path;
        route_owner owner;
        bool edge;
        bool httpts, onvif;
        bool needs;
    } cases[] = {
        {"/index.html", o::none, false, false, false, false},
        {"/index.html", o::none, false, true, false, false},
        {"/get_sys", o::api, false, false, false, true},
        {"/unknown", o::none, false, false, false, true},
        {"/", o::api, false, false, false, true},
        {"/", o::api, true, false, false, false},
        {"/0.ts", o::stream_guarded, false, false, false, false},
        {"/0.ts", o::stream_guarded, false, true, false, true},
        {"/0.m3u8", o::stream_guarded, false, true, false, true},
        {"/0.flv", o::stream, false, true, false, false},
        {"/0.pte", o::stream, false, false, false, false},
        {"/0_12.ts", o::none, false, true, false, false},
        {"/live/cam", o::stream, false, false, false, false},
        {"/live/cam", o::stream_guarded, false, true, false, true},
        {"/onvif/device_service", o::api, false, false, false, false},
        {"/onvif/device_service", o::api, false, false, true, true},
        {"/onvif/x", o::stream_guarded, false, true, false, true},
        // A stream URI equal to an API path does not make the API path public: the
        // route stays the API's.
        {"/get_status", o::api, false, false, false, true},
    };
    for (const auto& c : cases) {
        http_access_settings s;
        s.httpts_password_enable = c.httpts;
        s.onvif_password_enable = c.onvif;
        EXPECT_EQ(http_needs_auth(c.path, c.owner, c.edge, s), c.needs)
            << c.path << " httpts=" << c.httpts << " onvif=" << c.onvif;
    }
}

} // namespace
