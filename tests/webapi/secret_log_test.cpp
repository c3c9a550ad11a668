// No secret value reaches the log: every secret a setter takes, sent in a request
// line and handled by its setter, leaves no trace in what the unit prints; and the
// masking rule's own cases.
#include "tests/webapi/webapi_fixture.h"

#include "core/secret_params.h"
#include "core/settings.h"
#include "core/settings_keys.h"
#include "web/api_advanced.h"
#include "web/api_io.h"
#include "web/api_maintenance.h"
#include "web/api_system.h"
#include "web/http_request.h"

#include <algorithm>

namespace {

class secret_log : public webapi_fixture {};

struct secret_setter {
    const char* route;
    api_handler_fn handler;
    const char* param;
};

// Every parameter by which a setter stores (or checks) a secret.
const std::vector<secret_setter> secret_setters = {
    {"/set_sys", api_set_sys, "html_password"},   {"/set_sys", api_set_sys, "old_password"},
    {"/set_sys", api_set_sys, "g4_password"},     {"/set_sys", api_set_sys, "wifi_hostap_psk"},
    {"/set_sys", api_set_sys, "wifi_psk"},        {"/set_output", api_set_output, "gb28181_user_pwd"},
    {"/set_output", api_set_output, "srt_key"},
};

TEST_F(secret_log, every_secret_key_has_a_setter_in_the_table)
{
    // The table above covers the key table: a new secret key needs its setter here.
    for_each_setting([&](const settings_key& key, const key_index&) {
        if (!key.secret()) return;
        const std::string name = key.name;
        const bool listed = std::any_of(secret_setters.begin(), secret_setters.end(), [&](const secret_setter& s) {
            const std::string param = s.param;
            return param.size() >= name.size() && param.compare(param.size() - name.size(), name.size(), name) == 0;
        });
        EXPECT_TRUE(listed) << name;
    });
}

TEST_F(secret_log, no_setter_prints_a_secret)
{
    const std::string secret = "Zq7Secret";
    for (const secret_setter& s : secret_setters) {
        SCOPED_TRACE(std::string(s.route) + " " + s.param);
        g_system_config.html_password = "tulip";
        g_system_config.wifi_dev_exist = 1;
        g_system_config.g4_dev_exist = 1;
        const std::string value = secret + s.param; // 8 bytes or more, as a passphrase must be
        for (const char* separator : {"&", "|"}) {
            const std::string request = std::string("GET ") + s.route + "?user=admin&pass=tulip" + separator +
                                        s.param + "=" + value + separator + "udp_ttl=9 HTTP/1.1\r\nHost: u\r\n\r\n";
            std::string method, path;
            http_params params;
            testing::internal::CaptureStdout();
            ASSERT_TRUE(http_parse_request(request, method, path, params));
            const std::string printed = testing::internal::GetCapturedStdout();
            EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
            if (separator[0] == '&') {
                EXPECT_NE(printed.find(std::string(s.param) + "=***"), std::string::npos) << printed;
                EXPECT_NE(printed.find("udp_ttl=9"), std::string::npos) << printed;
            } else {
                // "|" is a byte of the value: all after "pass=" is the password, masked.
                EXPECT_NE(printed.find("pass=***\n"), std::string::npos) << printed;
            }
        }
        api_params params = {{s.param, value}};
        if (std::string(s.param) == "html_password") params.push_back({"old_password", "tulip"});
        if (std::string(s.param) == "wifi_psk") params.push_back({"wifi_essid", "home"});
        testing::internal::CaptureStdout();
        call(s.handler, params);
        save_config(paths);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
    }
}

TEST(secret_params, the_masking_rule)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/get_sys?user=admin&pass=tulip&x=1", "/get_sys?user=admin&pass=***&x=1"},
        {"/a?bypass=1&passes=2", "/a?bypass=1&passes=2"},
        {"/a?pass=", "/a?pass=***"},
        {"/set_sys?old_password=tulip&html_password=S3cretNew", "/set_sys?old_password=***&html_password=***"},
        // A secret runs on to the next "&" or blank: the parser reads "abc;G4_Password=def"
        // and "k1|gb28181_user_pwd=p2|x=3" as one value each.
        {"/set_output?id=0|srt_key=k1|gb28181_user_pwd=p2|x=3", "/set_output?id=0|srt_key=***"},
        {"/set_sys?WIFI_PSK=abc;G4_Password=def", "/set_sys?WIFI_PSK=***"},
        {"/set_sys?g4_password=a;b\tc=d|x=1", "/set_sys?g4_password=***"},
        {"/set_sys?ap0_psk=abc&wifi_hostap_psk=def", "/set_sys?ap0_psk=***&wifi_hostap_psk=***"},
        {"/a=b?pass=x", "/a=b?pass=***"},
        {"/a?pass=x?y=1&z=2", "/a?pass=***&z=2"},
        {"/a?hls_publish_uri=https://h/p?key=1&password=2", "/a?hls_publish_uri=https://h/***&password=***"},
        {"/set_output?hls_publish_uri=https%3A%2F%2Fh%2Fu%3Fcid%3Dab12-cd34%26copy%3D0%26file%3D&x=1",
         "/set_output?hls_publish_uri=https://h/***&x=1"},
        {"GET /a?srt_key=x HTTP/1.1", "GET /a?srt_key=*** HTTP/1.1"},
        {"/a?srt_key", "/a?srt_key"},
        {"", ""},
        // A push URL is shown as scheme://host, decoded; all after the host is masked.
        {"/set_output?rtmp_publish_uri=rtmp%3A%2F%2Fa.example%2Flive2%2Fab12-cd34&x=1",
         "/set_output?rtmp_publish_uri=rtmp://a.example/***&x=1"},
        {"/set_output?srt_publish_uri=srt%3A%2F%2Fh%3A9000%3Fpassphrase%3DS3cret99%26latency%3D200",
         "/set_output?srt_publish_uri=srt://h:9000?***"},
        {"/a?passphrase=S3cret99&b=2", "/a?passphrase=***&b=2"},
        // Hostile forms: a lenient reader could read "pass" after any "?", "&" or "|",
        // and decodes names; whatever it could take as a secret is masked.
        {"/get_version?rtmp_publish_uri=x?user=admin?pass=tulip", "/get_version?rtmp_publish_uri=***"},
        {"/a?srt_publish_uri=h:9000?passphrase=S3cret&x=1", "/a?srt_publish_uri=***&x=1"},
        {"/a?hls_publish_uri=h%2Fu%3Fpass%3Dtulip", "/a?hls_publish_uri=***"},
        {"/a?rtmp_publish_uri=rtmp%3A%2F%2Fh%2Fapp%2Fkey|pass=x", "/a?rtmp_publish_uri=rtmp://h/***"},
        {"/a?pa%73s=tulip&%70ass=t2", "/a?pa%73s=***&%70ass=***"},
        {"/a?pass=a&x=1&pass=b|pass=c", "/a?pass=***&x=1&pass=***"},
        {"/a?pass=ab|cd&x=1", "/a?pass=***&x=1"},
        {"/a?x=a=b?pass=t&y=p?pass=u", "/a?x=a=b?pass=***&y=p?pass=***"},
        {"/a?x=1 pass=t", "/a?x=1 pass=***"},
        {"/a?rtmp_publish_uri=rtmp_publish_uri%3Drtmp_publish_uri%253Drtmp_publish_uri%25253Drtmp_publish_uri"
         "%2525253Drtmp_publish_uri%252525253Dx",
         "/a?rtmp_publish_uri=***"},
    };
    for (const auto& c : cases) EXPECT_EQ(masked_params(c.in), c.out) << c.in;
    for (const char* name : {"html_password", "srt_key", "gb28181_user_pwd", "g4_password", "wifi_psk", "psk", "pass"})
        EXPECT_TRUE(is_secret_param(name)) << name;
    for (const char* name : {"user", "srt_key_enable", "g4_username", "bypass", "pskx", ""})
        EXPECT_FALSE(is_secret_param(name)) << name;
}

