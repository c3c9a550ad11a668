// The HLS upload against HTTPS PUT servers on the sandbox's LAN side whose
// certificates come from a test authority: refused until the authority is in the
// (sandbox's) system trust store, then playlist and segments arrive and play; nginx
// with WebDAV (201/204 replies) restarted under the stream, and the stream
// restarted, with the numbering going on; servers that answer 500 or nothing.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <deque>
#include <regex>
#include <set>

#include "core/settings.h"
#include "netutil/base64.h"
#include "outputs/hls_publisher.h"
#include "outputs/muxer_manager.h"
#include "outputs/ts_chunker.h"
#include "push_test_support.h"
#include "tests/support/unit_process.h"

namespace {

using unit_support::background_process;

// The fixture's Python server holds this port for the whole of each fixture test, so the servers
// that tests start themselves listen on 9443, 9444 and 9445.
constexpr int https_port = 8443;
constexpr const char* server_name = "upload.test";
// A distinctive text, so that a plain search of the captured output shows whether the key was
// printed.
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
        log.write('PUT %s %d host=%s type=%s auth=%s\n' % (self.path, len(body), self.headers.get('Host'),
                                                         self.headers.get('Content-Type'),
                                                         self.headers.get('Authorization')))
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

// The window starts at 19, so the three segments are 19, 20 and 21, and keeping two drops 19. The
// media sequence becomes 20, and the discontinuity flag of the dropped segment moves into the
// discontinuity sequence, 1. Lengths in milliseconds come out as seconds with three decimals: 2040
// gives 2.040.
TEST(hls_upload_playlist, names_each_listed_segment_by_its_number)
{
    hls_playlist_window window(19);
    window.add(2000, true, 3);
    window.add(2040, false, 3);
    window.add(1960, false, 3);
    window.keep_newest(2);
    EXPECT_EQ(hls_upload_playlist(window), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:20\n"
                                           "#EXT-X-TARGETDURATION:3\n#EXT-X-DISCONTINUITY-SEQUENCE:1\n"
                                           "#EXTINF:2.040,\ntest20.ts\n#EXTINF:1.960,\ntest21.ts\n");
}

TEST(hls_publisher, urls_that_are_not_https_with_a_path_are_refused)
{
    hls_publisher p;
    // A wrong scheme, a missing path and an empty text all end in -1, which keeps them apart from
    // the -2 of a name that does not resolve.
    for (const char* url : {"http://upload.test/x", "https://upload.test", "", "ftp://a/b"})
        EXPECT_EQ(p.connect(url), -1) << url;
    // The top-level domain .invalid is reserved and never resolves, so this needs no particular
    // DNS set-up.
    EXPECT_EQ(p.connect("https://no-such-host.invalid/x"), -2);
    EXPECT_EQ(p.status(), "server name not resolved");
    orla::shared_buffer segment;
    // After a failed connect, sending reports 1 rather than 0, the value that the tests below take
    // as success.
    EXPECT_EQ(p.send_segment(segment), 1);
}

class hls_upload_test : public ::testing::Test {
protected:
    // The authority is made here but not yet trusted: each test calls trust_in_sandbox itself,
    // which lets the first one look at the refusal beforehand. A failed ASSERT in here makes gtest
    // skip the test body.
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
        // A started process is not yet a listening one; without this wait the first connect could
        // come before Python has bound the port.
        ASSERT_TRUE(unit_support::wait_for_port(https_port, 20000, lan_address)) << server.output();
    }
    // A failed ASSERT leaves a test before its own stop_all, and the manager is a singleton that
    // outlives the test. Stopping it here also comes before the fixture's server member is
    // destroyed.
    void TearDown() override { muxer_manager::instance().stop_all(); }

    // The URL ends in an empty "file=", to which the publisher appends a slash and the file name:
    // "file=/test0.ts". The server takes the base name of that parameter, so the upload lands in
    // dir as test0.ts.
    std::string url() const
    {
        return std::string("https://") + server_name + ":" + std::to_string(https_port) +
               "/http_upload_hls?cid=" + stream_key + "&copy=0&file=";
    }
    // Reads the whole log afresh on each call, so it can be polled. The server opens the log
    // line-buffered, which makes a finished line visible at once.
    std::string requests() const { return unit_support::read_file(dir + "/requests.log"); }

    // Holds the server's script and request log as well as the uploaded files, which the tests
    // read straight from here.
    std::string dir;
    test_ca ca;
    background_process server;
};

