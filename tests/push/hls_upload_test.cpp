// The HLS upload against a local HTTPS PUT server on the sandbox's LAN side whose
// certificate comes from a test authority: refused until the authority is in the
// (sandbox's) system trust store, then playlist and segments arrive and play.
#include <gtest/gtest.h>

#include "core/settings.h"
#include "outputs/hls_publisher.h"
#include "outputs/muxer_manager.h"
#include "outputs/ts_chunker.h"
#include "push_test_support.h"
#include "tests/support/unit_process.h"

namespace {

using unit_support::background_process;

constexpr int https_port = 8443;
constexpr const char* server_name = "upload.test";
constexpr const char* stream_key = "7305-SECRET-KEY";

// Saves the body of each PUT under the base name of its "file" parameter and logs
// every request and the server name that each handshake asked for.
const char* put_server = R"(import http.server, os, ssl, sys, urllib.parse
folder, cert, key, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
log = open(os.path.join(folder, 'requests.log'), 'a', buffering=1)
class handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_PUT(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        name = os.path.basename(query.get('file', [''])[0])
        if name:
            open(os.path.join(folder, name), 'wb').write(body)
        log.write('PUT %s %d host=%s type=%s\n' % (self.path, len(body), self.headers.get('Host'),
                                                 self.headers.get('Content-Type')))
        self.send_response(200)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
context.sni_callback = lambda sock, name, ctx: log.write('SNI %s\n' % name) and None
server = http.server.ThreadingHTTPServer(('0.0.0.0', port), handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)";

TEST(hls_upload_playlist, lists_the_kept_segments_up_to_the_count)
{
    EXPECT_EQ(hls_upload_playlist(2, 5, {4080, 4000, 3999}),
              "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:2\n#EXT-X-TARGETDURATION:5\n"
              "#EXTINF:4,\ntest0.ts\n#EXTINF:4,\ntest1.ts\n#EXTINF:3,\ntest2.ts\n");
    EXPECT_EQ(hls_upload_playlist(0, 2, {1200}), "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:2\n"
                                                 "#EXTINF:1,\ntest0.ts\n");
}

TEST(hls_publisher, urls_that_are_not_https_with_a_path_are_refused)
{
    hls_publisher p;
    for (const char* url : {"http://upload.test/x", "https://upload.test", "", "ftp://a/b"})
        EXPECT_EQ(p.connect(url), -1) << url;
    EXPECT_EQ(p.connect("https://no-such-host.invalid/x"), -2);
    orla::shared_buffer segment;
    EXPECT_EQ(p.send_segment(segment), 1);
}

class hls_upload_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        push_test_settings();
        dir = new_dir("hls_upload");
        ca = make_test_ca(dir, server_name);
        ASSERT_FALSE(ca.ca_pem.empty());
        ASSERT_TRUE(add_host_name(server_name, lan_address));
        ASSERT_TRUE(unit_support::write_file(dir + "/put_server.py", put_server));
        ASSERT_TRUE(server.start(unit_support::lan_argv({"/usr/bin/python3", dir + "/put_server.py", dir,
                                                         ca.server_pem, ca.server_key,
                                                         std::to_string(https_port)})));
        ASSERT_TRUE(unit_support::wait_for_port(https_port, 20000, lan_address)) << server.output();
    }
    void TearDown() override { muxer_manager::instance().stop_all(); }

    std::string url() const
    {
        return std::string("https://") + server_name + ":" + std::to_string(https_port) +
               "/http_upload_hls?cid=" + stream_key + "&copy=0&file=";
    }
    std::string requests() const { return unit_support::read_file(dir + "/requests.log"); }

    std::string dir;
    test_ca ca;
    background_process server;
};

TEST_F(hls_upload_test, an_untrusted_certificate_is_refused_and_a_trusted_one_carries_the_stream)
{
    {
        hls_publisher untrusted;
        EXPECT_EQ(untrusted.connect(url()), -4);
    }
    // The handshake named the server.
    EXPECT_NE(requests().find(std::string("SNI ") + server_name), std::string::npos) << requests();
    EXPECT_EQ(requests().find("PUT"), std::string::npos);

    ASSERT_TRUE(trust_in_sandbox(ca));
    stream_config& st = g_group_config[0].stream[0];
    st.http_hls_enable = 1;
    st.hls_publish_enable = 1;
    st.hls_publish_uri = url();
    g_system_config.hls_splitter_time = 1;
    ts_chunker_reset_all();
    muxer_manager& manager = muxer_manager::instance();
    testing::internal::CaptureStdout();
    manager.start_all();
    feed_stream0(1000000000, 200);
    const bool four_segments = wait_for([&] {
        std::string log = requests();
        return log.find("file=/test3.ts") != std::string::npos;
    }, 60000);
    const std::string status = manager.hls_publish_status(0);
    manager.stop_all();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(four_segments) << requests();
    EXPECT_EQ(status, "200 OK");
    EXPECT_EQ(manager.hls_publish_status(0), "");
    // The stream key never reaches the log.
    EXPECT_NE(out.find("send ts:PUT /http_upload_hls?***/test0.ts HTTP/1.1"), std::string::npos) << out;
    EXPECT_EQ(out.find(stream_key), std::string::npos);

    const std::string log = requests();
    EXPECT_NE(log.find(std::string("PUT /http_upload_hls?cid=") + stream_key +
                       "&copy=0&file=/test.m3u8"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("host=a.upload.youtube.com type=text/plain"), std::string::npos) << log;
    EXPECT_NE(log.find("type=application/octet-stream"), std::string::npos) << log;

    // The last playlist lists the three newest segments, which play.
    const std::string playlist = unit_support::read_file(dir + "/test.m3u8");
    EXPECT_NE(playlist.find("#EXT-X-TARGETDURATION:2\n"), std::string::npos) << playlist;
    EXPECT_NE(playlist.find("#EXTINF:1,\n"), std::string::npos) << playlist;
    for (int n = 0; n < 4; ++n) {
        const std::string segment = dir + "/test" + std::to_string(n) + ".ts";
        std::string streams = probe_streams(segment);
        EXPECT_NE(streams.find("h264,"), std::string::npos) << segment << ": " << streams;
        EXPECT_NE(streams.find("aac,"), std::string::npos) << segment << ": " << streams;
    }
    // The playlist is live (the service ends it); ended here, it plays from its files.
    ASSERT_TRUE(unit_support::write_file(dir + "/ended.m3u8", playlist + "#EXT-X-ENDLIST\n"));
    std::string streams = probe_streams(dir + "/ended.m3u8");
    EXPECT_NE(streams.find("h264,"), std::string::npos) << streams;
}

} // namespace