// Every form in which a request (query, form body, RTSP request line, the reply lines
// that name what was refused) can carry a secret: "K3y" stands for it and must never
// be shown; the rest of the text stays as it came.
TEST(secret_params, hostile_forms_are_masked)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        // Push URLs without a scheme: nothing tells host from key.
        {"/set_output?input=0&output=0&rtmp_publish_uri=192.168.1.1/live/K3y&x=1",
         "/set_output?input=0&output=0&rtmp_publish_uri=***&x=1"},
        {"/a?srt_publish_uri=192.168.1.1:9000?passphrase=K3y", "/a?srt_publish_uri=***"},
        {"/a?hls_publish_uri=a.upload.example/http_upload_hls?cid=K3y&copy=0", "/a?hls_publish_uri=***&copy=0"},
        {"/a?rtmp_publish_uri=K3y", "/a?rtmp_publish_uri=***"},
        // With a scheme: user information, path and query all masked.
        {"/a?rtmp_publish_uri=rtmp://h/live/K3y", "/a?rtmp_publish_uri=rtmp://h/***"},
        {"/a?rtmp_publish_uri=rtmp://admin:K3y@h:1935/live/K3y", "/a?rtmp_publish_uri=rtmp://***"},
        {"/a?srt_publish_uri=srt://h:9000?streamid=K3y&passphrase=K3y", "/a?srt_publish_uri=srt://h:9000?***&passphrase=***"},
        {"/a?rtmp_publish_uri=rtmp%3A%2F%2Fh%26pass%3DK3y%2Flive", "/a?rtmp_publish_uri=rtmp://***"},
        {"/a?rtmp_publish_uri=", "/a?rtmp_publish_uri="},
        // Malformed pairs.
        {"/set_output?input=0&rtmp_publish_uri==rtmp://host/live/K3y", "/set_output?input=0&rtmp_publish_uri=***"},
        {"/set_output?input=0&&&rtmp_publish_uri&=rtmp://host/live/K3y&x=1",
         "/set_output?input=0&&&rtmp_publish_uri&=***&x=1"},
        {"/a?srt_key==K3y&x=1", "/a?srt_key=***&x=1"},
        {"/a?srt_key&K3y&x=1", "/a?srt_key&***&x=1"},
        {"/a?srt_key&&|=K3y", "/a?srt_key&&|=***"},
        {"/a?srt_key&x=1", "/a?srt_key&x=1"},
        {"/a?=K3y&x=1", "/a?=***&x=1"},
        {"/a?x=srt_key=K3y&y=2", "/a?x=srt_key=***&y=2"},
        {"/a?x==srt_key=K3y", "/a?x==srt_key=***"},
        {"/a?x=a=b=c", "/a?x=a=b=c"},
        // A key repeated.
        {"/a?srt_key=K3y&srt_key=K3y|srt_key=K3y", "/a?srt_key=***&srt_key=***"},
        {"/a?rtmp_publish_uri=rtmp://h/live/K3y&rtmp_publish_uri=h/live/K3y",
         "/a?rtmp_publish_uri=rtmp://h/***&rtmp_publish_uri=***"},
        // Percent-encoded names and values, "+" for a blank, letters of either case.
        {"/a?rtmp%5Fpublish%5Furi=rtmp%3A%2F%2Fh%2Flive%2FK3y", "/a?rtmp%5Fpublish%5Furi=rtmp://h/***"},
        {"/a?rtmp%5Fpublish%5Furi%3Drtmp://h/live/K3y&x=1", "/a?***&x=1"},
        {"/a?srt%5Fkey%3DK3y&x=1", "/a?***&x=1"},
        {"/a?x=srt_key%3DK3y", "/a?x=***"},
        {"/a?%73rt_key=K3y", "/a?%73rt_key=***"},
        {"/a?srt_key=%3DK3y", "/a?srt_key=***"},
        {"/a?x%26srt_key=K3y", "/a?x%26srt_key=***"},
        {"/a?+srt_key+=K3y&%20gb28181_user_pwd%09=K3y", "/a?+srt_key+=***&%20gb28181_user_pwd%09=***"},
        {"/a?SRT_KEY=K3y&Rtmp_Publish_Uri=RTMP://h/live/K3y&PassPhrase=K3y",
         "/a?SRT_KEY=***&Rtmp_Publish_Uri=RTMP://h/***&PassPhrase=***"},
        {"/a?srt_key=K3y%0D%0Aget:/forged", "/a?srt_key=***"},
        // Credentials and every secret key.
        {"/get_sys?user=admin&pass=K3y", "/get_sys?user=admin&pass=***"},
        {"/a?password=K3y&old_password=K3y&html_password=K3y", "/a?password=***&old_password=***&html_password=***"},
        {"/a?gb28181_user_pwd=K3y&g4_password=K3y&wifi_psk=K3y&wifi_hostap_psk=K3y",
         "/a?gb28181_user_pwd=***&g4_password=***&wifi_psk=***&wifi_hostap_psk=***"},
        // A form body: the first pair starts the text.
        {"srt_key=K3y&rtmp_publish_uri=rtmp%3A%2F%2Fh%2Flive%2FK3y", "srt_key=***&rtmp_publish_uri=rtmp://h/***"},
        {"rtmp_publish_uri==rtmp://h/live/K3y", "rtmp_publish_uri=***"},
        // RTSP request paths and lines.
        {"/0?user=admin&pass=K3y", "/0?user=admin&pass=***"},
        {"/0?password=K3y", "/0?password=***"},
        {"DESCRIBE rtsp://127.0.0.1/0?user=admin&pass=K3y RTSP/1.0", "DESCRIBE rtsp://127.0.0.1/0?user=admin&pass=*** RTSP/1.0"},
        {"XYZ?pass=K3y", "XYZ?pass=***"},
        // The reply lines that name what a setter refused.
        {"srt_key=K3y: refused: unknown key\n", "srt_key=*** refused: unknown key\n"},
        {"rtmp_publish_uri==rtmp://h/live/K3y: refused: not a name=value pair\n",
         "rtmp_publish_uri=*** refused: not a name=value pair\n"},
        {"=rtmp://h/live/K3y: refused: not a name=value pair\n", "=*** refused: not a name=value pair\n"},
        // Nothing secret: shown as it came.
        {"/get_output?input=0&output=0", "/get_output?input=0&output=0"},
        {"/a?srt_key_enable=1&rtmp_publish_enable=1", "/a?srt_key_enable=1&rtmp_publish_enable=1"},
        {"/tmp//web//index.html", "/tmp//web//index.html"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(masked_params(c.in), c.out) << c.in;
        EXPECT_EQ(masked_params(c.in).find("K3y"), std::string::npos) << c.in;
    }
}