TEST_F(hls_upload_test, an_untrusted_certificate_is_refused_and_a_trusted_one_carries_the_stream)
{
    {
        hls_publisher untrusted;
        // This must run before trust_in_sandbox. The result -4 stands for a failed TLS handshake,
        // as opposed to a refused URL (-1) or an unresolved name (-2).
        EXPECT_EQ(untrusted.connect(url()), -4);
        // The status says why.
        EXPECT_EQ(untrusted.status().rfind("TLS failed: ", 0), 0u) << untrusted.status();
    }
    // The handshake named the server.
    EXPECT_NE(requests().find(std::string("SNI ") + server_name), std::string::npos) << requests();
    // The server logs the name as the handshake opens, before the client has judged the
    // certificate. So the log has an SNI line although the connection was refused, and no request
    // may follow it.
    EXPECT_EQ(requests().find("PUT"), std::string::npos);

    ASSERT_TRUE(trust_in_sandbox(ca));
    stream_config& st = g_group_config[0].stream[0];
    st.http_hls_enable = 1;
    st.hls_publish_enable = 1;
    st.hls_publish_uri = url();
    // Asks for short segments, so that four of them are done well within the timeout; the playlist
    // check below expects lengths of one second and a fraction.
    g_system_config.hls_splitter_time = 1;
    // The checks below look for test0.ts to test3.ts, so numbering left over from an earlier test
    // has to be cleared before the muxers start.
    ts_chunker_reset_all();
    muxer_manager& manager = muxer_manager::instance();
    // The capture spans start_all to stop_all, so what the upload prints while it runs is searched
    // for the key as well.
    testing::internal::CaptureStdout();
    manager.start_all();
    feed_stream0(1000000000, 200);
    // The server saves a body before it logs the request, so once test3.ts is in the log the files
    // test0.ts to test3.ts can be read. The result is kept and checked later: an ASSERT here would
    // leave the test with stdout still captured.
    const bool four_segments = wait_for([&] {
        std::string log = requests();
        return log.find("file=/test3.ts") != std::string::npos;
    }, 60000);
    // Read before stop_all, because stopping clears the status to an empty text, as checked below.
    const std::string status = manager.hls_publish_status(0);
    manager.stop_all();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(four_segments) << requests();
    EXPECT_EQ(status, "200 OK");
    EXPECT_EQ(manager.hls_publish_status(0), "");
    // The stream key never reaches the log.
    EXPECT_NE(out.find("send ts:PUT /http_upload_hls?***/test0.ts HTTP/1.1"), std::string::npos) << out;
    // The printed request line replaces the query with ***, while the server must still get the
    // full key, which its own log shows next.
    EXPECT_EQ(out.find(stream_key), std::string::npos);

    const std::string log = requests();
    EXPECT_NE(log.find(std::string("PUT /http_upload_hls?cid=") + stream_key +
                       "&copy=0&file=/test.m3u8"),
              std::string::npos)
        << log;
    // The Host header names the server of the URL, as TLS does.
    EXPECT_NE(log.find("host=upload.test:8443 type=text/plain"), std::string::npos) << log;
    // The two kinds of upload differ in content type: text/plain for the playlist,
    // application/octet-stream for segments.
    EXPECT_NE(log.find("type=application/octet-stream"), std::string::npos) << log;

    // The last playlist lists the three newest segments, which play.
    const std::string playlist = unit_support::read_file(dir + "/test.m3u8");
    // One target duration, which no segment's rounded length exceeds (RFC 8216 4.3.3.1).
    std::smatch target;
    ASSERT_TRUE(std::regex_search(playlist, target, std::regex("#EXT-X-TARGETDURATION:([0-9]+)\n"))) << playlist;
    EXPECT_NE(playlist.find("#EXTINF:1."), std::string::npos) << playlist;
    // The rule compares lengths rounded to the nearest second, not rounded up: with a target of 1,
    // a segment of 1.480 rounds to 1 and passes, while 1.500 rounds to 2 and fails.
    const std::regex extinf("#EXTINF:([0-9.]+),");
    for (std::sregex_iterator it(playlist.begin(), playlist.end(), extinf), end; it != end; ++it)
        EXPECT_LE(std::lround(std::stod((*it)[1].str())), std::stol(target[1].str())) << playlist;
    // The server deletes nothing, so test0.ts can be probed too, even when the playlist no longer
    // lists it.
    for (int n = 0; n < 4; ++n) {
        const std::string segment = dir + "/test" + std::to_string(n) + ".ts";
        std::string streams = probe_streams(segment);
        EXPECT_NE(streams.find("h264,"), std::string::npos) << segment << ": " << streams;
        EXPECT_NE(streams.find("aac,"), std::string::npos) << segment << ": " << streams;
    }
    // The playlist is live (the service ends it); ended here, it plays from its files.
    ASSERT_TRUE(unit_support::write_file(dir + "/ended.m3u8", playlist + "#EXT-X-ENDLIST\n"));
    // The playlist names its segments without a folder, so ended.m3u8 plays only because it lies
    // in the same directory as they do.
    std::string streams = probe_streams(dir + "/ended.m3u8");
    EXPECT_NE(streams.find("h264,"), std::string::npos) << streams;
}

