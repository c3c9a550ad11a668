// How the setters of one running unit in the sandbox read a request and what they
// answer, over real HTTP: a table of request shapes sent with curl ('=' inside a
// value, the pairs of a POST's URL, credentials in a POST's URL, requests that name
// no setting, names and values that carry line breaks and NULs (raw NULs in a form
// body too), a 64 KB body, 10,000 pairs), and requests made at random from the key
// table and a hostile alphabet, after each of which the reply, the getters and the
// settings file agree, and which a restart of the unit keeps.
#include "tests/support/test_length.h"
#include "tests/support/unit_process.h"
#include "tests/webapi/key_value_cases.h"
#include "tests/webapi/unit_http_client.h"
#include "tests/webapi/unit_settings_view.h"

#include "core/secret_params.h"
#include "core/settings.h"
#include "core/settings_keys.h"
#include "core/text_utils.h"
#include "core/utf8_text.h"
#include "web/api_keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

using namespace unit_support;

namespace {

const char* const main_file = "/nodu/nodu.ini";
using credentials = unit_http_client::credentials;

class setter_requests_unit : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(start_quiet_unit(unit));
    }
    void TearDown() override { unit.stop(); }

    std::map<std::string, std::string> settings()
    {
        std::map<std::string, std::string> values;
        std::string bad;
        EXPECT_TRUE(parse_settings(read_file(main_file), values, bad)) << "settings file line: " << bad;
        return values;
    }

    unit_process unit{small_unit_settings()};
};

// curl with Digest (or no credentials): the reply's status and body.
struct curl_reply {
    int status = 0;
    std::string body;
};
curl_reply curl(const std::string& target, const std::string* body = nullptr, bool digest = true)
{
    std::vector<std::string> argv = {"curl", "-s", "-m", "30", "-w", "\n%{http_code}"};
    if (digest) argv.insert(argv.end(), {"--digest", "-u", "admin:tulip"});
    if (body) argv.insert(argv.end(), {"--data-binary", "@-"});
    argv.push_back("http://127.0.0.1" + target);
    const std::string out = run_command(argv, body ? *body : "").output;
    const size_t cut = out.rfind('\n');
    if (cut == std::string::npos) return {};
    return {atoi(out.c_str() + cut + 1), out.substr(0, cut)};
}

std::string get_body(const std::string& target) { return curl(target).body; }
std::string post_body(const std::string& target, const std::string& body) { return curl(target, &body).body; }

// A case's request: a GET target, or a POST target and its body after a space.
std::string send_case(const std::string& request)
{
    const size_t space = request.find(' ');
    return space == std::string::npos ? get_body(request) : post_body(request.substr(0, space), request.substr(space + 1));
}

std::string shown(const std::string& view, const std::string& tag)
{
    std::string value;
    view_element(get_body(view), tag, -1, value);
    return value;
}

const std::string osd = "/set_osd?input=0&enc_chn=0&osd_chn=0";
const std::string osd_view = "/get_osd?input=0&enc_chn=0&osd_chn=0";

