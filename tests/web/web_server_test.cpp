// The web server on loopback with real clients: which requests need credentials
// for every credential form (curl -u, --digest, parameters), the exact 401 and 404
// replies, path clean-up, and malformed, oversized or truncated requests.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "core/settings.h"
#include "core/system_utils.h"
#include "core/tcp_timing.h"
#include "outputs/stream_state.h"
#include "tests/web/web_test_support.h"
#include "web/http_auth.h"
#include "web/md5.h"
#include "web/web_manager.h"
#include "web/web_server.h"

namespace {

const char k_index[] = "<html>index of the test unit</html>";

class web_server : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        web_test_server::start();
        // Echoes the parameters it received; entered before any connection exists.
        ::web_server()->routes().add_route("/echo", [](const http_route_request& request, http_reply& reply) {
            reply.first = "text/plain";
            for (const auto& p : request.params)
                reply.second += p.first + "=" + p.second + ";";
            return true;
        });
        std::string dir = get_exe_path() + "web";
        mkdir(dir.c_str(), 0755);
        std::ofstream(dir + "/index.html") << k_index;
    }
    void SetUp() override
    {
        g_system_config.http_no_auth = 0;
        g_system_config.httpts_password_enable = 0;
        g_system_config.onvif_password_enable = 0;
        set_settings_text(g_system_config.html_password, "tulip");
    }
};

enum form { none, params_ok, params_bad, basic_ok, basic_bad, digest_ok, digest_bad };
const char* form_name(form f)
{
    static const char* names[] = {"none", "params_ok", "params_bad", "basic_ok", "basic_bad", "digest_ok",
                                  "digest_bad"};
    return names[f];
}

int request_with(const std::string& path, form f)
{
    switch (f) {
    case params_ok: return curl_status(path + "?user=admin&pass=tulip");
    case params_bad: return curl_status(path + "?user=admin&pass=wrong");
    case basic_ok: return curl_status(path, {"-u", "admin:tulip"});
    case basic_bad: return curl_status(path, {"-u", "admin:wrong"});
    case digest_ok: return curl_status(path, {"--digest", "-u", "admin:tulip"});
    case digest_bad: return curl_status(path, {"--digest", "-u", "admin:wrong"});
    default: return curl_status(path);
    }
}

TEST_F(web_server, credentials_table)
{
    struct path_case {
        const char* path;
        int allowed;                       // status once let through
        bool needs[4];                     // default, http_no_auth, httpts_password, onvif_password
    } paths[] = {
        {"/index.html", 200, {false, false, false, false}},
        {"/get_sys", 200, {true, false, true, true}},
        {"/", 200, {true, false, true, true}},
        {"/15.m3u8", 404, {false, false, true, false}}, // playlist route, no segment yet
        {"/15.jpg", 200, {false, false, true, false}},
        {"/3_7.ts", 404, {false, false, true, false}}, // HLS segment name
        {"/onvif/device_service", 200, {false, false, false, true}}, // SOAP route: declaration-only reply
        {"/no_such_path", 404, {true, false, true, true}},
    };
    for (int setting = 0; setting < 4; ++setting) {
        g_system_config.http_no_auth = setting == 1;
        g_system_config.httpts_password_enable = setting == 2;
        g_system_config.onvif_password_enable = setting == 3;
        for (const auto& p : paths) {
            for (form f : {none, params_ok, params_bad, basic_ok, basic_bad, digest_ok, digest_bad}) {
                bool good = f == params_ok || f == basic_ok || f == digest_ok;
                int expected = p.needs[setting] && !good ? 401 : p.allowed;
                EXPECT_EQ(request_with(p.path, f), expected)
                    << p.path << " setting " << setting << " form " << form_name(f);
            }
        }
    }
}

// The status line of a request on a fresh connection, read as soon as the head
// is there (a live stream's response has no end).
std::string status_line(const std::string& request)
{
    int fd = connect_loopback(web_test_server::port);
    if (fd < 0)
        return "no connection";
    send_all(fd, request);
    std::string head;
    while (head.find("\r\n") == std::string::npos) {
        std::string b = read_some(fd, 1, 3000);
        if (b.empty())
            break;
        head += b;
    }
    close(fd);
    return head.substr(0, head.find("\r\n"));
}

