// The whole unit in the sandbox: requests that carry a secret in each form a client
// can send it (query and form body over HTTP with curl, request lines over RTSP with
// ffprobe and a plain socket) are logged with the secret masked, and nothing the unit
// prints holds one.
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace unit_support;

namespace {

// Every secret sent below holds this mark; the web password is s3cr3t.
const std::string k_mark = "Zq7K";

// Small pictures keep the simulated encoders cheap.
const char* unit_settings = "html_password:s3cr3t\n"
                            "g0_vi_cap_width:160\ng0_vi_cap_height:90\n"
                            "g1_vi_cap_width:160\ng1_vi_cap_height:90\n"
                            "g2_vi_cap_width:160\ng2_vi_cap_height:90\n"
                            "g3_vi_cap_width:160\ng3_vi_cap_height:90\n";
const char* unit_inputs = "160x90@5,off,off,off";

// {S} in a request stands for a secret: k_mark and a number of its own.
std::string with_secret(std::string text, int n)
{
    for (size_t at = text.find("{S}"); at != std::string::npos; at = text.find("{S}"))
        text.replace(at, 3, k_mark + std::to_string(n) + "abcdef");
    return text;
}

class secret_log_unit : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("ENCODERD_SIM_INPUTS", unit_inputs, 1);
        ASSERT_TRUE(unit.start()) << unit.output();
        ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
        ASSERT_TRUE(unit.wait_for_port(554)) << unit.output();
    }

    // Waits until the unit has printed text after the first `from` bytes of its
    // output; false after 20 s.
    bool logged(size_t from, const std::string& text)
    {
        return wait_until([&] { return unit.output().find(text, from) != std::string::npos; }, 20000, 50);
    }

    unit_process unit{unit_settings};
};