TEST_F(setter_requests_unit, request_shapes_over_http)
{
    // '=' inside a value is part of it: stored whole, and credentials are compared whole.
    struct stored_case {
        std::string request; // GET target, or POST target then body after a space
        std::string reply;
        std::string view, tag, value;
    };
    const std::vector<stored_case> stored = {
        {osd + "&txt=x=y", "succeed", osd_view, "txt", "x=y"},
        {osd + "&txt=x=5=6", "succeed", osd_view, "txt", "x=5=6"},
        {"/set_osd input=0&enc_chn=0&osd_chn=0&txt=a==b", "succeed", osd_view, "txt", "a==b"},
        {osd + "&txt==lead", "succeed", osd_view, "txt", "=lead"},
        // A POST's URL pairs count, alone or beside its body's.
        {"/set_adv?hls_splitter_time=17 ", "succeed", "/get_adv", "hls_splitter_time", "17"},
        {"/set_adv?hls_splitter_time=16 ntp_server=pool.example.org", "succeed", "/get_adv", "hls_splitter_time", "16"},
        {"/set_adv?hls_splitter_time=16 ntp_server=pool.example.org", "succeed", "/get_adv", "ntp_server",
         "pool.example.org"},
        {"/set_osd?input=0&enc_chn=0 osd_chn=0&txt=url+and+body", "succeed", osd_view, "txt", "url and body"},
        // Only '&' separates pairs: '?', '|', '/', ':' and '@' belong to the value, raw or encoded.
        {osd + "&txt=a?b&x=44", "succeed", osd_view, "txt", "a?b"},
        {osd + "&txt=a?b&x=44", "succeed", osd_view, "x", "44"},
        {osd + "&txt=p|q/r:s@t?u=v", "succeed", osd_view, "txt", "p|q/r:s@t?u=v"},
        {"/set_osd?input=0 enc_chn=0&osd_chn=0&txt=b?o%3Fdy", "succeed", osd_view, "txt", "b?o?dy"},
        // Sign and zero forms: a number sent in another form than stored is named as stored.
        {"/set_adv?hls_splitter_time=007", "succeed\nhls_splitter_time: stored 7", "/get_adv", "hls_splitter_time", "7"},
        {"/set_adv?vmix_compatible=1", "succeed", "/get_adv", "vmix_compatible", "1"},
        {"/set_adv?vmix_compatible=-0", "failed\nvmix_compatible: refused: not a number (a '-' only where the range goes below 0)",
         "/get_adv", "vmix_compatible", "1"},
        {"/set_adv?vmix_compatible=00", "succeed\nvmix_compatible: stored 0", "/get_adv", "vmix_compatible", "0"},
        {"/set_adv?vmix_compatible=7", "succeed\nvmix_compatible: stored 1", "/get_adv", "vmix_compatible", "1"},
        {osd + "&x=-0", "succeed\nx: stored 0", osd_view, "x", "0"},
        {"/set_osd?input=-0&enc_chn=0&osd_chn=0&x=5",
         "failed\ninput: refused: not a number (a '-' only where the range goes below 0)\n"
         "enc_chn: refused: not stored because of input\nosd_chn: refused: not stored because of input\n"
         "x: refused: not stored because of input", osd_view, "x", "0"},
        // A text over its limit is refused alone: the request's other keys are stored.
        {osd + "&txt=" + std::string(300, 't') + "&x=41", "failed\ntxt: refused: longer than 256 bytes", osd_view, "x", "41"},
        {"/set_output?input=0&output=0&sap_name=" + std::string(300, 's') + "&ts_service_name=" + std::string(300, 'n') +
             "&venc_gop=61",
         "failed\nsap_name: refused: longer than 256 bytes\nts_service_name: refused: longer than 256 bytes",
         "/get_output?input=0&output=0", "venc_gop", "61"},
        // A rule line names the rule that applied.
        {"/set_output?input=0&output=0&rtsp_g711=0&rtsp_g711_8k=1",
         "failed\nrtsp_g711_8k: refused: off while rtsp_g711 is off", "/get_sys", "rtsp_g711_8k", "0"},
        // The same value twice counts once; empty pieces beside a setting are ignored.
        {"/set_adv?hls_splitter_time=15&hls_splitter_time=15&&", "succeed", "/get_adv", "hls_splitter_time", "15"},
    };
    for (const stored_case& c : stored) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(send_case(c.request), c.reply);
        EXPECT_EQ(shown(c.view, c.tag), c.value);
    }

    // Refused requests: the exact reply, and the settings file byte for byte as it was.
    const std::string cr_lf_name = "%0Atxt%3A%20stored%20evil=1";
    struct refused_case {
        std::string request;
        std::string reply;
    };
    const std::vector<refused_case> refused = {
        {"/set_adv?hls_splitter_time==5", "failed\nhls_splitter_time: refused: not a number"},
        {"/set_adv?hls_splitter_time=5=", "failed\nhls_splitter_time: refused: not a number"},
        // Nothing named, or only empty pieces, record indexes or credentials.
        {"/set_osd", "failed\nrequest: refused: names no setting"},
        {osd + "&&",
         "failed\nrequest: refused: names no setting\ninput: refused: not stored because of request\n"
         "enc_chn: refused: not stored because of request\nosd_chn: refused: not stored because of request"},
        {"/set_adv?&&|", "failed\n|: refused: not a name=value pair"},
        {"/set_adv?&&", "failed\nrequest: refused: names no setting"},
        {"/set_sys?user=admin&pass=tulip", "failed\nrequest: refused: names no setting"},
        {"/set_adv ", "failed\nrequest: refused: names no setting"},
        {"/set_adv?& &&", "failed\nrequest: refused: names no setting"},
        // A name given twice with different values: which one is meant is unclear.
        {"/set_adv?hls_splitter_time=9&hls_splitter_time=8", "failed\nhls_splitter_time: refused: given more than once with different values"},
        {"/set_adv?hls_splitter_time=9 hls_splitter_time=8", "failed\nhls_splitter_time: refused: given more than once with different values"},
        {"/set_osd?input=1 input=0&enc_chn=0&osd_chn=0&txt=z",
         "failed\ninput: refused: given more than once with different values\nenc_chn: refused: not stored because of "
         "input\nosd_chn: refused: not stored because of input\ntxt: refused: not stored because of input"},
        // Through URL and body in two sign forms: one clear refusal, a line per key.
        {"/set_adv?hls_splitter_time=5&vmix_compatible=1 hls_splitter_time=05",
         "failed\nhls_splitter_time: refused: given more than once with different values\n"
         "vmix_compatible: refused: not stored because of hls_splitter_time"},
        // A name cut at 64 bytes keeps its UTF-8 characters whole.
        {"/set_adv?" + std::string(63, 'n') + "%C3%A9=1", "failed\n" + std::string(63, 'n') + "...: refused: unknown key"},
        // Line breaks and NULs of names and values are escaped in the reply.
        {"/set_osd?input=3&enc_chn=3&osd_chn=3&" + cr_lf_name, "failed\n%0Atxt: stored evil: refused: unknown key"},
        {"/set_osd?input=3&enc_chn=3&osd_chn=3&a%0D%0Ab%00c=1", "failed\na%0D%0Ab%00c: refused: unknown key"},
        {"/set_osd?input=3&enc_chn=3&osd_chn=3 %0D%0Atxt=1", "failed\n%0D%0Atxt: refused: unknown key"},
        {"/set_osd?input=3&enc_chn=3&osd_chn=3&txt=a%0D%0Ab",
         "failed\ntxt: refused: holds characters that are not allowed\ninput: refused: not stored because of txt\n"
         "enc_chn: refused: not stored because of txt\nosd_chn: refused: not stored because of txt"},
        {"/set_adv?hls_splitter_time=%0D%0A", "failed\nhls_splitter_time: refused: not a number"},
    };
    const std::string before = read_file(main_file);
    for (const refused_case& c : refused) {
        SCOPED_TRACE(c.request);
        const std::string reply = send_case(c.request);
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(reply.find_first_of(std::string("\r\0", 2)), std::string::npos);
        EXPECT_EQ(read_file(main_file), before);
    }

    // A raw NUL in a form body is a byte of the name or value it stands in, refused as
    // an encoded %00 is; the pairs after it are read and answered as usual. Only the
    // file line of the pair stored beside it changes (none where the NUL refuses the
    // whole request).
    struct nul_case {
        std::string route, body, reply;
        std::string changed_key, changed_value;
    };
    const std::string nul(1, '\0');
    const std::vector<nul_case> nul_cases = {
        {"/set_adv", "k" + nul + "y=1&hls_splitter_time=5", "failed\nk%00y: refused: unknown key", "hls_splitter_time", "5"},
        {"/set_adv", nul + "=1&hls_splitter_time=6", "failed\n%00: refused: unknown key", "hls_splitter_time", "6"},
        {"/set_adv", "hls_splitter_time=2" + nul + "3&vmix_compatible=0", "failed\nhls_splitter_time: refused: not a number",
         "vmix_compatible", "0"},
        {"/set_adv", "vmix_compatible=" + nul + "&hls_splitter_time=7", "failed\nvmix_compatible: refused: not a number",
         "hls_splitter_time", "7"},
        {"/set_osd", "input=0&enc_chn=0&osd_chn=0&txt=a" + nul + "b&x=43",
         "failed\ntxt: refused: holds characters that are not allowed\ninput: refused: not stored because of txt\n"
         "enc_chn: refused: not stored because of txt\nosd_chn: refused: not stored because of txt\n"
         "x: refused: not stored because of txt", "", ""},
    };
    for (const nul_case& c : nul_cases) {
        SCOPED_TRACE(c.route + " " + url_encode(c.body));
        std::map<std::string, std::string> want = settings();
        if (!c.changed_key.empty()) {
            ASSERT_TRUE(want.count(c.changed_key)) << c.changed_key;
            EXPECT_NE(want[c.changed_key], c.changed_value) << "the case would show no change";
            want[c.changed_key] = c.changed_value;
        }
        EXPECT_EQ(post_body(c.route, c.body), c.reply);
        for (const auto& [key, value] : settings()) EXPECT_EQ(value, want[key]) << key;
    }

    // Credentials: compared whole, and taken from a POST's URL as from a GET's.
    EXPECT_EQ(curl("/get_adv?user=admin&pass=tulip", nullptr, false).status, 200);
    EXPECT_EQ(curl("/get_adv?user=admin&pass=tulip=wrong", nullptr, false).status, 401);
    EXPECT_EQ(curl("/get_adv?user=admin=x&pass=tulip", nullptr, false).status, 401);
    const std::string body = "input=0&enc_chn=0&osd_chn=0&txt=posted";
    const curl_reply by_url = curl("/set_osd?user=admin&pass=tulip", &body, false);
    EXPECT_EQ(by_url.status, 200);
    EXPECT_EQ(by_url.body, "succeed");
    EXPECT_EQ(shown(osd_view, "txt"), "posted");
    const std::string wrong = "input=0&enc_chn=0&osd_chn=0&txt=never";
    EXPECT_EQ(curl("/set_osd?user=admin&pass=tulip=wrong", &wrong, false).status, 401);
    EXPECT_EQ(shown(osd_view, "txt"), "posted");

    // A 64 KB value refuses the request; a 64 KB body of one pair again and again
    // stores it once; 10,000 unknown pairs are each named and store nothing; 10,000
    // equal pairs and one that differs refuse the request.
    const std::string big_text = "input=0&enc_chn=0&osd_chn=0&txt=" + std::string(64 * 1024, 'a');
    const std::string big_reply = post_body("/set_osd", big_text);
    EXPECT_EQ(big_reply.substr(0, 24), "failed\ntxt: refused: lon") << big_reply.substr(0, 200);
    EXPECT_EQ(shown(osd_view, "txt"), "posted");
    // A 64 KB value of every byte, percent-encoded, beside a key that is stored alone:
    // the whole request is refused (control bytes), each key named.
    std::string every_byte;
    for (int i = 0; every_byte.size() < 64 * 1024; ++i) every_byte += char(i % 256);
    const std::string all_bytes = post_body("/set_osd", "input=0&enc_chn=0&osd_chn=0&x=77&txt=" + url_encode(every_byte));
    EXPECT_EQ(all_bytes, "failed\ntxt: refused: holds characters that are not allowed\ninput: refused: not stored because "
                         "of txt\nenc_chn: refused: not stored because of txt\nosd_chn: refused: not stored because of "
                         "txt\nx: refused: not stored because of txt");
    EXPECT_EQ(shown(osd_view, "txt"), "posted");
    EXPECT_NE(shown(osd_view, "x"), "77");
    std::string repeated;
    while (repeated.size() < 64 * 1024) repeated += "hls_splitter_time=14&";
    EXPECT_EQ(post_body("/set_adv", repeated), "succeed");
    EXPECT_EQ(shown("/get_adv", "hls_splitter_time"), "14");
    const std::string kept = read_file(main_file);
    std::string unknown, expected = "failed";
    for (int i = 0; i < 10000; ++i) {
        unknown += "k" + std::to_string(i) + "=" + std::to_string(i) + "&";
        expected += "\nk" + std::to_string(i) + ": refused: unknown key";
    }
    EXPECT_TRUE(post_body("/set_adv", unknown) == expected) << "10,000 unknown pairs";
    std::string equal;
    for (int i = 0; i < 10000; ++i) equal += "hls_splitter_time=13&";
    EXPECT_EQ(post_body("/set_adv", equal + "hls_splitter_time=12"),
              "failed\nhls_splitter_time: refused: given more than once with different values");
    EXPECT_EQ(read_file(main_file), kept);
    // 10,000 pairs with one unknown key among them: that key is named, the rest stored.
    std::string one_bad;
    for (int i = 0; i < 10000; ++i) one_bad += i == 5000 ? "hls_splitter_tme=3&" : "hls_splitter_time=11&";
    EXPECT_EQ(post_body("/set_adv", one_bad), "failed\nhls_splitter_tme: refused: unknown key");
    EXPECT_EQ(shown("/get_adv", "hls_splitter_time"), "11");
    EXPECT_TRUE(unit.running()) << unit.output();
}