// httpts_password_enable guards every path the server answers from a live stream,
// with the check the API uses: no credentials or wrong ones get 401, the password
// as Basic credentials or as parameters gets the stream; switched off, all are open.
TEST_F(web_server, every_live_route_follows_the_stream_password_switch)
{
    orla::shared_buffer segment;
    uint8_t ts[188] = {0x47, 0x1f, 0xff, 0x10};
    ASSERT_TRUE(segment.buf->assign(ts, sizeof ts));
    segment.aux[0] = 1000;
    segment.pts = 31;
    web_push_hls_segment(0, segment);
    ASSERT_EQ(system("mkdir -p /tmp/fmp4/hls && echo x > /tmp/fmp4/hls/0_3.m4s && echo x > /tmp/fmp4/hls/init.mp4"
                     " && printf '#EXTM3U\\n' > /tmp/fmp4/1f.m3u8"),
              0);
    {
        std::lock_guard<std::recursive_mutex> lock(settings_mutex());
        g_group_config[0].stream[1].http_hls_fmp4_enable = 1;
        set_settings_text(g_group_config[0].stream[1].http_hls_fmp4_uri, "/1f.m3u8");
        g_group_config[0].stream[0].http_hls_enable = 1; // the playlist route answers only then
    }
    const char* const live[] = {"/0.ts", "/0.jpg", "/0.mjpg", "/0.m3u8", "/0.flv", "/0.pte", "/0.mp4",
                                "/0_31.ts", "/x/0_31.ts", "/hls/0_3.m4s", "/hls/init.mp4", "/1f.m3u8"};
    const std::string basic_ok = "Authorization: Basic YWRtaW46dHVsaXA=\r\n";   // admin:tulip
    const std::string basic_bad = "Authorization: Basic YWRtaW46d3Jvbmc=\r\n"; // admin:wrong
    const struct {
        const char* name;
        std::string query, header;
        bool good;
    } forms[] = {
        {"none", "", "", false},
        {"basic_ok", "", basic_ok, true},
        {"basic_bad", "", basic_bad, false},
        {"params_ok", "?user=admin&pass=tulip", "", true},
        {"params_bad", "?user=admin&pass=wrong", "", false},
    };
    for (int on = 0; on < 2; ++on) {
        g_system_config.httpts_password_enable = uint32_t(on);
        for (const char* path : live) {
            for (const auto& f : forms) {
                std::string expected = on && !f.good ? "HTTP/1.1 401 UNAUTHORIZED" : "HTTP/1.1 200 OK";
                EXPECT_EQ(status_line("GET " + std::string(path) + f.query + " HTTP/1.1\r\nHost: x\r\n" + f.header +
                                      "\r\n"),
                          expected)
                    << path << " switch " << on << " form " << f.name;
            }
        }
    }
    // Digest answers from a browser or curl are taken the same way.
    EXPECT_EQ(curl_status("/0.jpg", {"--digest", "-u", "admin:tulip"}), 200);
    EXPECT_EQ(curl_status("/0.jpg", {"--digest", "-u", "admin:wrong"}), 401);
    g_system_config.httpts_password_enable = 0;
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    g_group_config[0].stream[1].http_hls_fmp4_enable = 0;
    g_group_config[0].stream[0].http_hls_enable = 0;
}

TEST_F(web_server, password_change_applies_to_every_form_at_once)
{
    EXPECT_EQ(curl_status("/get_sys", {"--digest", "-u", "admin:tulip"}), 200);
    set_settings_text(g_system_config.html_password, "n3w");
    for (form f : {params_ok, basic_ok, digest_ok})
        EXPECT_EQ(request_with("/get_sys", f), 401) << form_name(f);
    EXPECT_EQ(curl_status("/get_sys", {"--digest", "-u", "admin:n3w"}), 200);
    EXPECT_EQ(curl_status("/get_sys", {"-u", "admin:n3w"}), 200);
    EXPECT_EQ(curl_status("/get_sys?user=admin&pass=n3w"), 200);
    EXPECT_EQ(curl_status("/get_sys", {"-u", "Admin:n3w"}), 401);
}

