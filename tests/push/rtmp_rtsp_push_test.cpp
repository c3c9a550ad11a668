// The RTMP and RTSP push through the output manager's "rtmp" worker, against real
// servers on the sandbox's LAN side: nginx with its RTMP module (recording what it
// receives), nginx behind a TLS front with a test authority (RTMPS), and ffmpeg
// listening for an RTSP publisher. What the servers received is decoded by ffprobe;
// H.265 in FLV, which this FFmpeg does not read, is taken apart by our FLV reader
// first.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/settings.h"
#include "network/connectivity_probe.h"
#include "outputs/muxer_manager.h"
#include "outputs/push_target_check.h"
#include "push_test_support.h"
#include "tests/support/unit_process.h"
#include "tests/writers/flv_reader.h"

namespace {

using unit_support::background_process;
using unit_support::lan_argv;

std::string nginx_config(const std::string& dir, const std::string& record_dir)
{
    return "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
           "user root;\n"
           "daemon off;\n"
           "pid " + dir + "/nginx.pid;\n"
           "error_log " + dir + "/error.log;\n"
           "events {}\n"
           "rtmp { server { listen 1935;\n"
           "  application live { live on; record all; record_path " + record_dir + "; } } }\n";
}

// Accepts TLS on a port and relays each connection to a TCP port of the same host.
const char* tls_front = R"(import socket, ssl, sys, threading
cert, key, port, target = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('0.0.0.0', port))
listener.listen(8)
def pump(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
def serve(raw):
    try:
        client = context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError):
        raw.close()
        return
    upstream = socket.create_connection(('127.0.0.1', target))
    threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
    pump(upstream, client)
while True:
    raw, _ = listener.accept()
    threading.Thread(target=serve, args=(raw,), daemon=True).start()
)";

class push_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        push_test_settings();
        register_push_target_check(check_push_target);
        dir = new_dir("push");
    }
    void TearDown() override
    {
        feeder.stop();
        manager.stop_all();
        register_push_target_check(nullptr);
    }
    stream_config& stream0() { return g_group_config[0].stream[0]; }

    bool start_nginx(background_process& nginx, const std::string& record_dir)
    {
        unit_support::run_command({"mkdir", "-p", record_dir});
        const std::string conf = dir + "/nginx.conf";
        return unit_support::write_file(conf, nginx_config(dir, record_dir)) &&
               nginx.start(lan_argv({"nginx", "-c", conf, "-p", dir})) &&
               unit_support::wait_for_port(1935, 20000, lan_address);
    }
    static size_t file_size(const std::string& path) { return unit_support::read_file(path).size(); }

    muxer_manager& manager = muxer_manager::instance();
    std::string dir;
    stream0_feeder feeder;
};

TEST_F(push_test, rtmp_reaches_nginx_and_reconnects_after_the_server_restarts)
{
    background_process nginx;
    ASSERT_TRUE(start_nginx(nginx, dir + "/first")) << nginx.output();
    stream0().rtmp_publish_enable = 1;
    stream0().rtmp_publish_uri = std::string("rtmp://") + lan_address + "/live/cam";
    manager.start_all();
    feeder.start();
    EXPECT_TRUE(wait_for([&] { return manager.rtmp_status(0) == 0; }, 30000));
    EXPECT_TRUE(wait_for([&] { return file_size(dir + "/first/cam.flv") > 40000; }, 30000));
    nginx.stop();
    // The failed writes show in the status; the push comes back by itself.
    EXPECT_TRUE(wait_for([&] { return manager.rtmp_status(0) != 0; }, 30000));
    background_process again;
    ASSERT_TRUE(start_nginx(again, dir + "/second")) << again.output();
    EXPECT_TRUE(wait_for([&] { return file_size(dir + "/second/cam.flv") > 40000; }, 60000));
    EXPECT_EQ(manager.rtmp_status(0), 0);
    feeder.stop();
    manager.stop_all();
    again.stop();
    for (const char* name : {"/first/cam.flv", "/second/cam.flv"}) {
        std::string streams = probe_streams(dir + name);
        EXPECT_NE(streams.find("h264,"), std::string::npos) << name << ": " << streams;
        EXPECT_NE(streams.find("aac,"), std::string::npos) << name << ": " << streams;
    }
}