// ---- Requests made at random ----

// A request as sent, with what the unit is to read from it: its pairs in the order
// the unit reads them (a POST's URL first), and whether a piece of it is no pair.
struct generated_request {
    std::string route;
    bool post = false;
    credentials how = credentials::digest;
    bool credentials_in_url = false; // a POST with user and pass in its URL
    std::string query, body;
    std::vector<std::pair<std::string, std::string>> pairs;
    bool malformed = false;
    std::set<std::string> malformed_names; // the names that lines about no-pair pieces give

    std::string describe() const
    {
        return std::string(post ? "POST " : "GET ") + route + (query.empty() ? "" : "?" + query) +
               (post ? " body " + body : "") +
               (how == credentials::digest ? " (Digest)" : credentials_in_url ? " (user/pass in the URL)" : " (user/pass)");
    }
};

// How the bytes of a pair are sent: each where the grammar lets it stand raw, at
// random (or all raw, or all percent-encoded).
enum class byte_form { random, raw, encoded };

// Whether byte c can stand raw in a query (in_body false) or a form body: '&' separates
// pairs, '%' starts an escape and '+' stands for a space. A query takes the bytes RFC
// 3986 allows there (letters, digits, "-._~!$'()*,;=:@/?"), and '|', which clients
// send raw; a body takes any byte (a NUL too), but a raw CR or LF is dropped at the
// body's end, so the body sends them encoded.
bool raw_allowed(unsigned char c, bool in_body)
{
    if (c == '&' || c == '%' || c == '+') return false;
    if (in_body) return c != '\r' && c != '\n';
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || (c != 0 && strchr("-._~!$'()*,;=:@/?|", c) != nullptr);
}