// User information in the URL is sent, percent-decoded, as Basic credentials with
// every request to the host it names, and is printed nowhere.
TEST_F(hls_upload_test, user_information_is_sent_as_basic_credentials_and_never_printed)
{
    ASSERT_TRUE(trust_in_sandbox(ca));
    // Basic joins user and password with a colon and the first colon splits them. A password may
    // therefore contain one ("x:y+z"), but a user name may not, so "er%3Ain" is refused. Decoding
    // comes after the split: "d%40ve:%3Aqz%2F" gives "d@ve" and ":qz/", joined as "d@ve::qz/". A
    // plus sign stays a plus, and a missing password is sent as an empty one.
    struct {
        const char* user_info;  // before the host
        const char* sent;       // "user:password" sent; null: no credentials
        // The expected result of connect: 0 when connected, -1 when the URL is refused before
        // anything is sent.
        int connected;
    } cases[] = {
        {"alice:pa%40ss@", "alice:pa@ss", 0},
        {"bob:x:y+z@", "bob:x:y+z", 0},
        {"carol@", "carol:", 0},
        {"d%40ve:%3Aqz%2F@", "d@ve::qz/", 0},
        {"", nullptr, 0},
        {"er%3Ain:pw@", nullptr, -1},  // a user name that Basic cannot carry
    };
    orla::shared_buffer segment;
    // 188 bytes is the size of one MPEG transport stream packet; the elements not listed are zero.
    const uint8_t ts[188] = {0x47, 0x1f, 0xff, 0x10};
    ASSERT_TRUE(segment.buf->assign(ts, sizeof ts));
    segment.aux[0] = 1000;
    for (const auto& c : cases) {
        const std::string with_user = std::string("https://") + c.user_info + server_name + ":" +
                                      std::to_string(https_port) + "/http_upload_hls?cid=" + stream_key + "&copy=0&file=";
        // The cases share one request log. Its length before the case marks where the case's own
        // lines begin, so that earlier requests are not counted.
        const size_t before = requests().size();
        testing::internal::CaptureStdout();
        hls_publisher p;
        const int connected = p.connect(with_user);
        // A publisher that did not connect is not asked to send; 1 stands in as the result, and
        // the loop leaves such a case before checking it.
        const int sent = connected == 0 ? p.send_segment(segment) : 1;
        p.close();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(connected, c.connected) << c.user_info << ": " << p.status();
        if (connected != 0)
            continue;
        EXPECT_EQ(sent, 0) << c.user_info;
        const std::string log = requests().substr(before);
        // Python writes None for a header that is absent, so the case without user information
        // expects that word.
        const std::string auth = c.sent ? "Basic " + base64_encode(c.sent) : "None";
        // One send_segment call makes two requests, the segment and the playlist, and both must
        // carry the credentials. The line break in the pattern makes the value match to its end,
        // so a longer one would not count.
        EXPECT_EQ(count_of(log, "host=upload.test:8443 type=application/octet-stream auth=" + auth + "\n"), 1u)
            << c.user_info << "\n" << log;
        EXPECT_EQ(count_of(log, "host=upload.test:8443 type=text/plain auth=" + auth + "\n"), 1u)
            << c.user_info << "\n" << log;
        // The printed server name is followed directly by the line break, so neither user
        // information nor port is attached to it.
        EXPECT_NE(out.find("server=upload.test\n"), std::string::npos) << out;
        if (c.sent) {
            const std::string secret = c.sent;
            // Searches for the user, the password, the Base64 form and the text as written in the
            // URL. For "alice:pa@ss" these include "alice", "pa@ss" and "alice:pa%40ss@". The size
            // check skips carol's empty password, since an empty text is found in every string.
            for (const std::string& part : {secret.substr(0, secret.find(':')), secret.substr(secret.find(':') + 1),
                                             base64_encode(secret), std::string(c.user_info)})
                if (part.size() > 1)
                    EXPECT_EQ(out.find(part), std::string::npos) << part << " printed:\n" << out;
        }
    }
}