// The log form of a push URL (the request log's and the outputs' own lines).
TEST(secret_params, loggable_url_keeps_only_scheme_and_host)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"rtmp://a.rtmp.example/live2/ab12-cd34", "rtmp://a.rtmp.example/***"},
        {"rtmps://h:443/app/key?auth=1", "rtmps://h:443/***"},
        {"rtmp://[::1]:1935/live/key", "rtmp://[::1]:1935/***"},
        {"srt://h:9000?passphrase=S3cret99", "srt://h:9000?***"},
        {"srt://h:9000", "srt://h:9000"},
        {"udp://239.1.1.1:1234", "udp://239.1.1.1:1234"},
        {"https://a.upload.example/http_upload_hls?cid=7305", "https://a.upload.example/***"},
        {"rtmp://h#key", "rtmp://h#***"},
        // User information, even when its password holds "/" or "?".
        {"https://u:pw@h/up", "https://***"},
        {"rtmp://u:p/w@h/live/key", "rtmp://***"},
        {"rtmp://u:p?w@h/live/key", "rtmp://***"},
        // Not a URL: masked whole.
        {"192.168.1.1/live/key", "***"},
        {"key", "***"},
        {"=rtmp://h/live/key", "***"},
        {"rtmp:/h/live/key", "***"},
        {"rtmp://h%26pass%3Dx/live", "rtmp://***"},
        {"rtmp://h\r\nforged", "rtmp://***"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loggable_url(c.in), c.out) << c.in;
        // A shown URL is its own log form.
        EXPECT_EQ(loggable_url(c.out), c.out) << c.in;
    }
}