// The pieces of one part of a request (query or body) and how they are joined.
class request_builder {
public:
    request_builder(std::mt19937& random, bool in_body) : random_(random), in_body_(in_body) {}

    void pair(const std::string& name, const std::string& value, std::vector<std::pair<std::string, std::string>>& read,
              byte_form form = byte_form::random)
    {
        // The name's own '=' would end it: only the value may hold one raw.
        pieces_.push_back(encoded(name, form, true) + "=" + encoded(value, form, false));
        read.emplace_back(name, value);
    }
    // A piece that is no name=value pair.
    void malformed(const std::string& piece) { pieces_.push_back(piece); }
    void empty() { pieces_.push_back(""); }
    bool has_pieces() const { return !pieces_.empty(); }

    // The pieces joined by '&', the only separator.
    std::string text()
    {
        std::string out;
        for (size_t i = 0; i < pieces_.size(); ++i) out += (i ? "&" : "") + pieces_[i];
        return out;
    }

private:
    std::string encoded(const std::string& text, byte_form form, bool name)
    {
        static const char hex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : text) {
            const bool raw = raw_allowed(c, in_body_) && !(name && c == '=') &&
                             (form == byte_form::raw || (form == byte_form::random && random_() % 2));
            if (raw) {
                out += char(c);
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    }

    std::mt19937& random_;
    bool in_body_;
    std::vector<std::string> pieces_;
};

// The record a request addresses, as the setters read its indexes: the first of each
// name, 0 where absent (a request with a bad index is refused whole).
key_index addressed_record(const api_key& key, const std::vector<std::pair<std::string, std::string>>& pairs)
{
    auto first = [&](const char* name) {
        for (const auto& p : pairs)
            if (p.first == name) return atoi(p.second.c_str());
        return 0;
    };
    const std::string route = key.route;
    key_index index;
    index.g = key.scope == key_scope::ap ? first("wifi_index") : first("input");
    if (route == "/set_output") index.s = first("output");
    if (route == "/set_osd") {
        index.s = first("enc_chn");
        index.o = first("osd_chn");
    }
    return index;
}

// The classes a setter value is drawn from: every byte (raw and percent-encoded where
// the grammar allows) at the start, middle and end of a text; the sign and zero forms
// of numbers; texts at and past each length limit; URLs with missing parts.
namespace value_class {

// A text around byte b at one of three positions.
std::string with_byte(unsigned char b, int position)
{
    const std::string c(1, char(b));
    return position == 0 ? c + "ab" : position == 1 ? "a" + c + "b" : "ab" + c;
}

// The bytes, one of each class in CI: NUL, the other control bytes, space, DEL, each
// ASCII mark, a digit, a letter, a UTF-8 lead and continuation byte, and a whole
// two-byte character; at full length every byte.
std::vector<std::string> bytes(bool full)
{
    std::vector<std::string> out;
    if (full) {
        for (int b = 0; b < 256; ++b) out.emplace_back(1, char(b));
        return out;
    }
    for (int b : {0x00, 0x01, 0x09, 0x0a, 0x0d, 0x1f, 0x20, 0x7f, 0x37, 0x71, 0x80, 0xbf, 0xc3, 0xff}) out.emplace_back(1, char(b));
    for (char b : std::string("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")) out.emplace_back(1, b);
    out.emplace_back("\xc3\xa9"); // a whole character
    return out;
}

const std::vector<std::string> signs = {"-0", "+0", "00", "007", "-007", "-00", "0", "1", "01", "-1", "+1", " 1", "1 "};

const std::vector<std::string> urls = {"rtmp://",          "rtmp:///live",      "rtmp://h",          "rtmp://h:0/x",
                                       "rtmp://h:65536/x", "rtmp://u@h:1935/a", "srt://",            "srt://:9000",
                                       "srt://h:9000?streamid=a&b", "https://", "https:///up", "https://h/up?a=b=c",
                                       "http://h/a", "//h/a", "rtmp:", "/"};

} // namespace value_class

// A value at and past the key's length limit: valid text of limit bytes, or one more
// (a two-byte character across the limit where the key takes free text).
std::string at_length(const api_key& key, bool past)
{
    size_t limit = text_max_length(key.text);
    if (key.min <= key.max && key.kind == api_kind::text) limit = size_t(key.max);
    // Texts of a form (addresses, times) have no byte limit of their own: a long one
    // tries the form's reader.
    if (limit > 4096) limit = 300;
    std::string text = valid_value(key);
    if (text.empty()) text = "a";
    while (text.size() < limit + (past ? 1 : 0)) text += text;
    text.resize(limit + (past ? 1 : 0));
    if (key.text == text_kind::free_text && limit >= 2) text.replace(limit - (past ? 1 : 2), 2, "\xc3\xa9");
    return text;
}

class generated_requests {
public:
    generated_requests(unsigned seed) : random_(seed)
    {
        for (const api_key& key : api_keys()) {
            const std::string name = key.name;
            // The clock and the serial command learning are actions, not settings.
            if (name == "sync_time" || name == "tty_cmd") continue;
            if (!routes_.count(key.route)) route_list_.push_back(key.route);
            routes_[key.route].push_back(&key);
        }
    }