// The numbers of the segments that a server's log shows accepted (status 2xx),
// and every status seen for a segment.
struct uploads {
    // A set, so that a segment uploaded twice counts once, and its first and last elements are the
    // lowest and highest number.
    std::set<int> accepted;
    std::set<int> statuses;
};
uploads uploads_in(const std::string& log)
{
    uploads u;
    // Matches the access log format set in nginx_dav_config: method, path, status. The digits
    // required after "test" keep test.m3u8 out, so playlist uploads are not counted.
    static const std::regex line("PUT /hls/test([0-9]+)\\.ts ([0-9]{3})");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        int status = std::stoi((*it)[2]);
        u.statuses.insert(status);
        // Integer division keeps the first digit: 201 and 204 both give 2, while 500 gives 5 and
        // shows up only among the statuses.
        if (status / 100 == 2)
            u.accepted.insert(std::stoi((*it)[1]));
    }
    return u;
}

// "daemon off" keeps nginx in the foreground, so that stopping the started process stops the
// server. The pid file and the temporary paths lie under dir, away from the system's own. The body
// limit is raised because nginx's default of 1 MB would refuse a larger segment with 413.
std::string nginx_dav_config(const std::string& dir, const test_ca& ca, int port, const std::string& log)
{
    return "user root;\ndaemon off;\npid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log;\n"
           "events {}\nhttp {\n"
           "  log_format up '$request_method $uri $status host=$http_host';\n"
           "  access_log " + log + " up;\n"
           "  client_body_temp_path " + dir + "/body;\n  proxy_temp_path " + dir + "/proxy;\n"
           "  fastcgi_temp_path " + dir + "/fastcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n"
           "  scgi_temp_path " + dir + "/scgi;\n"
           "  server {\n    listen " + std::to_string(port) + " ssl;\n"
           "    ssl_certificate " + ca.server_pem + ";\n    ssl_certificate_key " + ca.server_key + ";\n"
           "    root " + dir + "/www;\n"
           "    location /hls/ { dav_methods PUT; create_full_put_path on; client_max_body_size 64m; }\n"
           "  }\n}\n";
}