TEST(secret_params, push_url_keys_are_masked)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"rtmp://a.rtmp.example/live2/ab12-cd34-ef56", "rtmp://a.rtmp.example/live2/********"},
        {"rtmps://h:443/app/key?auth=1", "rtmps://h:443/app/********"},
        {"RTMP://h/app/sub/key", "RTMP://h/app/********"},
        {"rtmp://h/live", "rtmp://h/live"},
        {"rtmp://h/live/", "rtmp://h/live/"},
        {"rtsp://user:pw@h:554/live/stream1", "rtsp://user:********@h:554/live/********"},
        {"rtsp://h/stream1", "rtsp://h/stream1"},
        {"srt://h:9000?streamid=x&passphrase=S3cret99&latency=200",
         "srt://h:9000?streamid=x&passphrase=********&latency=200"},
        {"srt://h:9000", "srt://h:9000"},
        // an HLS upload URL: the stream key "cid", tokens and user information
        {"https://a.upload.example/http_upload_hls?cid=7305-2846&copy=0&file=",
         "https://a.upload.example/http_upload_hls?cid=********&copy=0&file="},
        {"https://u:pw@h/up?file=&Token=t1&sig=s2&cidx=3", "https://u:********@h/up?file=&Token=********&sig=********&cidx=3"},
        {"https://h/up?cid=", "https://h/up?cid=********"},
        {"https://h/up", "https://h/up"},
        {"not a url", "not a url"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(masked_push_url(c.in), c.out) << c.in;

    // Sending the masked form back keeps the stored URL; any other text with the
    // mask in it is refused, so the mask itself is never stored.
    const std::string stored = "rtmp://h/live/ab12";
    const struct {
        std::string received;
        bool taken;
        std::string value;
    } back[] = {
        {"rtmp://h/live/********", true, stored},
        {"rtmp://h/live/new-key", true, "rtmp://h/live/new-key"},
        {"rtmp://other/live/********", false, ""},
        {"********", false, ""},
    };
    for (const auto& b : back) {
        std::string value;
        EXPECT_EQ(unmask_push_url(b.received, stored, value), b.taken) << b.received;
        if (b.taken) {
            EXPECT_EQ(value, b.value) << b.received;
        }
    }
}