    generated_request next(const std::map<std::string, std::string>& file)
    {
        generated_request r;
        r.route = route_list_[random_() % route_list_.size()];
        const int form = int(random_() % 5);
        r.post = form >= 2;
        r.how = form == 1 || form == 3 || form == 4 ? credentials::params : credentials::digest;
        r.credentials_in_url = form == 4;
        request_builder url(random_, false), body(random_, true);
        std::vector<std::pair<std::string, std::string>> url_read, body_read;
        const std::vector<const api_key*>& keys = routes_[r.route];
        const int pieces = 1 + int(random_() % 5);
        // The record indexes first (mostly), each in the URL or the body.
        for (const api_key* key : keys) {
            if (!key->is_index() || random_() % 8 == 0) continue;
            const bool in_url = !r.post || random_() % 2;
            (in_url ? url : body).pair(key->name, random_() % 10 ? std::to_string(random_() % 4) : value_for(*key, file),
                                       in_url ? url_read : body_read);
        }
        for (int i = 0; i < pieces; ++i) {
            const bool in_url = !r.post || random_() % 3 == 0;
            request_builder& part = in_url ? url : body;
            auto& read = in_url ? url_read : body_read;
            const unsigned shape = random_() % 20;
            if (shape == 0) {
                part.empty();
            } else if (shape == 1) {
                static const char* const no_pairs[] = {"=", "=x", "txt", "%0A", "==a"};
                const std::string piece = no_pairs[random_() % 5];
                part.malformed(piece);
                r.malformed = true;
                r.malformed_names.insert(piece.substr(0, piece.find('=')));
            } else if (shape == 2) {
                static const char* const unknown[] = {"nokey", "txt\nstored evil", "a\r\nb", "k\0y", "TXT"};
                const unsigned which = random_() % 5;
                part.pair(std::string(unknown[which], which == 3 ? 3 : strlen(unknown[which])), "1", read);
            } else {
                const api_key& key = *keys[random_() % keys.size()];
                part.pair(key.name, value_for(key, file), read);
            }
        }
        finish(r, url, body, url_read, body_read);
        return r;
    }

    // One request per value class, each on a key of the class's kind drawn at random
    // (full: on every such key of every route): the bytes in a text, the sign and zero
    // forms of a number, the length limits, the URLs with missing parts, each beside a
    // second key of the route that must be stored whatever the first one's fate.
    std::vector<generated_request> classes(bool full)
    {
        std::vector<generated_request> out;
        auto keys_where = [&](const std::function<bool(const api_key&)>& take) {
            std::vector<const api_key*> found;
            for (const std::string& route : route_list_)
                for (const api_key* key : routes_[route])
                    if (!key->is_index() && key->field && take(*key)) found.push_back(key);
            if (!full && !found.empty()) found = {found[random_() % found.size()]};
            return found;
        };
        auto is_text = [](const api_key& k) { return k.kind == api_kind::text && !(k.flags & api_unchecked); };
        auto is_free_text = [&](const api_key& k) { return is_text(k) && k.text == text_kind::free_text; };
        auto is_number = [](const api_key& k) { return k.is_number() && !(k.flags & api_unchecked); };
        auto is_url = [&](const api_key& k) { return is_text(k) && k.text == text_kind::url; };
        // Every byte at every position at full length; in CI the positions and the
        // request forms (GET, POST) take turns.
        int turn = 0;
        for (const std::string& b : value_class::bytes(full))
            for (const api_key* key : keys_where(is_free_text))
                for (byte_form form : {byte_form::raw, byte_form::encoded})
                    for (int at = 0; at < 3; ++at, ++turn) {
                        if (!full && turn % 3 != 0) continue;
                        const int position = full ? at : (turn / 3) % 3;
                        const std::string value =
                            b.size() > 1 ? "a" + b + "b" : value_class::with_byte((unsigned char)b[0], position);
                        out.push_back(single(*key, value, form, (turn / 3) % 2 == 1));
                    }
        for (const std::string& sign : value_class::signs)
            for (const api_key* key : keys_where(is_number)) out.push_back(single(*key, sign, byte_form::random, false));
        for (const api_key* key : keys_where(is_text))
            for (bool past : {false, true}) out.push_back(single(*key, at_length(*key, past), byte_form::random, past));
        for (const std::string& u : value_class::urls)
            for (const api_key* key : keys_where(is_url)) out.push_back(single(*key, u, byte_form::raw, false));
        // A name at and past the 64 bytes a line shows, a two-byte character across the cut.
        for (size_t length : {63, 64, 65}) {
            generated_request r = single(*routes_["/set_adv"][0], "1", byte_form::raw, false);
            request_builder url(random_, false), body(random_, true);
            std::vector<std::pair<std::string, std::string>> read, none;
            url.pair(std::string(length - 1, 'n') + "\xc3\xa9", "1", read, byte_form::encoded);
            r.post = false;
            finish(r, url, body, read, none);
            out.push_back(r);
        }
        return out;
    }

private:
    void finish(generated_request& r, request_builder& url, request_builder& body,
                const std::vector<std::pair<std::string, std::string>>& url_read,
                const std::vector<std::pair<std::string, std::string>>& body_read)
    {
        r.query = url.text();
        r.body = body.text();
        r.pairs = url_read;
        r.pairs.insert(r.pairs.end(), body_read.begin(), body_read.end());
    }