std::string digest_request(const std::string& nonce, const std::string& password)
{
    std::string ha1 = md5_hex("admin:qarn:" + password);
    std::string ha2 = md5_hex("GET:/get_sys");
    std::string response = md5_hex(ha1 + ":" + nonce + ":00000001:abc:auth:" + ha2);
    return "GET /get_sys HTTP/1.1\r\nHost: x\r\nAuthorization: Digest username=\"admin\", realm=\"qarn\", nonce=\"" +
           nonce + "\", uri=\"/get_sys\", cnonce=\"abc\", nc=00000001, qop=auth, response=\"" + response +
           "\"\r\n\r\n";
}

TEST_F(web_server, exact_401_and_a_nonce_that_cannot_be_forged)
{
    std::string reply = http_exchange(web_test_server::port, "GET /get_sys HTTP/1.1\r\nHost: x\r\n\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reply, m,
                                 std::regex("HTTP/1\\.1 401 UNAUTHORIZED\r\nServer: nodu\r\nWWW-Authenticate: Digest "
                                            "qop=\"auth\", realm=\"qarn\", nonce=\"([0-9a-f]{32})\"\r\n"
                                            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 17\r\n"
                                            "Connection: keep-alive\r\n\r\n401 Unauthorized\n")))
        << reply;
    std::string nonce = m[1];
    EXPECT_EQ(http_exchange(web_test_server::port, digest_request(nonce, "tulip")).substr(0, 15), "HTTP/1.1 200 OK");
    // A nonce this run did not issue (an earlier run's, after a restart) is refused
    // even with a matching response, as stale, so the browser retries on its own;
    // with a wrong password it is a plain refusal.
    std::string forged = nonce;
    forged[31] = forged[31] == '0' ? '1' : '0';
    std::string earlier_run = http_exchange(web_test_server::port, digest_request(forged, "tulip"));
    EXPECT_EQ(earlier_run.substr(0, 12), "HTTP/1.1 401");
    EXPECT_NE(earlier_run.find("\", stale=true\r\n"), std::string::npos) << earlier_run;
    EXPECT_EQ(http_exchange(web_test_server::port, digest_request(forged, "wrong")).find("stale"), std::string::npos);
    EXPECT_EQ(http_exchange(web_test_server::port, digest_request("00000000", "tulip")).substr(0, 12), "HTTP/1.1 401");

    // An expired nonce of ours: refused, and the challenge says it is only stale.
    ASSERT_EQ(http_digest_nonce_state(http_digest_nonce_at(100), 100 + http_nonce_lifetime_s), 1);
    ASSERT_EQ(http_digest_nonce_state(http_digest_nonce_at(100), 101 + http_nonce_lifetime_s), -1);
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    std::string old = http_digest_nonce_at(now - http_nonce_lifetime_s - 10);
    EXPECT_EQ(http_digest_nonce_state(forged, 0), 0);
    EXPECT_EQ(http_digest_nonce_state("", 0), 0);
    std::string stale = http_exchange(web_test_server::port, digest_request(old, "tulip"));
    EXPECT_NE(stale.find("HTTP/1.1 401 UNAUTHORIZED\r\n"), std::string::npos) << stale;
    EXPECT_NE(stale.find("\", stale=true\r\n"), std::string::npos) << stale;
    EXPECT_EQ(http_exchange(web_test_server::port, digest_request(old, "wrong")).find("stale"), std::string::npos);
}

// The Authorization value of a Digest answer made for method and uri; an empty nc
// leaves nc out.
std::string digest_answer(const std::string& nonce, const std::string& method, const std::string& uri,
                          const std::string& nc)
{
    std::string ha1 = md5_hex("admin:qarn:tulip");
    std::string ha2 = md5_hex(method + ":" + uri);
    std::string response = md5_hex(ha1 + ":" + nonce + ":" + nc + ":abc:auth:" + ha2);
    return "Digest username=\"admin\", realm=\"qarn\", nonce=\"" + nonce + "\", uri=\"" + uri +
           "\", cnonce=\"abc\", " + (nc.empty() ? "" : "nc=" + nc + ", ") + "qop=auth, response=\"" + response +
           "\"";
}

