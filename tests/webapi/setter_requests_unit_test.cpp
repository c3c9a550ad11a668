// How the setters of one running unit in the sandbox read a request and what they
// answer, over real HTTP: a table of request shapes sent with curl ('=' inside a
// value, the pairs of a POST's URL, credentials in a POST's URL, requests that name
// no setting, names and values that carry line breaks and NULs, a 64 KB body, 10,000
// pairs), and requests made at random from the key table and a hostile alphabet,
// after each of which the reply, the getters and the settings file agree.
#include "tests/support/unit_process.h"
#include "tests/webapi/key_value_cases.h"
#include "tests/webapi/unit_http_client.h"
#include "tests/webapi/unit_settings_view.h"

#include "core/secret_params.h"
#include "core/settings.h"
#include "core/settings_keys.h"
#include "core/text_utils.h"
#include "web/api_keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <random>
#include <set>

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
        {"/set_osd?input=0|enc_chn=0 osd_chn=0&txt=url+and+body", "succeed", osd_view, "txt", "url and body"},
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
        {osd + "&&", "failed\nrequest: refused: names no setting"},
        {"/set_adv?&&|", "failed\nrequest: refused: names no setting"},
        {"/set_sys?user=admin&pass=tulip", "failed\nrequest: refused: names no setting"},
        {"/set_adv ", "failed\nrequest: refused: names no setting"},
        {"/set_adv?& &&", "failed\nrequest: refused: names no setting"},
        // A name given twice with different values: which one is meant is unclear.
        {"/set_adv?hls_splitter_time=9&hls_splitter_time=8", "failed\nhls_splitter_time: refused: given more than once with different values"},
        {"/set_adv?hls_splitter_time=9 hls_splitter_time=8", "failed\nhls_splitter_time: refused: given more than once with different values"},
        {"/set_osd?input=1 input=0&enc_chn=0&osd_chn=0&txt=z", "failed\ninput: refused: given more than once with different values"},
        // Line breaks and NULs of names and values are escaped in the reply.
        {"/set_osd?input=3&enc_chn=3&osd_chn=3&" + cr_lf_name, "failed\n%0Atxt: stored evil: refused: unknown key"},
        {"/set_osd?input=3&enc_chn=3&osd_chn=3&a%0D%0Ab%00c=1", "failed\na%0D%0Ab%00c: refused: unknown key"},
        {"/set_osd?input=3&enc_chn=3&osd_chn=3 %0D%0Atxt=1", "failed\n%0D%0Atxt: refused: unknown key"},
        {"/set_osd?input=3&enc_chn=3&osd_chn=3&txt=a%0D%0Ab",
         "failed\ntxt: refused: holds characters that are not allowed"},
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

// The pieces of one part of a request (query or body) and how they are joined.
class request_builder {
public:
    explicit request_builder(std::mt19937& random) : random_(random) {}

    void pair(const std::string& name, const std::string& value, std::vector<std::pair<std::string, std::string>>& read)
    {
        std::string raw_value = url_encode(value);
        // A '=' inside a value is sent as it is or encoded.
        if (random_() % 2)
            for (size_t at; (at = raw_value.find("%3D")) != std::string::npos;) raw_value.replace(at, 3, "=");
        pieces_.push_back(url_encode(name) + "=" + raw_value);
        read.emplace_back(name, value);
    }
    // A piece that is no name=value pair.
    void malformed(const std::string& piece) { pieces_.push_back(piece); }
    void empty() { pieces_.push_back(""); }
    bool has_pieces() const { return !pieces_.empty(); }

    // The pieces joined by separators drawn from those the part takes.
    std::string text(const char* separators)
    {
        std::string out;
        const size_t n = strlen(separators);
        for (size_t i = 0; i < pieces_.size(); ++i) out += (i ? std::string(1, separators[random_() % n]) : "") + pieces_[i];
        return out;
    }

private:
    std::mt19937& random_;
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
        request_builder url(random_), body(random_);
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
        r.query = url.text(r.post ? "&|?" : "&|?");
        r.body = body.text("&?");
        r.pairs = url_read;
        r.pairs.insert(r.pairs.end(), body_read.begin(), body_read.end());
        return r;
    }

private:
    // A value of any shape: the key's valid value, the value it holds, '=' in several
    // places, empty, encoded line breaks and NULs, separators, numbers at the edges,
    // random text of a hostile alphabet.
    std::string value_for(const api_key& key, const std::map<std::string, std::string>& file)
    {
        const std::string valid = valid_value(key);
        switch (random_() % 12) {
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
        default: {
            static const std::string alphabet = std::string("a1-_.:/ =|?&%+;$`<>\"'\r\n\t") + std::string(1, '\0');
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

TEST_F(setter_requests_unit, generated_requests_agree_with_the_getters_and_the_file)
{
    const char* given_seed = getenv("SETTER_REQUESTS_SEED");
    const unsigned seed = given_seed ? unsigned(strtoul(given_seed, nullptr, 10)) : std::random_device{}();
    const char* given_count = getenv("SETTER_REQUESTS_COUNT");
    const int count = given_count ? atoi(given_count) : 2000;
    std::cout << "seed " << seed << " (SETTER_REQUESTS_SEED=" << seed << " repeats this run)" << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed));

    const auto started = std::chrono::steady_clock::now();
    generated_requests generator(seed);
    const std::map<std::string, std::string> tracked = file_keys_of_setter_fields();
    unit_http_client client(80, "admin", "tulip");
    std::deque<std::string> history; // the last requests and their replies
    for (int n = 0; n < count; ++n) {
        const std::string before_text = read_file(main_file);
        std::map<std::string, std::string> before, after;
        std::string bad;
        ASSERT_TRUE(parse_settings(before_text, before, bad)) << bad;
        const generated_request r = generator.next(before);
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
    for (const api_key& key : api_keys()) {
        const settings_key* stored = key.field ? find_settings_key(key.scope, key.field) : nullptr;
        if (!stored || !stored->stored() || (key.flags & api_unchecked) || key.is_index()) continue;
        const key_index index{};
        std::string value;
        for (const std::string& view : candidate_views(key.scope, index)) {
            const unit_http_client::reply got = client.get(view.substr(0, view.find('?')),
                                                           view.find('?') == std::string::npos ? "" : view.substr(view.find('?') + 1));
            if (!view_element(got.body, stored->shown_name(), key.scope == key_scope::ap ? 0 : -1, value)) continue;
            std::string want = settings()[file_key_of(*stored, index)];
            if (stored->secret()) want = want.empty() ? "" : settings_secret_mask;
            else if (is_push_url_key(stored->name)) want = masked_push_url(want);
            EXPECT_EQ(value, want) << key.route << " " << key.name << " in " << view;
            break;
        }
    }
    std::cout << "generated requests in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s" << std::endl;
    EXPECT_TRUE(unit.running()) << unit.output();
}

} // namespace
