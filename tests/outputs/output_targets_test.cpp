// The targets an output can open, read with the output's own parser: every part of a
// push URL missing or out of range (scheme, host, port, path), each address class for
// the UDP outputs, and the HLS upload's page keeping its query.
#include "outputs/hls_publisher.h"
#include "outputs/output_targets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct target_case {
    std::string target;
    std::string problem; // "" taken; else a part of the reason
};

void check(std::string (*problem_of)(const std::string&), const std::vector<target_case>& cases)
{
    for (const target_case& c : cases) {
        const std::string problem = problem_of(c.target);
        if (c.problem.empty()) {
            EXPECT_EQ(problem, "") << c.target;
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.target << " -> " << problem;
        }
    }
}

} // namespace

TEST(output_targets, rtmp_and_rtsp_push_urls)
{
    check(rtmp_push_target_problem,
          {
              {"rtmp://10.0.0.5/live/key", ""},
              {"rtmp://user:secret@push.example:1935/live/key?token=a", ""},
              {"rtmps://push.example/app/key", ""},
              {"rtmpt://push.example:80/app", ""},
              {"rtsp://10.0.0.5/", ""},
              {"rtsp://10.0.0.5:8554", ""},
              {"rtmp://h:65535/a/b", ""},
              {"rtmp://h:1/a", ""},
              // Scheme.
              {"RTMP://h/live/key", "must begin with"},
              {"rtmpe://h/live/key", "must begin with"},
              {"rtmp:/h/live/key", "must begin with"},
              {"http://h/live", "must begin with"},
              {"", "must begin with"},
              // Host.
              {"rtmp://", "no host"},
              {"rtmp:///live", "no host"},
              {"rtmp://user@:1935/live", "no host"},
              {"rtsp://", "no host"},
              {"rtmps://:443/app/key", "no host"},
              // Port.
              {"rtmp://h:0/live", "port not 1-65535"},
              {"rtmp://h:65536/live", "port not 1-65535"},
              {"rtmp://h:/live", "port not 1-65535"},
              {"rtsp://h:99999/x", "port not 1-65535"},
              // Application path.
              {"rtmp://h", "no application path"},
              {"rtmp://h/", "no application path"},
              {"rtmp://h:1935?x", "no application path"},
              // Address class of a literal host.
              {"rtmp://0.0.0.0/live/key", "names no destination"},
              {"rtmp://239.1.1.1/live/key", "multicast"},
              {"rtsp://255.255.255.255/x", "broadcast"},
              {"rtmp://250.1.1.1/live/key", "reserved"},
          });
    // A reason never repeats the URL (it may hold a stream key).
    EXPECT_EQ(rtmp_push_target_problem("rtmp://k3y@:0/live/k3y").find("k3y"), std::string::npos);
}

TEST(output_targets, srt_caller_urls)
{
    check(srt_push_target_problem,
          {
              {"srt://10.0.0.5:9000", ""},
              {"srt://push.example:9000?streamid=#!::r=live/k@x,m=publish&passphrase=abcdefghij", ""},
              {"srt://user@10.0.0.5:65535/path", ""},
              {"srt:/10.0.0.5:9000", "must begin with srt://"},
              {"udp://10.0.0.5:9000", "must begin with srt://"},
              {"srt://", "srt://HOST:PORT"},
              {"srt://:9000", "srt://HOST:PORT"},
              {"srt://h", "srt://HOST:PORT"},
              {"srt://h:", "srt://HOST:PORT"},
              {"srt://h:0", "srt://HOST:PORT"},
              {"srt://h:65536", "srt://HOST:PORT"},
              {"srt://h:9x", "srt://HOST:PORT"},
              {"srt://0.0.0.0:9000", "names no destination"},
              {"srt://224.0.0.1:9000", "multicast"},
          });
}

TEST(output_targets, hls_upload_urls_keep_their_query)
{
    check(hls_push_target_problem,
          {
              {"https://a.upload.example/http_upload_hls?cid=7305&copy=0&file=", ""},
              {"https://u:p%40ss@h.example:8443/up", ""},
              {"https://h/", ""},
              {"http://h/up", "must begin with https://"},
              {"https://", "no path"},
              {"https://h", "no path"},
              {"https://h?cid=1/x", "no path"},
              {"https:///up", "no host"},
              {"https://u@/up", "no host"},
              {"https://h:0/up", "port not 1-65535"},
              {"https://h:65536/up", "port not 1-65535"},
              {"https://h:/up", "port not 1-65535"},
              {"https://a%3Ab:p@h/up", "user name holding ':'"},
              {"https://0.0.0.0/up", "names no destination"},
          });
    hls_upload_url parts;
    ASSERT_EQ(parse_hls_upload_url("https://u:p%40ss@h.example:8443/http_upload_hls?cid=k&file=", parts), "");
    EXPECT_EQ(parts.server, "h.example");
    EXPECT_EQ(parts.port, 8443);
    EXPECT_EQ(parts.page, "/http_upload_hls?cid=k&file=");
    EXPECT_EQ(parts.user, "u");
    EXPECT_EQ(parts.password, "p@ss");
}

TEST(output_targets, udp_address_classes)
{
    // One address at each edge of each class.
    check(multicast_target_problem, {
                                        {"239.255.255.255", ""},
                                        {"224.0.0.251", ""},
                                        {"238.0.0.1", ""},
                                        {"192.168.1.255", ""},
                                        {"255.255.255.255", ""},
                                        {"1.0.0.0", ""},
                                        {"127.0.0.1", ""},
                                        {"0.0.0.0", "names no destination"},
                                        {"0.255.255.255", "names no destination"},
                                        {"240.0.0.0", "reserved"},
                                        {"255.255.255.254", "reserved"},
                                        {"1.2.3", "not an IPv4 address"},
                                        {"", "not an IPv4 address"},
                                    });
    check(unicast_target_problem, {
                                      {"192.168.1.20", ""},
                                      {"1.0.0.0", ""},
                                      {"223.255.255.255", ""},
                                      {"0.0.0.0", "names no destination"},
                                      {"255.255.255.255", "broadcast"},
                                      {"224.0.0.0", "multicast"},
                                      {"239.255.255.255", "multicast"},
                                      {"240.0.0.0", "reserved"},
                                      {"10.0.0.256", "not an IPv4 address"},
                                  });
}