std::string fresh_nonce()
{
    std::string reply = http_exchange(web_test_server::port, "GET /get_sys HTTP/1.1\r\nHost: x\r\n\r\n");
    size_t at = reply.find("nonce=\"");
    return at == std::string::npos ? std::string() : reply.substr(at + 7, 32);
}

TEST_F(web_server, a_digest_answer_holds_once_and_only_for_its_request)
{
    const std::string nonce = fresh_nonce();
    ASSERT_EQ(nonce.size(), 32u);
    struct {
        const char* name;
        std::string method, target;             // the request sent
        std::string answer_method, answer_uri;  // what the answer was made for
        std::string nc;
        const char* status;
    } cases[] = {
        {"first use", "GET", "/get_sys", "GET", "/get_sys", "00000001", "200"},
        {"same nc twice", "GET", "/get_sys", "GET", "/get_sys", "00000001", "401"},
        {"rising nc", "GET", "/get_sys", "GET", "/get_sys", "00000003", "200"},
        {"lower nc", "GET", "/get_sys", "GET", "/get_sys", "00000002", "401"},
        {"other path", "GET", "/get_sys", "GET", "/get_version", "00000004", "401"},
        {"other path with parameters", "GET", "/set_sys?udp_ttl=64", "GET", "/get_version", "00000005", "401"},
        {"other method", "POST", "/echo", "GET", "/echo", "00000006", "401"},
        {"other query", "GET", "/get_sys?udp_ttl=64", "GET", "/get_sys", "00000007", "401"},
        {"missing nc with qop", "GET", "/get_sys", "GET", "/get_sys", "", "401"},
        {"nc not hex digits", "GET", "/get_sys", "GET", "/get_sys", "0000000x", "401"},
        {"its own query", "GET", "/get_sys?x=1", "GET", "/get_sys?x=1", "00000008", "200"},
        {"its own POST", "POST", "/echo", "POST", "/echo", "00000009", "200"},
        {"a later count after refusals", "GET", "/get_sys", "GET", "/get_sys", "0000000a", "200"},
    };
    for (const auto& c : cases) {
        std::string request = c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                              digest_answer(nonce, c.answer_method, c.answer_uri, c.nc) + "\r\n";
        request += c.method == "POST" ? "Content-Length: 3\r\n\r\na=1" : "\r\n";
        std::string reply = http_exchange(web_test_server::port, request);
        EXPECT_EQ(reply.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.name << ": " << reply;
    }
    // A replay is told its nonce is stale: a client that made it retries with the
    // fresh nonce rather than asking its user.
    std::string replay = http_exchange(web_test_server::port, "GET /get_sys HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                                                                  digest_answer(nonce, "GET", "/get_sys", "00000001") +
                                                                  "\r\n\r\n");
    EXPECT_NE(replay.find("stale=true"), std::string::npos) << replay;
    // curl answers the challenge for a target with a query and for HEAD.
    EXPECT_EQ(curl_status("/get_sys?x=1,2", {"--digest", "-u", "admin:tulip"}), 200);
    EXPECT_EQ(curl_status("/get_sys", {"--digest", "-u", "admin:tulip", "-I"}), 200);
}

TEST_F(web_server, exact_404_and_dot_dot_slash_removal)
{
    EXPECT_EQ(http_exchange(web_test_server::port, "GET /missing.html HTTP/1.1\r\nHost: x\r\n\r\n"),
              "HTTP/1.1 404 Not Found\r\nAccept-Ranges: bytes\r\nContent-Length: 14\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n\r\n404 Not Found\n");
    std::string ok = http_exchange(web_test_server::port, "GET /....//index.html HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(ok, "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(strlen(k_index)) +
                      "\r\nContent-Type: text/html; charset=utf-8\r\nAccess-Control-Allow-Origin: *\r\n\r\n" + k_index);
    // Out of web/ by "../" or by naming a directory: not served.
    g_system_config.http_no_auth = 1;
    EXPECT_EQ(curl_status("/../../../../etc/passwd", {"--path-as-is"}), 404);
    EXPECT_EQ(curl_status("/..", {"--path-as-is"}), 404);
    EXPECT_EQ(curl_status("/%2e%2e/%2e%2e/etc/passwd", {"--path-as-is"}), 404);
}

// The peer has closed the connection: what was left has been read and the next
// read finds the end.
// Whether the server ends the connection after what it sent; waits less than the
// request time-out after which the server ends any quiet connection, so that only a
// close that follows the reply itself counts.
bool peer_closed(int fd)
{
    read_some(fd, 1 << 20, (tcp_request_timeout_s - 5) * 1000);
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

TEST_F(web_server, head_connection_close_and_error_replies)
{
    // curl sees each error with a short text body that says what went wrong, and
    // plain text labelled as such.
    struct curl_case {
        const char* path;
        std::vector<std::string> args;
        std::string seen;  // body|status|content type
    } cases[] = {
        {"/missing.html", {}, "404 Not Found\n|404|text/plain; charset=utf-8"},
        {"/get_sys", {}, "401 Unauthorized\n|401|text/plain; charset=utf-8"},
        {"/get_sys", {"--digest", "-u", "admin:wrong"}, "401 Unauthorized\n|401|text/plain; charset=utf-8"},
        {"/echo?a=1", {"-u", "admin:tulip"}, "a=1;|200|text/plain"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"curl", "-s", "-w", "|%{http_code}|%{content_type}"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(url(c.path));
        std::string out;
        ASSERT_EQ(run_program(argv, &out), 0) << c.path;
        EXPECT_EQ(out, c.seen) << c.path;
    }

    // Live routes: stream 2 has a playlist of one segment and its snapshot (no
    // picture yet) but neither TS nor FLV; stream 3's encoder failed.
    orla::shared_buffer segment;
    const uint8_t ts[188] = {0x47, 0x1f, 0xff, 0x10};
    ASSERT_TRUE(segment.buf->assign(ts, sizeof ts));
    segment.aux[0] = 1000;
    segment.pts = 5;
    web_push_hls_segment(2, segment);
    g_group_config[0].stream[2].http_hls_enable = 1;
    set_encoder_state_probes(encoder_state_probes{nullptr, [](int group, int stream) {
                                                      return group == 0 && stream == 3;
                                                  }});
    const std::string off_head = "HTTP/1.1 404 Not Found\r\nAccept-Ranges: bytes\r\nContent-Length: 14\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    const std::string failed_head = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 41\r\n"
                                    "Content-Type: text/plain; charset=utf-8\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
    const std::string playlist_head = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: ";
    const std::string jpeg_head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: image/jpeg\r\n"
                                  "Cache-Control: no-cache\r\nAccess-Control-Allow-Origin: *\r\nServer: Nodu\r\n\r\n";
    const std::string segment_reply = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 188\r\n"
                                      "Content-Type: application/octet-stream\r\nAccess-Control-Allow-Origin: *\r\n"
                                      "Connection: keep-alive\r\n\r\n" +
                                      std::string(reinterpret_cast<const char*>(ts), sizeof ts);

    // HEAD: the head a GET would get, with its Content-Length, and no body; with
    // "Connection: close" the server closes once it has answered, whether the
    // session or the route's handler queued the reply.
    const std::string index_head = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: " +
                                   std::to_string(strlen(k_index)) +
                                   "\r\nContent-Type: text/html; charset=utf-8\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
    struct raw_head_case {
        const char* request;
        std::string reply;
        bool whole = true;  // else the reply's start
    } heads[] = {
        {"HEAD /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", index_head},
        {"GET /index.html HTTP/1.1\r\nHost: x\r\nconnection: Close\r\n\r\n", index_head + k_index},
        {"HEAD /missing.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nAccept-Ranges: bytes\r\nContent-Length: 14\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n"},
        // A live stream: the head a GET gets before the stream, alone.
        {"HEAD /0.ts HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n"
         "Access-Control-Allow-Origin: *\r\nServer: Nodu\r\n\r\n"},
        // HTTP/1.0 closes unless it asks to keep the connection.
        {"GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n", index_head + k_index},
        // One byte range of a file.
        {"GET /index.html HTTP/1.1\r\nHost: x\r\nRange: bytes=1-4\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 1-4/" +
             std::to_string(strlen(k_index)) +
             "\r\nContent-Length: 4\r\nContent-Type: text/html; charset=utf-8\r\nAccess-Control-Allow-Origin: *"
             "\r\n\r\nhtml"},
        {"GET /index.html HTTP/1.1\r\nHost: x\r\nRange: bytes=999-\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 416 Range Not Satisfiable\r\nAccept-Ranges: bytes\r\nContent-Range: bytes */" +
             std::to_string(strlen(k_index)) +
             "\r\nContent-Length: 0\r\nContent-Type: text/html; charset=utf-8\r\nAccess-Control-Allow-Origin: *"
             "\r\n\r\n"},
        {"HEAD /echo?a=1&user=admin&pass=tulip HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 26\r\nContent-Type: text/plain\r\n"
         "Access-Control-Allow-Origin: *\r\n\r\n"},
        // Replies that the live routes' handlers queue themselves.
        {"GET /2.m3u8 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", playlist_head, false},
        {"GET /2.m3u8 HTTP/1.0\r\nHost: x\r\n\r\n", playlist_head, false},
        {"HEAD /2.m3u8 HTTP/1.0\r\nHost: x\r\n\r\n", playlist_head, false},
        {"GET /2.jpg HTTP/1.0\r\nHost: x\r\n\r\n", jpeg_head},
        {"GET /2.jpg HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", jpeg_head},
        {"GET /2_5.ts HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", segment_reply},
        {"GET /x/2_5.ts HTTP/1.0\r\nHost: x\r\n\r\n", segment_reply},
        // Routes that refuse their viewers, for GET and HEAD alike.
        {"GET /2.flv HTTP/1.0\r\nHost: x\r\n\r\n", off_head + "404 Not Found\n"},
        {"HEAD /2.flv HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", off_head},
        {"HEAD /2.ts HTTP/1.0\r\nHost: x\r\n\r\n", off_head},
        {"GET /3.jpg HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         failed_head + "503 the stream's encoder failed to start\n"},
        {"HEAD /3.jpg HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", failed_head},
        {"HEAD /3.m3u8 HTTP/1.0\r\nHost: x\r\n\r\n", off_head},
    };
    for (const auto& h : heads) {
        int fd = connect_loopback(web_test_server::port);
        ASSERT_GE(fd, 0);
        send_all(fd, h.request);
        std::string reply = read_response(fd);
        if (h.whole)
            EXPECT_EQ(reply, h.reply) << h.request;
        else
            EXPECT_EQ(reply.substr(0, h.reply.size()), h.reply) << h.request;
        EXPECT_TRUE(peer_closed(fd)) << h.request;
        close(fd);
    }
    // A live stream follows its head on the connection whatever the request asked.
    {
        int fd = connect_loopback(web_test_server::port);
        ASSERT_GE(fd, 0);
        send_all(fd, "GET /0.ts HTTP/1.0\r\nHost: x\r\n\r\n");
        EXPECT_EQ(read_some(fd, 15, 3000), "HTTP/1.1 200 OK");
        read_some(fd, 1 << 20, 500);
        char c;
        EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), -1) << "the stream's connection stays open";
        close(fd);
    }
    g_group_config[0].stream[2].http_hls_enable = 0;
    set_encoder_state_probes(encoder_state_probes{});
    // HTTP/1.0 that asks to keep the connection keeps it.
    {
        int fd = connect_loopback(web_test_server::port);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < 2; ++i) {
            send_all(fd, "GET /index.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
            EXPECT_EQ(read_response(fd), index_head + k_index) << i;
        }
        close(fd);
    }
    // The closing request's pipelined successor is not answered.
    int fd = connect_loopback(web_test_server::port);
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                 "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(read_response(fd), index_head + k_index);
    EXPECT_TRUE(peer_closed(fd));
    close(fd);

    // curl keeps one connection for two requests unless it asks for the close.
    for (const bool ask_close : {false, true}) {
        std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects}"};
        if (ask_close) argv.insert(argv.end(), {"-H", "Connection: close"});
        argv.insert(argv.end(), {url("/index.html"), url("/index.html")});
        std::string out;
        ASSERT_EQ(run_program(argv, &out), 0);
        EXPECT_EQ(out, ask_close ? "11" : "10") << ask_close;
    }
}

struct raw_case {
    const char* name;
    std::string request;
    std::string status; // expected start of the reply
};

TEST_F(web_server, malformed_requests_get_a_clear_error)
{
    raw_case cases[] = {
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"garbage", "BLAH\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bad version", "GET / HTTP/1.x\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"other major version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"NUL bytes", std::string("GET /ind\0ex.html HTTP/1.1\r\nHost: x\r\n\r\n", 38), "HTTP/1.1 40"},
        {"bad percent-encoding", "GET /a%zz%4?x=%zz&%%=1 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 401"},
        {"unknown file", "GET /nofile.html HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"huge length", "POST /set_sys HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.1 413"},
        {"other method", "DELETE /index.html HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
        {"unknown method", "BREW / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
        {"chunked", "POST /set_sys HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 501 Not Implemented"},
        {"chunked and length", "POST /set_sys HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"two lengths", "POST /set_sys HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         "HTTP/1.1 400 Bad Request"},
        {"signed length", "POST /set_sys HTTP/1.1\r\nHost: x\r\nContent-Length: +0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        std::string reply = http_exchange(web_test_server::port, c.request);
        EXPECT_EQ(reply.substr(0, c.status.size()), c.status) << c.name << ": " << reply;
    }
}

// A head whose lines another peer could split otherwise (a bare LF or CR, a folded
// line) is refused and the connection closed: the body that such a head carries,
// here a whole request, is never answered as the next request.
TEST_F(web_server, heads_with_bare_line_breaks_or_folded_lines_are_refused_and_closed)
{
    const std::string inner = "GET /echo?smuggled=1 HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46dHVsaXA=\r\n\r\n";
    const std::string length = "Content-Length: " + std::to_string(inner.size());
    struct {
        const char* name;
        std::string head;
    } cases[] = {
        {"bare LF before the length", "POST /index.html HTTP/1.1\r\nHost: x\r\nX: a\n" + length + "\r\n\r\n"},
        {"bare CR before the length", "POST /index.html HTTP/1.1\r\nHost: x\r\nX: a\r" + length + "\r\n\r\n"},
        {"folded length", "POST /index.html HTTP/1.1\r\nHost: x\r\nX: a\r\n " + length + "\r\n\r\n"},
        {"bare LF after the request line", "POST /echo HTTP/1.1\n" + length + "\r\n\r\n"},
        // A head of bare LFs never ends for this server: refused as it arrives.
        {"LF line ends throughout", "POST /echo HTTP/1.1\n" + length + "\n\n"},
    };
    for (const auto& c : cases) {
        int fd = connect_loopback(web_test_server::port);
        ASSERT_GE(fd, 0);
        send_all(fd, c.head + inner);
        const std::string reply = read_response(fd);
        EXPECT_EQ(reply.substr(0, 24), "HTTP/1.1 400 Bad Request") << c.name << ": " << reply;
        // Nothing after the refusal: the inner request got no answer.
        EXPECT_EQ(read_some(fd, 1 << 16, 500), "") << c.name;
        EXPECT_TRUE(peer_closed(fd)) << c.name;
        close(fd);
    }
    // Sent a byte at a time, the bare LF is refused before any blank line arrives.
    int fd = connect_loopback(web_test_server::port);
    ASSERT_GE(fd, 0);
    for (char ch : std::string("GET /index.html HTTP/1.1\r\nHost: x\n"))
        send_all(fd, std::string(1, ch));
    EXPECT_EQ(read_response(fd).substr(0, 24), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(peer_closed(fd));
    close(fd);
}

TEST_F(web_server, oversized_head_is_refused_and_closed)
{
    int fd = connect_loopback(web_test_server::port);
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /index.html HTTP/1.1\r\nHost: x\r\nX: " + std::string(20000, 'a'));
    std::string reply = read_response(fd);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 431") << reply;
    send_all(fd, "\r\n\r\n");
    EXPECT_EQ(read_some(fd, 1, 300), ""); // nothing more is answered on it
    close(fd);
}

TEST_F(web_server, refused_body_is_skipped_and_the_connection_stays_usable)
{
    int fd = connect_loopback(web_test_server::port);
    ASSERT_GE(fd, 0);
    const size_t length = 3 * 1024 * 1024;
    send_all(fd, "POST /set_sys HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
    EXPECT_EQ(read_response(fd).substr(0, 12), "HTTP/1.1 413");
    send_all(fd, std::string(length, 'x'));
    send_all(fd, "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(read_response(fd).substr(0, 15), "HTTP/1.1 200 OK");
    close(fd);
}

TEST_F(web_server, upload_is_authenticated_before_its_body)
{
    std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XYZ\r\n"
                       "Content-Length: 100000\r\n";
    int fd = connect_loopback(web_test_server::port);
    ASSERT_GE(fd, 0);
    send_all(fd, head + "\r\n"); // no body byte sent yet
    EXPECT_EQ(read_response(fd).substr(0, 12), "HTTP/1.1 401");
    send_all(fd, std::string(100000, 'u'));
    send_all(fd, "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(read_response(fd).substr(0, 15), "HTTP/1.1 200 OK");
    close(fd);
    // With credentials it reaches the upload handling.
    fd = connect_loopback(web_test_server::port);
    send_all(fd, head + "Authorization: Basic YWRtaW46dHVsaXA=\r\n\r\n");
    std::string reply = read_response(fd);
    EXPECT_EQ(reply.find("HTTP/1.1 401"), std::string::npos) << reply;
    close(fd);
}

TEST_F(web_server, pipelined_split_and_truncated_requests)
{
    int fd = connect_loopback(web_test_server::port);
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /missing.html HTTP/1.1\r\nHost: x\r\n\r\nGET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(read_response(fd).substr(0, 12), "HTTP/1.1 404");
    EXPECT_EQ(read_response(fd).substr(0, 12), "HTTP/1.1 200");
    std::string request = "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n";
    for (char c : request) {
        EXPECT_EQ(read_some(fd, 1, 0), "");
        send_all(fd, std::string(1, c));
    }
    EXPECT_EQ(read_response(fd).substr(0, 12), "HTTP/1.1 200");
    // A body that never completes gets no reply and blocks nobody else.
    send_all(fd, "POST /set_sys?user=admin&pass=tulip HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
    EXPECT_EQ(read_some(fd, 1, 200), "");
    EXPECT_EQ(http_exchange(web_test_server::port, request).substr(0, 12), "HTTP/1.1 200");
    // A POST's fields end at its Content-Length: the pipelined next request is not
    // read as more fields.
    close(fd);
    fd = connect_loopback(web_test_server::port);
    send_all(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46dHVsaXA=\r\nContent-Length: 7\r\n\r\n"
                 "a=1&b=2POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46dHVsaXA=\r\nContent-Length: 3\r\n\r\nc=3");
    std::string first = read_response(fd);
    EXPECT_EQ(first.substr(first.find("\r\n\r\n") + 4), "a=1;b=2;") << first;
    std::string second = read_response(fd);
    EXPECT_EQ(second.substr(second.find("\r\n\r\n") + 4), "c=3;") << second;
    close(fd);
    // Any request's body is its body, never the next request: a GET's body here
    // holds a request line that is not answered; without a length, a POST has no
    // body and what follows is the next request.
    fd = connect_loopback(web_test_server::port);
    const std::string inner = "GET /missing.html HTTP/1.1\r\nHost: x\r\n\r\n";
    send_all(fd, "GET /echo?a=1 HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46dHVsaXA=\r\nContent-Length: " +
                     std::to_string(inner.size()) + "\r\n\r\n" + inner +
                     "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46dHVsaXA=\r\n\r\n" +
                     "GET /echo?b=2 HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46dHVsaXA=\r\n\r\n");
    for (const char* body : {"a=1;", "", "b=2;"}) {
        const std::string reply = read_response(fd);
        EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply;
        EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), body) << reply;
    }
    close(fd);
    // The second port serves as well.
    EXPECT_EQ(http_exchange(web_test_server::second_port, request).substr(0, 12), "HTTP/1.1 200");
}

} // namespace