TEST_F(push_test, rtmp_carries_h265_that_our_flv_reader_takes_apart_and_ffmpeg_decodes)
{
    background_process nginx;
    ASSERT_TRUE(start_nginx(nginx, dir + "/hevc")) << nginx.output();
    stream0().venc_codec = 265;
    stream0().rtmp_publish_enable = 1;
    stream0().rtmp_publish_uri = std::string("rtmp://") + lan_address + "/live/cam";
    manager.start_all();
    feeder.start(265);
    EXPECT_TRUE(wait_for([&] { return manager.rtmp_status(0) == 0; }, 30000));
    EXPECT_TRUE(wait_for([&] { return file_size(dir + "/hevc/cam.flv") > 40000; }, 30000));
    feeder.stop();
    // The end of the publish closes the recording.
    manager.stop_all();
    nginx.stop();

    const std::string recorded = unit_support::read_file(dir + "/hevc/cam.flv");
    std::vector<flv_tag> tags;
    ASSERT_TRUE(parse_flv(std::vector<uint8_t>(recorded.begin(), recorded.end()), tags));
    const std::vector<uint8_t>& parameter_sets = push_video(265).extradata;
    std::vector<uint8_t> annexb;
    int length_size = 0, headers = 0, pictures = 0, keys = 0, audio = 0;
    for (const flv_tag& t : tags) {
        if (t.type == 8) {
            ++audio;
            continue;
        }
        if (t.type != 9)
            continue;
        ASSERT_GE(t.data.size(), 5u);
        // Every video tag carries the codec id 12 that the unit writes for H.265.
        EXPECT_EQ(t.data[0] & 0x0f, 12);
        if (t.data[1] == 0) {
            // The sequence header: an hvcC record with the stream's VPS, SPS and PPS.
            ++headers;
            EXPECT_EQ(t.data[0] >> 4, 1);
            std::vector<hevc_unit> units;
            ASSERT_TRUE(hvcc_units(std::vector<uint8_t>(t.data.begin() + 5, t.data.end()), length_size, units));
            std::vector<int> types;
            for (const hevc_unit& u : units) {
                types.push_back(u.type);
                EXPECT_NE(std::search(parameter_sets.begin(), parameter_sets.end(), u.bytes.begin(), u.bytes.end()),
                          parameter_sets.end())
                    << "unit " << u.type << " is not one of the stream's";
                if (headers == 1) {
                    const uint8_t start_code[] = {0, 0, 0, 1};
                    annexb.insert(annexb.end(), start_code, start_code + 4);
                    annexb.insert(annexb.end(), u.bytes.begin(), u.bytes.end());
                }
            }
            // VPS, SPS and PPS first (x265 adds an SEI unit after them).
            ASSERT_GE(types.size(), 3u);
            EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 3), (std::vector<int>{32, 33, 34}));
        } else if (t.data[1] == 1) {
            ASSERT_GT(headers, 0) << "a picture before the sequence header";
            ++pictures;
            keys += t.data[0] >> 4 == 1;
            ASSERT_TRUE(length_prefixed_to_annexb(t.data.data() + 5, t.data.size() - 5, length_size, annexb));
        }
    }
    EXPECT_EQ(length_size, 4);
    EXPECT_GE(pictures, 20);
    EXPECT_GE(keys, pictures / 10);
    EXPECT_GT(audio, 0);

    // The pictures decode: FFmpeg reads the Annex B stream and counts them all.
    const std::string hevc = dir + "/cam.hevc";
    ASSERT_TRUE(unit_support::write_file(hevc, std::string(annexb.begin(), annexb.end())));
    const std::string probe = unit_support::run_command({"ffprobe", "-v", "error", "-f", "hevc", "-count_frames",
                                                         "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                                                         "-of", "csv=p=0", hevc})
                                  .output;
    EXPECT_EQ(probe, "hevc,160,96," + std::to_string(pictures) + "\n");
    const auto decode = unit_support::run_command({"ffmpeg", "-v", "error", "-f", "hevc", "-i", hevc, "-f", "null", "-"});
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.output, "");
}