// Linux lists one entry per thread of the process in this directory; the names that begin with a
// dot are not threads. If the directory cannot be opened, the result is 0.
size_t thread_count()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST_F(hls_upload_test, webdav_server_takes_every_segment_and_the_numbering_survives_restarts)
{
    constexpr int dav_port = 9443;
    ASSERT_TRUE(trust_in_sandbox(ca));
    unit_support::run_command({"mkdir", "-p", dir + "/www/hls"});
    const std::string conf = dir + "/nginx.conf";
    // Each start rewrites the configuration with another log but the same port and document root.
    // The publisher's URL stays valid, the files uploaded earlier remain, and the uploads after
    // the restart can be told from those before it.
    auto start_nginx = [&](background_process& nginx, const std::string& log) {
        return unit_support::write_file(conf, nginx_dav_config(dir, ca, dav_port, log)) &&
               nginx.start(unit_support::lan_argv({"nginx", "-c", conf, "-p", dir})) &&
               unit_support::wait_for_port(dav_port, 20000, lan_address);
    };
    const std::string first_log = dir + "/first.log", second_log = dir + "/second.log";
    background_process nginx;
    ASSERT_TRUE(start_nginx(nginx, first_log)) << nginx.output();

    stream_config& st = g_group_config[0].stream[0];
    st.http_hls_enable = 1;
    st.hls_publish_enable = 1;
    st.hls_publish_uri = std::string("https://") + server_name + ":" + std::to_string(dav_port) + "/hls";
    g_system_config.hls_splitter_time = 1;
    // Done once, before the first start. Repeating it before the later start_all would clear the
    // numbering whose continuation this test checks.
    ts_chunker_reset_all();
    muxer_manager& manager = muxer_manager::instance();
    stream0_feeder feeder;
    manager.start_all();
    feeder.start();

    // 201 for each new file, 204 for the playlist that is replaced: every segment counts.
    ASSERT_TRUE(wait_for([&] { return uploads_in(unit_support::read_file(first_log)).accepted.size() >= 3; }, 90000))
        << unit_support::read_file(first_log);
    const uploads first = uploads_in(unit_support::read_file(first_log));
    // The accepted numbers have no gap if the range is as long as the set: 0, 1 and 2 give 2 - 0 +
    // 1 = 3.
    EXPECT_EQ(*first.accepted.rbegin() - *first.accepted.begin() + 1, int(first.accepted.size()));
    // nginx answers 201 only for a new file, so a lone 201 also shows that no segment number was
    // written over an existing file.
    EXPECT_EQ(first.statuses, std::set<int>{201}) << unit_support::read_file(first_log);
    EXPECT_NE(unit_support::read_file(first_log).find("PUT /hls/test.m3u8 204 host=upload.test:9443"),
              std::string::npos)
        << unit_support::read_file(first_log);
    // rfind with position 0 tests the beginning only. Both 201 and 204 fit, as the latest answer
    // may belong to a new segment or to the replaced playlist.
    EXPECT_TRUE(wait_for([&] { return manager.hls_publish_status(0).rfind("20", 0) == 0; }, 20000))
        << manager.hls_publish_status(0);

    // The server goes away: the status says why; it returns: the numbering goes on.
    nginx.stop();
    // Waits for a status that is neither empty nor a success; the exact wording is left open,
    // since it depends on the step at which the upload failed.
    EXPECT_TRUE(wait_for([&] {
        const std::string status = manager.hls_publish_status(0);
        return !status.empty() && status.rfind("20", 0) != 0;
    }, 60000)) << manager.hls_publish_status(0);
    // nginx has stopped, so this log no longer grows and the highest number in it is final. The
    // set is not empty, because at least three segments were accepted above.
    const int last_before = *uploads_in(unit_support::read_file(first_log)).accepted.rbegin();
    background_process again;
    ASSERT_TRUE(start_nginx(again, second_log)) << again.output();
    ASSERT_TRUE(wait_for([&] { return uploads_in(unit_support::read_file(second_log)).accepted.size() >= 2; }, 90000))
        << unit_support::read_file(second_log);
    const uploads second = uploads_in(unit_support::read_file(second_log));
    // Even the lowest number in the new log must lie above the last one accepted before the
    // outage. Numbers may be missing between the two, for segments made while the server was away.
    EXPECT_GT(*second.accepted.begin(), last_before) << unit_support::read_file(second_log);

    // The stream restarts: its next segment goes on with the numbering, after a discontinuity.
    feeder.stop();
    manager.stop_all();
    // Read after stop_all, so that uploads made while stopping still count as part of the old run.
    const int last_of_run = *uploads_in(unit_support::read_file(second_log)).accepted.rbegin();
    manager.start_all();
    feeder.start();
    // Waits for the second segment after the restart, not the first: if the old run ended at 9,
    // test11.ts must have arrived. By then the old segments are expected to have left the
    // playlist, as checked below.
    ASSERT_TRUE(wait_for([&] {
        return *uploads_in(unit_support::read_file(second_log)).accepted.rbegin() > last_of_run + 1;
    }, 90000)) << unit_support::read_file(second_log);
    feeder.stop();
    manager.stop_all();
    again.stop();
    const std::string playlist = unit_support::read_file(dir + "/www/hls/test.m3u8");
    EXPECT_NE(playlist.find("#EXT-X-DISCONTINUITY\n"), std::string::npos) << playlist;
    const size_t sequence = playlist.find("#EXT-X-MEDIA-SEQUENCE:");
    ASSERT_NE(sequence, std::string::npos) << playlist;
    // 22 is the length of "#EXT-X-MEDIA-SEQUENCE:", and atoi stops at the line break after the
    // number. A value above last_of_run means that the playlist lists only segments of the new
    // run.
    EXPECT_GT(atoi(playlist.c_str() + sequence + 22), last_of_run) << playlist;
    // Probes the first segment of the new run, whose number directly follows the old run's last,
    // so the file exists only if the restart skipped none.
    const std::string newest = dir + "/www/hls/test" + std::to_string(last_of_run + 1) + ".ts";
    std::string streams = probe_streams(newest);
    EXPECT_NE(streams.find("h264,"), std::string::npos) << newest << ": " << streams;
}

