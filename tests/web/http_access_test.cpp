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
        {"/0.ts", o::stream, false, false, false, false},
        {"/0.ts", o::stream, false, true, false, true},
        {"/0.m3u8", o::stream, false, true, false, true},
        {"/0.flv", o::stream, false, false, false, false},
        {"/0.flv", o::stream, false, true, false, true},
        {"/0.pte", o::stream, false, false, false, false},
        {"/0.pte", o::stream, false, true, false, true},
        {"/0_12.ts", o::stream, false, false, false, false},
        {"/0_12.ts", o::stream, false, true, false, true},
        {"/live/cam", o::stream, false, false, false, false},
        {"/live/cam", o::stream, false, true, false, true},
        {"/onvif/device_service", o::api, false, false, false, false},
        {"/onvif/device_service", o::api, false, false, true, true},
        {"/onvif/x", o::stream, false, true, false, true},
        {"/onvif/x", o::stream, false, false, false, false},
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

// Access follows the stream URIs in force now: after a URI changes, its old path is
// no longer a public stream and the new one is, whatever the routes recorded at start.
// HLS segments and the fMP4 HLS files are live streams too.
TEST(http_current_owner, follows_the_current_stream_uris)
{
    using o = route_owner;
    std::array<stream_uris, http_stream_count> uris;
    uris[0] = {"/live/new", "/0.jpg", "/0.mjpg", "/0.m3u8", "/0.flv", "/0.pri", "/0.mp4"};
    const struct {
        const char* path;
        route_owner table;
        route_owner expected;
        bool needs_auth_httpts_off;
    } cases[] = {
        {"/live/old", o::stream, o::none, true},
        {"/live/new", o::none, o::stream, false},
        {"/0.flv", o::stream, o::stream, false},
        {"/0.m3u8", o::none, o::stream, false},
        {"/3_1207.ts", o::none, o::stream, false},
        {"/x/15_2.ts", o::none, o::stream, false},
        {"/16_2.ts", o::none, o::none, false}, // no segment: a web UI file name
        {"/hls/0_3.m4s", o::none, o::stream, false},
        {"/hls/init.mp4", o::none, o::stream, false},
        {"/get_sys", o::api, o::api, true},
    };
    for (const auto& c : cases) {
        route_owner owner = http_current_owner(c.path, c.table, uris);
        EXPECT_EQ(owner, c.expected) << c.path;
        EXPECT_EQ(http_needs_auth(c.path, owner, false, {}), c.needs_auth_httpts_off) << c.path;
    }
    // An enabled fMP4 HLS playlist is a live stream; any other playlist path is not.
    EXPECT_EQ(http_current_owner("/live.m3u8", o::none, uris, true), o::stream);
    EXPECT_EQ(http_current_owner("/live.m3u8", o::none, uris, false), o::none);
}
