// No secret value reaches the log: every secret a setter takes, sent in a request
// line and handled by its setter, leaves no trace in what the unit prints; and the
// masking rule's own cases.
#include "tests/webapi/webapi_fixture.h"

#include "core/secret_params.h"
#include "core/settings.h"
#include "core/settings_keys.h"
#include "web/api_advanced.h"
#include "web/api_io.h"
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
            EXPECT_NE(printed.find(std::string(s.param) + "=***"), std::string::npos) << printed;
            EXPECT_NE(printed.find("udp_ttl=9"), std::string::npos) << printed;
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
        {"/set_output?id=0|srt_key=k1|gb28181_user_pwd=p2|x=3", "/set_output?id=0|srt_key=***|gb28181_user_pwd=***|x=3"},
        {"/set_sys?WIFI_PSK=abc;G4_Password=def", "/set_sys?WIFI_PSK=***;G4_Password=***"},
        {"/set_sys?ap0_psk=abc&wifi_hostap_psk=def", "/set_sys?ap0_psk=***&wifi_hostap_psk=***"},
        {"/a=b?pass=x", "/a=b?pass=***"},
        {"/a?pass=x?y=1&z=2", "/a?pass=***&z=2"},
        {"/a?hls_publish_uri=https://h/p?key=1&password=2", "/a?hls_publish_uri=https://h/p?key=1&password=***"},
        {"GET /a?srt_key=x HTTP/1.1", "GET /a?srt_key=*** HTTP/1.1"},
        {"/a?srt_key", "/a?srt_key"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(masked_params(c.in), c.out) << c.in;
    for (const char* name : {"html_password", "srt_key", "gb28181_user_pwd", "g4_password", "wifi_psk", "psk", "pass"})
        EXPECT_TRUE(is_secret_param(name)) << name;
    for (const char* name : {"user", "srt_key_enable", "g4_username", "bypass", "pskx", ""})
        EXPECT_FALSE(is_secret_param(name)) << name;
}

} // namespace
