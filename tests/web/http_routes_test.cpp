// The route table of the live streams: first registration wins, API paths stay the
// API's, the ".ts" segment route resolves names, and closing a connection leaves it
// in no client set.
#include <gtest/gtest.h>

#include <memory>

#include "core/settings.h"
#include "core/tcp_service.h"
#include "web/http_live_streams.h"
#include "web/http_session.h"

namespace {

// Checks how requests reach the live streams, without a running server. Each test gets an HTTP
// service and a stream object attached to it, with one API path registered before the streams'
// paths. Requests are passed straight to the service, and the tests look at who owns a path,
// whether the request was handled and what the handler printed. They also push segments and data
// into the streams directly, to check segment lookup and the removal of a session.
bool no_op(const http_route_request&, http_reply&)
{
    return true;
}

struct routes_fixture : testing::Test {
    // A service that is never started: replies to unknown sessions are dropped.
    std::unique_ptr<accept_service> sender{new_accept_service()};
    http_service service;
    // Declared last because it is built from pointers to the two members above, which must exist
    // before it and outlive it.
    http_stream streams{&service, sender.get()};

    void SetUp() override
    {
        g_system_config.hls_buffer_number = 3;
        g_system_config.hls_splitter_time = 3;
        // Streams with their TS and fMP4 outputs on: their routes take viewers.
        for (auto& group : g_group_config) {
            for (stream_config& st : group.stream) {
                st.venc_enable = 1;
                st.http_ts_enable = 1;
                st.http_fmp4_enable = 1;
            }
        }
        // Registered ahead of the streams, so that stream 2's clashing FLV path below comes second
        // and the API keeps it.
        service.add_route("/get_status", no_op);
        std::array<stream_uris, http_stream_count> uris;
        for (int id = 0; id < http_stream_count; ++id) {
            std::string n = std::to_string(id);
            uris[id] = {"/" + n + ".ts", "/" + n + ".jpg", "/" + n + ".mjpg", "/" + n + ".m3u8",
                        "/" + n + ".flv", "/" + n + ".pte", "/" + n + ".mp4"};
        }
        // Streams 1 and 3 share a path; the tests expect stream 1 to answer, whatever the order of
        // these assignments.
        uris[3].ts = "/same.ts";
        uris[1].ts = "/same.ts";
        uris[2].flv = "/get_status";
        streams.register_routes(uris);
    }

    std::string route(const std::string& path, bool& handled, uint64_t session = 1000)
    {
        http_reply reply;
        // The printed line tells which stream took the request. GoogleTest allows one stdout
        // capture at a time, so don't call this while another is open.
        testing::internal::CaptureStdout();
        handled = service.route(http_route_request{path, {}, "", "", session, 80, 0}, reply);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(routes_fixture, first_registration_wins)
{
    bool handled = false;
    EXPECT_EQ(route("/same.ts", handled), "request_ts:1\n");
    EXPECT_TRUE(handled);
    EXPECT_EQ(route("/get_status", handled), "");
    EXPECT_EQ(service.owner_of("/get_status"), route_owner::api);
    EXPECT_EQ(service.owner_of("/same.ts"), route_owner::stream);
    EXPECT_EQ(service.owner_of("/0.m3u8"), route_owner::stream);
    EXPECT_EQ(service.owner_of("/0.flv"), route_owner::stream);
    // Segment names are not in the table, although a request for one can still be handled.
    EXPECT_EQ(service.owner_of("/0_1.ts"), route_owner::none);
}

TEST_F(routes_fixture, segment_names)
{
    for (int64_t n = 0; n <= 6; ++n) {
        orla::shared_buffer s;
        uint8_t b[188] = {0x47};
        ASSERT_TRUE(s.buf->assign(b, sizeof(b)));
        s.aux[0] = 3000;
        s.pts = n;
        streams.push_hls_segment(2, s);
    }
    // Only the last path component counts: "/x/2_4.ts" is served, while the underscore in
    // "/a_b/2.ts" does not help. Segment 0 is expected to be gone after seven pushes. The
    // twenty-digit id exceeds 64 bits and must not wrap round to a valid stream.
    struct {
        const char* path;
        bool served;
    } cases[] = {
        {"/2_4.ts", true}, {"/x/2_4.ts", true}, {"/2_1.ts", true},  {"/2_0.ts", false},
        {"/16_4.ts", false}, {"/-1_4.ts", false}, {"/2_.ts", false}, {"/_4.ts", false},
        {"/2_99.ts", false}, {"/a_b/2.ts", false}, {"/99999999999999999999_4.ts", false},
    };
    for (const auto& c : cases) {
        bool handled = false;
        route(c.path, handled);
        EXPECT_EQ(handled, c.served) << c.path;
    }
}

TEST_F(routes_fixture, closed_session_leaves_every_set)
{
    bool handled = false;
    route("/1.ts", handled, 500);
    route("/5.mp4", handled, 500);
    route("/0.ts", handled, 500);
    EXPECT_EQ(streams.ts_clients(), 1u);
    // The session id alone is enough; the caller does not name the streams it joined.
    streams.remove_session(500);
    EXPECT_EQ(streams.ts_clients(), 0u);
    testing::internal::CaptureStdout();
    streams.push_ts(1, reinterpret_cast<const uint8_t*>("x"), 1); // nothing to send to
    testing::internal::GetCapturedStdout();

    std::string uri = "live";
    EXPECT_TRUE(add_leading_slash(uri));
    EXPECT_EQ(uri, "/live");
    uri = "/";
    EXPECT_FALSE(add_leading_slash(uri));
    uri = "";
    EXPECT_FALSE(add_leading_slash(uri));
}

} // namespace