// Serves TLS on a port; reads each request and answers it with 500, or never
// ("hang"); logs each connection and request.
const char* bad_server = R"(import socket, ssl, sys, threading
mode, cert, key, port, log_path = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
log = open(log_path, 'a', buffering=1)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('0.0.0.0', port))
listener.listen(8)
held = []
def serve(raw):
    try:
        client = context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError):
        raw.close()
        return
    log.write('CONN\n')
    f = client.makefile('rb')
    while True:
        line = f.readline()
        if not line:
            break
        length = 0
        while True:
            h = f.readline()
            if h in (b'\r\n', b'\n', b''):
                break
            name, _, value = h.decode().partition(':')
            if name.strip().lower() == 'content-length':
                length = int(value)
        f.read(length)
        log.write('REQ %s\n' % line.decode().split(' ')[1])
        if mode == 'hang':
            held.append(client)
            continue
        client.sendall(b'HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n')
while True:
    raw, _ = listener.accept()
    threading.Thread(target=serve, args=(raw,), daemon=True).start()
)";

// Servers that never accept a segment: the upload keeps one worker, a bounded
// queue and a status that says what happened, however long it goes on.
TEST_F(hls_upload_test, a_server_that_answers_500_or_nothing_costs_no_threads_and_is_reported)
{
    ASSERT_TRUE(trust_in_sandbox(ca));
    ASSERT_TRUE(unit_support::write_file(dir + "/bad_server.py", bad_server));
    // With "500" the server keeps the connection open for further requests, so rounds are counted
    // by request. With "hang" a connection never gets an answer, so rounds show as new
    // connections. Each case has its own port and log and does not depend on how the one before
    // ended.
    struct {
        const char* mode;
        int port;
        const char* status;
        const char* enough; // log text that shows several rounds
        size_t rounds;
    } cases[] = {
        {"500", 9444, "500 Internal Server Error", "REQ ", 8},
        {"hang", 9445, "no answer", "CONN", 3},
    };
    muxer_manager& manager = muxer_manager::instance();
    for (const auto& c : cases) {
        const std::string log_path = dir + "/" + c.mode + ".log";
        // Hides the fixture's member of the same name, which goes on running on its own port.
        background_process server;
        ASSERT_TRUE(server.start(unit_support::lan_argv({"/usr/bin/python3", dir + "/bad_server.py", c.mode,
                                                         ca.server_pem, ca.server_key, std::to_string(c.port),
                                                         log_path})));
        ASSERT_TRUE(unit_support::wait_for_port(c.port, 20000, lan_address)) << server.output();
        stream_config& st = g_group_config[0].stream[0];
        st.http_hls_enable = 1;
        st.hls_publish_enable = 1;
        st.hls_publish_uri = std::string("https://") + server_name + ":" + std::to_string(c.port) + "/hls";
        g_system_config.hls_splitter_time = 1;
        stream0_feeder feeder;
        manager.start_all();
        feeder.start();
        // Reads the log afresh on each call and counts every occurrence of the text, continuing
        // one character after the last match.
        auto count = [&](const std::string& what) {
            const std::string log = unit_support::read_file(log_path);
            size_t n = 0;
            for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
                ++n;
            return n;
        };
        // The thread count is taken only after the first round, when the feeder and the upload are
        // already running. Taken earlier, it would miss threads that are still starting, and the
        // comparison below would fail.
        ASSERT_TRUE(wait_for([&] { return count(c.enough) >= 1; }, 60000)) << c.mode;
        const size_t threads = thread_count();
        EXPECT_TRUE(wait_for([&] { return count(c.enough) >= c.rounds; }, 120000)) << c.mode;
        // Polled rather than read once, because the status can change while rounds go on.
        EXPECT_TRUE(wait_for([&] { return manager.hls_publish_status(0) == c.status; }, 30000))
            << c.mode << ": " << manager.hls_publish_status(0);
        EXPECT_EQ(thread_count(), threads) << c.mode;
        // The feeder is still producing and the server has accepted nothing, so without a limit
        // the queue would grow with every new segment.
        EXPECT_LE(manager.hls_queue_size(0), muxer_manager::hls_queue_limit) << c.mode;
        // The source stops first, then the upload, then the server, so the manager is shut down
        // while its peer is still there, for "hang" in the middle of an unanswered request.
        feeder.stop();
        manager.stop_all();
        server.stop();
    }
}

} // namespace