    // A request of the key's route: its record indexes, the key with value, and a
    // second key of the route with a valid value after it.
    generated_request single(const api_key& key, const std::string& value, byte_form form, bool post)
    {
        generated_request r;
        r.route = key.route;
        r.post = post;
        request_builder url(random_, false), body(random_, true);
        std::vector<std::pair<std::string, std::string>> url_read, body_read;
        request_builder& part = post ? body : url;
        auto& read = post ? body_read : url_read;
        const std::vector<const api_key*>& keys = routes_[r.route];
        for (const api_key* index : keys)
            if (index->is_index() && (index->flags & api_needed) && std::string(index->name) != "wifi_index" &&
                std::string(index->name) != "index")
                url.pair(index->name, "0", url_read);
        if (key.scope == key_scope::ap) url.pair("wifi_index", "0", url_read);
        part.pair(key.name, value, read, form);
        for (const api_key* other : keys)
            if (other != &key && !other->is_index() && other->is_number() && !(other->flags & api_unchecked) &&
                !other->rule && !(other->flags & (api_modem | api_wifi)) && other->scope == key.scope) {
                part.pair(other->name, valid_value(*other), read);
                break;
            }
        finish(r, url, body, url_read, body_read);
        return r;
    }

    // A value of any shape: the key's valid value, the value it holds, '=' in several
    // places, empty, encoded line breaks and NULs, separators, a byte of any class, a
    // sign or zero form, a text at or past its limit, a URL with missing parts,
    // random text of a hostile alphabet.
    std::string value_for(const api_key& key, const std::map<std::string, std::string>& file)
    {
        const std::string valid = valid_value(key);
        switch (random_() % 16) {
        case 0:
        case 1: return valid;
        case 2: return valid + "=x";
        case 3: return "=" + valid;
        case 4: return "";
        case 5: return random_() % 2 ? "=" : "a=b=c";
        case 6: return valid.substr(0, valid.size() / 2) + "\r\n" + valid.substr(valid.size() / 2);
        case 7: return valid + std::string(1, '\0');
        case 8: return random_() % 2 ? valid + "|x" : valid + "?x&y";
        case 9: {
            static const char* const numbers[] = {"-1", "0", "1", "2", "4294967296", "99999999999999999999"};
            return numbers[random_() % 6];
        }
        case 10: {
            const settings_key* stored = key.field ? find_settings_key(key.scope, key.field) : nullptr;
            if (stored) {
                const auto it = file.find(file_key_of(*stored, record_of(key)));
                if (it != file.end()) return it->second;
            }
            return valid;
        }
        case 11: return value_class::with_byte((unsigned char)(random_() % 256), int(random_() % 3));
        case 12: return value_class::signs[random_() % value_class::signs.size()];
        case 13: return at_length(key, random_() % 2);
        case 14: return value_class::urls[random_() % value_class::urls.size()];
        default: {
            static const std::string alphabet = std::string("a1-_.:/ =|?&%+;$`<>\"'\r\n\t@#") + std::string(1, '\0');
            std::string text;
            const size_t length = random_() % 16;
            for (size_t i = 0; i < length; ++i) text += alphabet[random_() % alphabet.size()];
            return text;
        }
        }
    }

    std::mt19937 random_;
    std::map<std::string, std::vector<const api_key*>> routes_;
    std::vector<std::string> route_list_;
};

// Whether a TCP socket of this network still holds local port `port`: a listener,
// a connection, or one closed from this end that waits out its TIME-WAIT.
bool tcp_port_held(int port)
{
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(read_file(table));
        std::string line;
        std::getline(lines, line); // the column names
        while (std::getline(lines, line)) {
            // "  N: LOCAL_ADDRESS:PORT REMOTE_ADDRESS:PORT STATE ...", in hexadecimal.
            const size_t entry = line.find(':');
            const size_t local = entry == std::string::npos ? entry : line.find(':', entry + 1);
            unsigned local_port = 0;
            if (local != std::string::npos && sscanf(line.c_str() + local + 1, "%x", &local_port) == 1 &&
                int(local_port) == port)
                return true;
        }
    }
    return false;
}

// The file keys of every setter key's field at every record: which changes of the
// file a reply has to account for.
std::map<std::string, std::string> file_keys_of_setter_fields()
{
    std::map<std::string, std::string> keys; // file key -> the field's name
    for (const api_key& key : api_keys()) {
        if (!key.field || key.is_index()) continue;
        const settings_key* stored = find_settings_key(key.scope, key.field);
        if (!stored || !stored->stored()) continue;
        for (int g = 0; g < 4; ++g)
            for (int s = 0; s < 4; ++s)
                for (int o = 0; o < 4; ++o) keys[file_key_of(*stored, key_index{g, s, o})] = key.field;
    }
    return keys;
}

// The element that shows the field at the record in the first getter that has it;
// false when none does (the modem's and Wi-Fi's settings on a unit without them).
// views: the documents already read (each view is read once per check).
bool getter_value(unit_http_client& client, const api_key& key, const settings_key& stored, const key_index& index,
                  std::string& value, std::map<std::string, std::string>& views)
{
    for (const std::string& view : candidate_views(key.scope, index)) {
        auto it = views.find(view);
        if (it == views.end()) {
            const size_t q = view.find('?');
            it = views.emplace(view, client.get(view.substr(0, q), q == std::string::npos ? "" : view.substr(q + 1)).body)
                     .first;
        }
        if (view_element(it->second, stored.shown_name(), key.scope == key_scope::ap ? index.g : -1, value)) return true;
    }
    return false;
}

// A value of the settings file as the getters show it (secrets as the mask, push URLs
// with their key masked).
std::string shown_file_value(const settings_key& stored, const std::string& value)
{
    if (stored.secret()) return value.empty() ? "" : settings_secret_mask;
    if (is_push_url_key(stored.name)) return masked_push_url(value);
    return value;
}