TEST_F(secret_log_unit, no_form_of_a_secret_reaches_the_log)
{
    struct http_case {
        const char* request;  // path and query, {S} for a secret
        const char* body;     // a form body to POST, or null for a GET
        const char* logged;   // what the request log shows of it
    };
    const http_case http_cases[] = {
        // Push URLs with and without a scheme.
        {"/set_output?input=0&output=0&rtmp_publish_uri=192.168.1.1/live/{S}", nullptr,
         "get:/set_output?input=0&output=0&rtmp_publish_uri=***\n"},
        {"/set_output?input=0&output=0&srt_publish_uri=192.168.1.1:9000?passphrase={S}", nullptr,
         "get:/set_output?input=0&output=0&srt_publish_uri=***\n"},
        {"/set_output?input=0&output=0&hls_publish_uri=a.upload.example/http_upload_hls?cid={S}&copy=0", nullptr,
         "get:/set_output?input=0&output=0&hls_publish_uri=***&copy=0\n"},
        {"/set_output?input=0&output=0&rtmp_publish_uri=rtmp://h/live/{S}", nullptr,
         "get:/set_output?input=0&output=0&rtmp_publish_uri=rtmp://h/***\n"},
        {"/set_output?input=0&output=0&srt_publish_uri=srt%3A%2F%2Fh%3A9000%3Fpassphrase%3D{S}", nullptr,
         "get:/set_output?input=0&output=0&srt_publish_uri=srt://h:9000?***\n"},
        // Malformed pairs, a key repeated, encoded names, "+" for a blank, capitals.
        {"/set_output?input=0&output=0&rtmp_publish_uri==rtmp://host/live/{S}", nullptr,
         "get:/set_output?input=0&output=0&rtmp_publish_uri=***\n"},
        {"/set_output?input=0&output=0&&&rtmp_publish_uri&=rtmp://host/live/{S}", nullptr,
         "get:/set_output?input=0&output=0&&&rtmp_publish_uri&=***\n"},
        {"/set_output?input=0&output=0&srt_key={S}&srt_key={S}", nullptr,
         "get:/set_output?input=0&output=0&srt_key=***&srt_key=***\n"},
        {"/set_output?input=0&output=0&rtmp%5Fpublish%5Furi%3Drtmp%3A%2F%2Fh%2Flive%2F{S}", nullptr,
         "get:/set_output?input=0&output=0&***\n"},
        {"/set_output?input=0&output=0&srt%5Fkey=%3D{S}&SRT_KEY={S}&+gb28181_user_pwd+={S}", nullptr,
         "get:/set_output?input=0&output=0&srt%5Fkey=***&SRT_KEY=***&+gb28181_user_pwd+=***\n"},
        {"/set_output?input=0&output=0&srt_key&{S}", nullptr, "get:/set_output?input=0&output=0&srt_key&***\n"},
        // Credentials: the right password as parameters, wrong ones, the old password.
        {"/get_sys?user=admin&pass=s3cr3t", nullptr, "get:/get_sys?user=admin&pass=***\n"},
        {"/get_sys?user=admin&password={S}", nullptr, "get:/get_sys?user=admin&password=***\n"},
        {"/set_sys?old_password={S}&html_password={S}", nullptr, "get:/set_sys?old_password=***&html_password=***\n"},
        // Pairs after a path without "?" are no credentials (Digest logs in here), but the
        // missing file's name is still logged masked.
        {"/missing.html&user=admin&pass={S}", nullptr, "web//missing.html&user=admin&pass=***\n"},
        // Form bodies, with the same forms.
        {"/set_output?input=0&output=0", "rtmp_publish_uri==rtmp://h/live/{S}&srt_key%3D{S}&hls_publish_uri=h/u?cid={S}",
         "post:/set_output?input=0&output=0\n"},
        {"/set_output?input=0&output=0", "&&&rtmp_publish_uri&=rtmp://h/live/{S}&gb28181_user_pwd={S}",
         "post:/set_output?input=0&output=0\n"},
        {"/set_sys", "user=admin&pass=s3cr3t&wifi_psk={S}&g4_password={S}", "post:/set_sys\n"},
    };
    int n = 0;
    for (const http_case& c : http_cases) {
        const std::string request = with_secret(c.request, ++n);
        std::vector<std::string> argv = {"curl", "-s", "-g", "--path-as-is", "-m", "10", "-o", "/dev/null"};
        const bool with_params = request.find("pass=s3cr3t") != std::string::npos ||
                                 (c.body && std::string(c.body).find("pass=s3cr3t") != std::string::npos);
        if (!with_params) argv.insert(argv.end(), {"--digest", "-u", "admin:s3cr3t"});
        if (c.body) argv.insert(argv.end(), {"--data-binary", with_secret(c.body, n)});
        argv.push_back("http://127.0.0.1" + request);
        const size_t before = unit.output().size();
        EXPECT_EQ(run_command(argv).status, 0) << request;
        EXPECT_TRUE(logged(before, c.logged)) << request << "\n" << unit.output().substr(before);
    }

    // RTSP: ffprobe with credentials in the URL's query, then request lines over a socket.
    size_t before = unit.output().size();
    run_command({"timeout", "20", "ffprobe", "-v", "error", "-rtsp_transport", "tcp",
                 with_secret("rtsp://127.0.0.1/0?user=admin&pass={S}", ++n)});
    EXPECT_TRUE(logged(before, "rtsp:/0?user=admin&pass=***\n")) << unit.output();
    const struct {
        const char* request;
        const char* logged;
    } rtsp_cases[] = {
        {"DESCRIBE rtsp://127.0.0.1/0?user=admin&password={S} RTSP/1.0", "rtsp:/0?user=admin&password=***\n"},
        {"DESCRIBE rtsp://127.0.0.1/0?user=admin&pass=={S} RTSP/1.0", "rtsp:/0?user=admin&pass=***\n"},
        {"DESCRIBE rtsp://127.0.0.1/0?user=admin&pa%73s={S}|x=1 RTSP/1.0", "rtsp:/0?user=admin&pa%73s=***\n"},
        {"DESCRIBE rtsp://127.0.0.1/0?user=admin&&pass&={S} RTSP/1.0", "rtsp:/0?user=admin&&pass&=***\n"},
        {"DESCRIBE rtsp://admin:{S}@127.0.0.1/0 RTSP/1.0", "rtsp:/0\n"},
        {"XYZ?user=admin&pass={S} RTSP/1.0", "Rtsp Unknow XYZ?user=admin&pass=***\n"},
    };
    for (const auto& c : rtsp_cases) {
        const std::string line = with_secret(c.request, ++n);
        before = unit.output().size();
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(554);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << line;
        const std::string request = line + "\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n";
        EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size())) << line;
        EXPECT_TRUE(logged(before, c.logged)) << line << "\n" << unit.output();
        close(fd);
    }

    EXPECT_TRUE(unit.running());
    unit.stop();
    const std::string printed = unit.output();
    EXPECT_EQ(printed.find(k_mark), std::string::npos) << printed;
    EXPECT_EQ(printed.find("s3cr3t"), std::string::npos) << printed;
}

} // namespace