TEST_F(push_test, a_stop_ends_a_push_that_waits_on_a_silent_server)
{
    // A server that accepts the connection and never answers the RTMP handshake; it
    // says when a client's handshake (version byte 3) has arrived.
    background_process silent;
    ASSERT_TRUE(silent.start(lan_argv(
        {"/usr/bin/python3", "-c",
         "import socket, threading\ns = socket.socket()\ns.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
         "s.bind(('0.0.0.0', 1935))\ns.listen(8)\nkept = []\n"
         "def hold(c):\n    if c.recv(1) == b'\\x03':\n        print('handshake', flush=True)\n"
         "while True:\n    c, _ = s.accept()\n    kept.append(c)\n"
         "    threading.Thread(target=hold, args=(c,), daemon=True).start()\n"})));
    ASSERT_TRUE(unit_support::wait_for_port(1935, 20000, lan_address));
    stream0().rtmp_publish_enable = 1;
    stream0().rtmp_publish_uri = std::string("rtmp://") + lan_address + "/live/cam";
    manager.start_all();
    feed_stream0(1000000000, 20);
    // The worker has connected and now waits for the server's half of the handshake.
    ASSERT_TRUE(silent.wait_for_output("handshake", 60000)) << silent.output();
    testing::internal::CaptureStdout();
    manager.stop_all();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("is running"), std::string::npos) << out;
    EXPECT_EQ(manager.rtmp_queue_size(0), 0u);
}

TEST_F(push_test, rtsp_push_reaches_an_ffmpeg_listener)
{
    // ffmpeg's listener takes one connection: the reachability test's own
    // connection would use it up, so this test stands in for the test.
    register_push_target_check([](const char*) { return true; });
    background_process listener;
    ASSERT_TRUE(listener.start(lan_argv({"ffmpeg", "-y", "-v", "error", "-rtsp_flags", "listen", "-i",
                                         "rtsp://0.0.0.0:8554/live", "-c", "copy", "-f", "mpegts",
                                         dir + "/rtsp.ts"})));
    // Watched without connecting, which would take the listener's one connection.
    ASSERT_TRUE(wait_for([] { return unit_support::run_in_lan({"sh", "-c", "ss -ltn | grep -q ':8554 '"}).status == 0; },
                         20000))
        << listener.output();
    stream0().rtmp_publish_enable = 1;
    stream0().rtmp_publish_uri = std::string("rtsp://") + lan_address + ":8554/live";
    manager.start_all();
    feeder.start();
    EXPECT_TRUE(wait_for([&] { return manager.rtmp_status(0) == 0; }, 30000)) << listener.output();
    EXPECT_TRUE(wait_for([&] { return file_size(dir + "/rtsp.ts") > 40000; }, 30000)) << listener.output();
    feeder.stop();
    manager.stop_all();
    listener.wait_exit(10000);
    listener.stop();
    std::string streams = probe_streams(dir + "/rtsp.ts");
    EXPECT_NE(streams.find("h264,"), std::string::npos) << streams;
}