TEST_F(setter_requests_unit, generated_requests_agree_with_the_getters_and_the_file)
{
    const char* given_seed = getenv("SETTER_REQUESTS_SEED");
    const unsigned seed = given_seed ? unsigned(strtoul(given_seed, nullptr, 10)) : std::random_device{}();
    // The value classes once each in CI (every byte, every position and every key of
    // a kind at full length), then requests drawn at random from them.
    const int count = int(test_length::count(150, 5000, "SETTER_REQUESTS_COUNT"));
    std::cout << "seed " << seed << " (SETTER_REQUESTS_SEED=" << seed << " repeats this run; SETTER_REQUESTS_COUNT="
              << count << " random requests after the classes)" << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed));

    const auto started = std::chrono::steady_clock::now();
    generated_requests generator(seed);
    const std::vector<generated_request> class_requests = generator.classes(test_length::full());
    const int total = int(class_requests.size()) + count;
    std::cout << class_requests.size() << " requests cover the value classes" << std::endl;
    const std::map<std::string, std::string> tracked = file_keys_of_setter_fields();
    unit_http_client client(80, "admin", "tulip");
    std::deque<std::string> history; // the last requests and their replies
    for (int n = 0; n < total; ++n) {
        const std::string before_text = read_file(main_file);
        std::map<std::string, std::string> before, after;
        std::string bad;
        ASSERT_TRUE(parse_settings(before_text, before, bad)) << bad;
        const generated_request r = n < int(class_requests.size()) ? class_requests[n] : generator.next(before);
        if (n % 25 == 0)
            std::cout << "request " << n << " of " << total << " after "
                      << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s"
                      << std::endl;
        const std::string what = "request " + std::to_string(n) + " of seed " + std::to_string(seed) + ": " + r.describe();
        SCOPED_TRACE(what);

        unit_http_client::reply reply;
        if (!r.post) {
            reply = client.get(r.route, r.query, r.how);
        } else if (r.credentials_in_url) {
            const std::string query = client.credential_pairs() + (r.query.empty() ? "" : "&" + r.query);
            reply = client.post(r.route + "?" + query, r.body, credentials::none);
        } else {
            reply = client.post(r.query.empty() ? r.route : r.route + "?" + r.query, r.body, r.how);
        }
        const std::string after_text = read_file(main_file);
        ASSERT_TRUE(parse_settings(after_text, after, bad)) << bad;

        // The reply's form: "succeed" or "failed", then "NAME: stored ..." or
        // "NAME: refused: REASON" lines, nothing of the request raw in them, and
        // "failed" exactly when a line refuses something.
        // Every request is answered: the unit never drops a connection whose request
        // it took (the client sends one again that the unit ended before taking it).
        // A lost reply tells nothing of how the request was read: the next request
        // starts from the file as it is.
        if (reply.status == 0 && unit.running()) {
            const std::string out = unit.output();
            ADD_FAILURE() << "no reply to " << what << "\n" << reply.head << "\nthe unit's last lines:\n"
                          << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
            continue;
        }
        ASSERT_EQ(reply.status, 200) << reply.head << "\n" << unit.output();
        const std::string& body = reply.body;
        history.push_back(what + "\n  -> " + body);
        if (history.size() > 4) history.pop_front();
        const std::string first = body.substr(0, body.find('\n'));
        ASSERT_TRUE(first == "succeed" || first == "failed") << body;
        EXPECT_EQ(body.find_first_of(std::string("\r\0", 2)), std::string::npos) << body;
        bool any_refused = false, whole = false;
        std::set<std::string> stored_lines; // the names that "stored" lines give
        for (const reply_line& l : reply_lines(body)) {
            const bool refusal = l.rest.rfind("refused: ", 0) == 0 && l.rest.size() > 9;
            ASSERT_TRUE(!l.name.empty() && (refusal || l.rest.rfind("stored", 0) == 0)) << body;
            any_refused |= refusal;
            // A refused record index refuses the whole request, whatever its reason.
            const api_key* key = find_api_key(r.route, l.name);
            whole |= refusal && (refuses_whole_request(l.rest.substr(9)) || (key && key->is_index()));
            if (!refusal) stored_lines.insert(l.name);
        }
        EXPECT_EQ(first == "failed", any_refused) << body;

        // What the request holds that can never be stored as given: "failed".
        std::map<std::string, std::string> first_value;
        bool unknown = false, repeated = false, names_setting = false;
        for (const auto& p : r.pairs) {
            const auto seen = first_value.emplace(p.first, p.second);
            repeated |= !seen.second && seen.first->second != p.second;
            if (p.first == "user" || p.first == "pass") continue;
            const api_key* key = find_api_key(r.route, p.first);
            unknown |= !key;
            names_setting |= !key || !key->is_index();
        }
        if (r.malformed || unknown || repeated || !names_setting) {
            EXPECT_EQ(first, "failed") << body;
        }
        if (repeated || (!names_setting && !r.malformed)) {
            EXPECT_TRUE(whole) << body;
        }
        if (whole) {
            EXPECT_TRUE(after_text == before_text) << "a request refused whole changed the settings file\n" << body;
            // Every name the request gives has its line (those a line can show whole).
            std::set<std::string> named;
            for (const reply_line& l : reply_lines(body)) named.insert(l.name);
            for (const auto& p : r.pairs) {
                const bool plain = p.first.size() <= 64 && p.first.find_first_of(std::string("\0\r\n\t:", 5)) == std::string::npos &&
                                   is_utf8(p.first);
                if (p.first == "user" || p.first == "pass" || !plain || r.malformed_names.count(p.first)) continue;
                EXPECT_TRUE(named.count(p.first)) << p.first << " has no line in a request refused whole\n" << body;
            }
            continue;
        }

        // Each setting given: stored as given where no line names it, as the line says
        // where one does, and byte for byte as before where it was refused.
        std::set<std::string> accounted;
        bool unchecked_taken = false;
        for (const auto& [name, value] : first_value) {
            const api_key* key = find_api_key(r.route, name);
            if (!key || key->is_index()) continue;
            const std::string line = line_about(body, name);
            const bool refused = line.rfind("refused: ", 0) == 0;
            const settings_key* stored = key->field ? find_settings_key(key->scope, key->field) : nullptr;
            if (!stored || !stored->stored()) {
                unchecked_taken |= !refused;
                continue;
            }
            const std::string file_key = file_key_of(*stored, addressed_record(*key, r.pairs));
            accounted.insert(file_key);
            // A piece "txt" without '=' has a line named as the key is: which one a
            // line is about cannot be told, so the key's value is not checked.
            if (r.malformed_names.count(name)) continue;
            if (refused) {
                // A refused key may still be moved by another key's change, said in a line of its own.
                if (body.find("\n" + name + ": stored ") == std::string::npos) {
                    EXPECT_EQ(after[file_key], before[file_key]) << name << " was refused but changed\n" << body;
                }
                continue;
            }
            // The unit takes a new password at once: so does the client.
            if (name == "html_password" && after[file_key] == value) client.set_password(value);
            if (key->flags & api_unchecked) {
                unchecked_taken = true;
                continue;
            }
            std::string want = (key->flags & api_zero_empty) && value == "0" ? "" : value;
            if (line.rfind("stored", 0) == 0) want = stored_value(line, want);
            EXPECT_EQ(after[file_key], want) << name << ": the file differs from the reply\n" << body;
        }
        // The getters show what the file holds for every setting the request gave.
        std::map<std::string, std::string> views;
        for (const auto& [name, value] : first_value) {
            const api_key* key = find_api_key(r.route, name);
            const settings_key* stored = key && key->field ? find_settings_key(key->scope, key->field) : nullptr;
            if (!stored || !stored->stored() || (key->flags & api_unchecked) || key->is_index()) continue;
            const key_index index = addressed_record(*key, r.pairs);
            if (index.g > 3 || index.s > 3 || index.o > 3 || index.g < 0 || index.s < 0 || index.o < 0) continue;
            std::string shown_now;
            if (!getter_value(client, *key, *stored, index, shown_now, views)) continue;
            EXPECT_EQ(shown_now, shown_file_value(*stored, after[file_key_of(*stored, index)]))
                << name << ": the getter differs from the file\n" << body;
        }
        if (first == "succeed") {
            // Every pair was stored as given: none named as refused (checked above), and
            // none unknown, repeated with another value or malformed.
            EXPECT_FALSE(r.malformed || unknown || repeated) << body;
        }
        // Any other setting that changed is named by a "stored" line: by the key of
        // the route, or by its key in the settings file.
        if (unchecked_taken) continue;
        for (const auto& [file_key, field] : tracked) {
            if (accounted.count(file_key) || before[file_key] == after[file_key]) continue;
            bool named = stored_lines.count(file_key) > 0;
            for (const std::string& name : stored_lines) {
                const api_key* key = find_api_key(r.route, name);
                const settings_key* stored = key && key->field ? find_settings_key(key->scope, key->field) : nullptr;
                named |= stored && file_key_of(*stored, addressed_record(*key, r.pairs)) == file_key;
            }
            EXPECT_TRUE(named) << file_key << " changed from \"" << before[file_key] << "\" to \"" << after[file_key]
                               << "\" and no line names it\n" << body;
        }
        if (::testing::Test::HasFailure()) {
            // The requests before it: a setting that changed outside its own request
            // was left so by one of them.
            for (const std::string& earlier : history) std::cout << earlier << std::endl;
            const std::string log = unit.output();
            std::cout << "the unit's last lines:\n" << log.substr(log.size() > 3000 ? log.size() - 3000 : 0) << std::endl;
            std::cout << "stopped after request " << n << " of seed " << seed << std::endl;
            break;
        }
    }
    // The getters show what the file holds for every setting of the first records.
    auto getters_agree_with_the_file = [&](unit_http_client& client, const char* when) {
        const std::map<std::string, std::string> file = settings();
        std::map<std::string, std::string> views;
        for (const api_key& key : api_keys()) {
            const settings_key* stored = key.field ? find_settings_key(key.scope, key.field) : nullptr;
            if (!stored || !stored->stored() || (key.flags & api_unchecked) || key.is_index()) continue;
            const auto it = file.find(file_key_of(*stored, key_index{}));
            if (it == file.end()) continue;
            std::string shown_now;
            if (!getter_value(client, key, *stored, key_index{}, shown_now, views)) continue;
            EXPECT_EQ(shown_now, shown_file_value(*stored, it->second)) << when << ": " << key.route << " " << key.name;
        }
    };
    getters_agree_with_the_file(client, "after the requests");

    // The unit started again with what the requests left keeps every setting: the
    // file holds what it held, but where the start's check gave a stored value its
    // fallback and said so in its log ("settings: KEY VALUE ...; KEY FALLBACK used"),
    // and the getters show what the file holds.
    const std::string left = read_file(main_file);
    std::map<std::string, std::string> left_values;
    std::string bad;
    ASSERT_TRUE(parse_settings(left, left_values, bad)) << bad;
    client.disconnect();
    unit.stop();
    // The web server binds its port without taking it over from the connections it
    // closed itself (each in TIME-WAIT for a minute); a start on a port still held
    // fails and asks for a reboot, which gives the device a fresh network. A restart
    // in the same network waits until they are gone.
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([] { return !tcp_port_held(80); }, 120000, 250)) << "port 80 still held";
    std::cout << "port 80 free " << std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count()
              << " s after the stop" << std::endl;
    unit_process again{left};
    ASSERT_TRUE(start_quiet_unit(again));
    const std::map<std::string, std::string> restarted = settings();
    const std::string log = again.output();
    std::string lost; // the keys the restart changed without a fallback line
    for (const auto& [key, value] : left_values) {
        const auto now = restarted.find(key);
        const std::string now_value = now == restarted.end() ? "(no line)" : now->second;
        if (now_value == value) continue;
        const size_t at = log.find("settings: " + key + " " + value + " ");
        const std::string line = at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
        const std::string said = "; " + key + " " + now_value + " used";
        if (line.size() < said.size() || line.compare(line.size() - said.size(), said.size(), said) != 0)
            lost += key + " was \"" + value + "\" before the restart and is \"" + now_value + "\" after it\n";
    }
    for (const auto& [key, value] : restarted)
        if (!left_values.count(key)) lost += key + " appeared at the restart as \"" + value + "\"\n";
    EXPECT_EQ(lost, "") << "(no log line gives these their fallback)\n" << log;
    getters_agree_with_the_file(client, "after a restart");
    again.stop();
    std::cout << "generated requests in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s" << std::endl;
}

} // namespace