TEST_F(secret_log, push_url_keys_are_masked_in_the_views_and_kept_when_sent_back)
{
    const std::string rtmp = "rtmp://a.rtmp.example/live2/ab12-cd34-ef56";
    const std::string srt = "srt://h:9000?passphrase=S3cret99";
    const std::string hls = "https://a.upload.example/http_upload_hls?cid=7305-2846-9173&copy=0&file=";
    api_reply reply =
        call(api_set_output, {{"rtmp_publish_uri", rtmp}, {"srt_publish_uri", srt}, {"hls_publish_uri", hls}});
    ASSERT_EQ(reply.second.substr(0, 7), "succeed");
    stream_config& st = g_group_config[0].stream[0];
    ASSERT_EQ(settings_text(st.rtmp_publish_uri), rtmp);
    ASSERT_EQ(settings_text(st.hls_publish_uri), hls);
    st.rtmp_publish_enable.store(1);
    st.srt_publish_enable.store(1);
    st.hls_publish_enable.store(1);

    // The status view names the push targets with their keys masked.
    const std::string status = call(api_get_status, {}).second;
    EXPECT_NE(status.find("<hls_publish_url0>https://a.upload.example/http_upload_hls?cid=********&amp;copy=0&amp;"
                          "file=</hls_publish_url0>"),
              std::string::npos)
        << status;
    for (const char* secret : {"ab12-cd34", "S3cret99", "7305-2846"}) EXPECT_EQ(status.find(secret), std::string::npos) << secret;

    const std::string view = call(api_get_output, {}).second;
    EXPECT_NE(view.find("<rtmp_publish_uri>rtmp://a.rtmp.example/live2/********</rtmp_publish_uri>"),
              std::string::npos) << view;
    EXPECT_NE(view.find("<srt_publish_uri>srt://h:9000?passphrase=********</srt_publish_uri>"), std::string::npos)
        << view;
    EXPECT_NE(view.find("<hls_publish_uri>https://a.upload.example/http_upload_hls?cid=********&amp;copy=0&amp;"
                        "file=</hls_publish_uri>"),
              std::string::npos)
        << view;
    for (const char* secret : {"ab12-cd34", "S3cret99", "7305-2846"}) EXPECT_EQ(view.find(secret), std::string::npos) << secret;

    // The page sends what it was shown: the stored URLs stay.
    reply = call(api_set_output, {{"rtmp_publish_uri", "rtmp://a.rtmp.example/live2/********"},
                                  {"srt_publish_uri", "srt://h:9000?passphrase=********"},
                                  {"hls_publish_uri", "https://a.upload.example/http_upload_hls?cid=********&copy=0&file="}});
    EXPECT_EQ(reply.second.substr(0, 7), "succeed");
    EXPECT_EQ(settings_text(st.rtmp_publish_uri), rtmp);
    EXPECT_EQ(settings_text(st.srt_publish_uri), srt);
    EXPECT_EQ(settings_text(st.hls_publish_uri), hls);
    // A changed host with the mask in place of a key is not stored.
    call(api_set_output, {{"rtmp_publish_uri", "rtmp://other.example/live2/********"},
                          {"hls_publish_uri", "https://other.example/http_upload_hls?cid=********&copy=0&file="}});
    EXPECT_EQ(settings_text(st.rtmp_publish_uri), rtmp);
    EXPECT_EQ(settings_text(st.hls_publish_uri), hls);
    // A new key is taken as sent.
    call(api_set_output, {{"hls_publish_uri", "https://a.upload.example/http_upload_hls?cid=new-key&copy=0&file="}});
    EXPECT_EQ(settings_text(st.hls_publish_uri), "https://a.upload.example/http_upload_hls?cid=new-key&copy=0&file=");
}

} // namespace