TEST_F(push_test, rtmps_needs_a_trusted_certificate_for_the_server_name)
{
    const char* name = "rtmps.test";
    test_ca ca = make_test_ca(dir, name);
    ASSERT_FALSE(ca.ca_pem.empty());
    ASSERT_TRUE(add_host_name(name, lan_address));
    background_process nginx, front;
    ASSERT_TRUE(start_nginx(nginx, dir + "/tls")) << nginx.output();
    ASSERT_TRUE(unit_support::write_file(dir + "/tls_front.py", tls_front));
    ASSERT_TRUE(front.start(lan_argv({"/usr/bin/python3", dir + "/tls_front.py", ca.server_pem, ca.server_key,
                                      "1937", "1935"})));
    ASSERT_TRUE(unit_support::wait_for_port(1937, 20000, lan_address)) << front.output();
    stream0().rtmp_publish_enable = 1;
    // Pushes to the path for a while: nothing may be published there.
    auto expect_refused = [&](const std::string& host, const std::string& path) {
        stream0().rtmp_publish_uri = "rtmps://" + host + ":1937/live/" + path;
        manager.start_all();
        feeder.start();
        std::this_thread::sleep_for(std::chrono::seconds(6));
        EXPECT_NE(manager.rtmp_status(0), 0) << host;
        EXPECT_EQ(file_size(dir + "/tls/" + path + ".flv"), 0u) << host;
        feeder.stop();
        manager.stop_all();
    };
    // Not trusted yet.
    expect_refused(name, "secure");
    // Trusted, but reached under a name that the certificate does not hold.
    ASSERT_TRUE(trust_in_sandbox(ca));
    ASSERT_TRUE(add_host_name("other.test", lan_address));
    expect_refused("other.test", "misnamed");

    stream0().rtmp_publish_uri = std::string("rtmps://") + name + ":1937/live/secure";
    manager.start_all();
    feeder.start();
    EXPECT_TRUE(wait_for([&] { return manager.rtmp_status(0) == 0; }, 30000));
    EXPECT_TRUE(wait_for([&] { return file_size(dir + "/tls/secure.flv") > 40000; }, 30000));
    feeder.stop();
    manager.stop_all();
    nginx.stop();
    std::string streams = probe_streams(dir + "/tls/secure.flv");
    EXPECT_NE(streams.find("h264,"), std::string::npos) << streams;
}

// A server that takes one client (ffmpeg listening for an RTSP publisher): after a
// push to it has connected once, the reachability test does not use up a later
// server's one connection; a server that goes away and comes back gets the stream
// again.
TEST_F(push_test, a_one_client_server_is_not_used_up_by_the_reachability_test_and_gets_the_stream_back)
{
    forget_push_targets_answered();
    // The server listens until its one client comes, then stops listening: a push that
    // is retrying can connect before the check looks, so a connection counts as well.
    auto listen = [&](background_process& listener, const std::string& file) {
        return listener.start(lan_argv({"ffmpeg", "-y", "-v", "error", "-rtsp_flags", "listen", "-i",
                                        "rtsp://0.0.0.0:8554/live", "-c", "copy", "-f", "mpegts", file})) &&
               wait_for([] {
                   return unit_support::run_in_lan(
                              {"sh", "-c", "ss -tan 'sport = :8554' | grep -qE '^(LISTEN|ESTAB)'"})
                              .status == 0;
               }, 20000);
    };
    stream0().rtmp_publish_enable = 1;
    stream0().rtmp_publish_uri = std::string("rtsp://") + lan_address + ":8554/live";

    // First connection: a stand-in test that says yes.
    register_push_target_check([](const char*) { return true; });
    background_process first;
    ASSERT_TRUE(listen(first, dir + "/first.ts")) << first.output();
    manager.start_all();
    feeder.start();
    ASSERT_TRUE(wait_for([&] { return file_size(dir + "/first.ts") > 40000; }, 60000)) << first.output();
    feeder.stop();
    manager.stop_all();
    first.wait_exit(10000);
    first.stop();

    // The stream starts again with the real test, against a new one-client server.
    register_push_target_check(check_push_target);
    background_process second;
    ASSERT_TRUE(listen(second, dir + "/second.ts")) << second.output();
    manager.start_all();
    feeder.start();
    EXPECT_TRUE(wait_for([&] { return file_size(dir + "/second.ts") > 40000; }, 60000)) << second.output();

    // The server goes away under the stream, and a new one takes its place.
    second.stop();
    EXPECT_TRUE(wait_for([&] { return manager.rtmp_status(0) != 0; }, 60000));
    background_process third;
    ASSERT_TRUE(listen(third, dir + "/third.ts")) << third.output();
    EXPECT_TRUE(wait_for([&] { return file_size(dir + "/third.ts") > 40000; }, 60000)) << third.output();
    feeder.stop();
    manager.stop_all();
    third.wait_exit(10000);
    third.stop();
    for (const char* name : {"/first.ts", "/second.ts", "/third.ts"}) {
        std::string streams = probe_streams(dir + name);
        EXPECT_NE(streams.find("h264,"), std::string::npos) << name << ": " << streams;
    }
}

} // namespace
