// Every parameter of the setter key table against one table of values (valid, one
// below and one above the range, trailing letters, fractions, hex, signs, white
// space, 20 digits, a negative, empty, 2 for switches, hostile text), each sent alone
// through the reply check to its real setter: the reply's first line and the stored
// settings agree, a refused value leaves the settings files byte for byte as they
// were, every refusal names its reason, and the views stay well-formed XML.
#include "tests/webapi/webapi_fixture.h"

#include "core/secret_params.h"
#include "core/settings.h"
#include "core/settings_files.h"
#include "web/api_actions.h"
#include "web/api_advanced.h"
#include "web/api_io.h"
#include "web/api_keys.h"
#include "web/api_setter_check.h"
#include "web/api_system.h"
#include "web/web_api_routes.h"
#include "tests/webapi/key_value_cases.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>

namespace {

// The stored field's word, as the setters keep numbers.
uint32_t field_word(const settings_key& stored, const void* field)
{
    switch (stored.type) {
    case key_type::u32: return *static_cast<const uint32_t*>(field);
    case key_type::i32: return uint32_t(*static_cast<const int32_t*>(field));
    case key_type::atomic_u32: return static_cast<const std::atomic<uint32_t>*>(field)->load();
    case key_type::atomic_i32: return uint32_t(static_cast<const std::atomic<int32_t>*>(field)->load());
    default: return 0;
    }
}

class key_cases : public webapi_fixture {
protected:
    // Saves keep the settings file's text in memory: what a save would write is
    // compared byte for byte, without the cost of writing it for each of the
    // thousands of requests.
    void SetUp() override
    {
        webapi_fixture::SetUp();
        api_actions().save_config = [this] {
            actions.push_back("save");
            saved = settings_file_text(true);
        };
    }

    api_reply send(const std::string& path, const api_params& params) { return send_checked(path, params); }

    // The settings file's text as last saved.
    const std::string& files() const { return saved; }

    // A unit with the devices, validated and saved as after any setter.
    void fresh_unit(const device_probes& probes)
    {
        default_config(probes);
        validate_config();
        saved = settings_file_text(true);
    }

    // The same unit again, faster: its stored settings put back and validated.
    void same_unit(const std::vector<std::string>& values)
    {
        restore_stored_settings(values);
        validate_config();
        saved = settings_file_text(true);
    }

    std::string saved;

    // Every view of the records the tests address, written to a file for xmllint.
    void keep_views(const std::string& name)
    {
        const api_params all = {{"input", "1"}, {"output", "1"}, {"enc_chn", "1"}, {"osd_chn", "1"}};
        int n = 0;
        for (handler view : {api_get_sys, api_get_adv, api_get_input, api_get_output, api_get_osd}) {
            const std::string path = dir + "/view_" + name + "_" + std::to_string(n++) + ".xml";
            std::ofstream(path, std::ios::binary) << call(view, all).second;
            view_files += " '" + path + "'";
        }
    }

    std::string view_files;
};

// The settings field of a key in the records the tests address; nullptr for a key
// without one.
const settings_key* field_key(const api_key& key)
{
    if (!key.field) return nullptr;
    return find_settings_key(key.scope, key.field);
}

// The table is long (thousands of requests): it is sent in four parts, every
// fourth key in each, which run side by side.
constexpr int key_parts = 4;

class key_cases_part : public key_cases, public ::testing::WithParamInterface<int> {};

TEST_P(key_cases_part, every_key_against_the_table_of_values)
{
    int sent = 0;
    fresh_unit(with_devices());
    const std::vector<std::string> unit = stored_setting_values();
    const std::string unit_text = saved;
    int position = 0;
    for (const api_key& key : api_keys()) {
        if (position++ % key_parts != GetParam()) continue;
        const std::string route = key.route;
        // The clock, recording and serial-learning actions store nothing: their check alone is below.
        if (key.is_index() || route == "/set_time" || route == "/set_misc") continue;
        for (const value_case& c : value_cases()) {
            const std::string value = c.value(key);
            SCOPED_TRACE(route + " " + key.name + " case " + c.label);
            same_unit(unit);
            ASSERT_TRUE(saved == unit_text);
            const std::string before = files();
            // A key whose stored form differs from the given one (a choice of two words) is not compared.
            const settings_key* stored = key.flags & api_unchecked ? nullptr : field_key(key);
            const key_index index = record_of(key);
            const std::string text_before = stored && stored->type == key_type::text
                                                ? *static_cast<const std::string*>(stored->locate(index))
                                                : std::string();
            api_params params = index_params(key);
            params.push_back({key.name, value});
            const api_reply reply = send(route, params);
            ++sent;
            const std::string body = reply.second;
            const std::string first = body.substr(0, body.find('\n'));
            const std::string line = line_about(body, key.name);

            // The shape: a first line, and the key's line refused or stored.
            ASSERT_EQ(reply.first, "text/plain");
            ASSERT_TRUE(first == "succeed" || first == "failed") << body;
            const bool refused = line.rfind("refused: ", 0) == 0;
            EXPECT_EQ(first == "failed", body.find(": refused: ") != std::string::npos) << body;
            EXPECT_TRUE(line.empty() || refused || line.rfind("stored", 0) == 0) << body;
            // Every refusal says why.
            EXPECT_EQ(body.find("not accepted"), std::string::npos) << body;
            EXPECT_EQ(body.find("other settings keep it"), std::string::npos) << body;

            if (first == "failed") {
                // A refused request changes nothing: not one byte of any settings file.
                EXPECT_TRUE(refused) << body;
                EXPECT_TRUE(files() == before) << body;
                EXPECT_TRUE(settings_file_text(true) == before) << body;
            } else if (stored && stored->type == key_type::text) {
                std::string want = value;
                if ((key.flags & api_zero_empty) && value == "0") want.clear();
                if (stored->secret() && is_secret_mask(value)) want = text_before;
                if (line.rfind("stored ", 0) == 0) want = line.substr(7, line.find(", applies at the next start") - 7);
                if (key.text == text_kind::mac) want = mac_colon_form(want);
                EXPECT_EQ(*static_cast<const std::string*>(stored->locate(index)), want) << body;
            } else if (stored) {
                // The number stored is the one given, or the one the reply names.
                std::string said = value;
                if (line.rfind("stored ", 0) == 0) said = line.substr(7, line.find(',') - 7);
                const int64_t number = std::strtoll(said.c_str(), nullptr, 10);
                const uint32_t want = key.kind == api_kind::flag ? (number != 0) : uint32_t(number);
                EXPECT_EQ(field_word(*stored, stored->locate(index)), want) << body;
            }

            const bool number = is_number_key(key);
            switch (c.outcome) {
            case expect::any: break;
            case expect::refused: EXPECT_EQ(first, "failed") << body; break;
            case expect::refused_numbers:
                if (number) {
                    EXPECT_TRUE(refused) << body;
                }
                break;
            case expect::refused_not_cleared:
                if (is_text_key(key) && (key.flags & api_empty_clears)) {
                    EXPECT_EQ(first, "succeed") << body;
                } else {
                    EXPECT_EQ(line, "refused: empty") << body;
                }
                break;
            case expect::stored_one_or_refused:
                if (key.kind != api_kind::flag) break;
                if (key.flags & api_any_on) {
                    // Taken as on, unless a rule joining it to other settings keeps it: the
                    // line names the one of the key's rules that applied.
                    const bool by_rule = key.rule && line.rfind("refused: ", 0) == 0 && line.size() > 9 &&
                                         std::string(key.rule).find(line.substr(9)) != std::string::npos;
                    EXPECT_TRUE(line == "stored 1" || line == "stored 1, applies at the next start" || by_rule) << body;
                } else {
                    EXPECT_EQ(line, "refused: a switch takes 0 or 1") << body;
                }
                break;
            }
            if (std::string(c.label) == "hostile") keep_views(std::to_string(sent));
        }
    }
    EXPECT_GT(sent, 2000 / key_parts);
    // Every view after a hostile value is well-formed XML.
    ASSERT_FALSE(view_files.empty());
    EXPECT_EQ(system(("xmllint --noout" + view_files + " 2>&1").c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(quarters, key_cases_part, ::testing::Range(0, key_parts));

// The clock, recording and serial-learning parameters store nothing: their values are
// checked alone, with the same number rule.
TEST_F(key_cases, action_parameters_take_whole_numbers_in_range_only)
{
    for (const api_key& key : api_keys()) {
        const std::string route = key.route;
        if (route != "/set_misc" || !key.is_number()) continue;
        for (const char* value : {"12abc", "1.5", "0x10", "+7", " 7", "12345678901234567890", "", "-1"}) {
            bool whole = false;
            EXPECT_NE(api_value_refusal(key, value, whole), "") << key.name << "=" << value;
        }
        bool whole = false;
        EXPECT_EQ(api_value_refusal(key, valid_value(key), whole), "") << key.name;
    }
}

// A request whose record index is missing, empty, garbled, out of range or misspelt
// stores nothing and names the index.
TEST_F(key_cases, a_bad_or_missing_index_refuses_the_whole_request)
{
    struct index_case {
        const char* path;
        api_params params;
        const char* line;
    };
    const std::vector<index_case> cases = {
        {"/set_output", {{"output", "1"}, {"venc_gop", "50"}}, "input: refused: missing: it chooses the record (0-3)"},
        {"/set_output", {{"input", ""}, {"output", "1"}, {"venc_gop", "50"}}, "input: refused: empty"},
        {"/set_output", {{"input", "1x"}, {"output", "1"}, {"venc_gop", "50"}}, "input: refused: not a number"},
        {"/set_output", {{"input", "0x1"}, {"output", "1"}, {"venc_gop", "50"}}, "input: refused: not a number"},
        {"/set_output", {{"input", "1"}, {"output", " 1"}, {"venc_gop", "50"}}, "output: refused: not a number"},
        {"/set_output", {{"inptu", "2"}, {"output", "1"}, {"venc_gop", "50"}},
         "input: refused: missing: it chooses the record (0-3)"},
        {"/set_input", {{"vi_cap_framerate", "25"}}, "input: refused: missing: it chooses the record (0-3)"},
        {"/set_osd", {{"input", "1"}, {"enc_chn", "1"}, {"x", "5"}}, "osd_chn: refused: missing: it chooses the record (0-3)"},
        {"/set_osd", {{"input", "1"}, {"enc_chn", "4"}, {"osd_chn", "1"}, {"x", "5"}}, "enc_chn: refused: bad index 4 (0-3)"},
        {"/set_sys", {{"wifi_essid", "home"}, {"dns0", "1.1.1.1"}}, "wifi_index: refused: missing: it chooses the record (0-2)"},
        {"/set_sys", {{"wifi_index", "1.0"}, {"wifi_essid", "home"}}, "wifi_index: refused: not a number"},
        {"/set_misc", {{"tty_cmd", "1"}}, "index: refused: missing: it chooses the record (0-19)"},
    };
    for (const index_case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.line);
        fresh_unit(with_devices());
        const std::string before = files();
        const api_reply reply = send(c.path, c.params);
        EXPECT_EQ(reply.second.substr(0, 7), "failed\n");
        EXPECT_NE(reply.second.find(c.line), std::string::npos) << reply.second;
        EXPECT_TRUE(files() == before);
        EXPECT_TRUE(actions.empty()) << actions.front();
    }
    // The keys that need no record are taken without an index.
    fresh_unit(with_devices());
    EXPECT_EQ(send("/set_sys", {{"dns0", "1.1.1.1"}}).second, "succeed\ndns0: stored, applies at the next start");
}

// Keys that cannot take effect on a unit without modem or Wi-Fi device are refused
// with the reason their sibling keys give.
TEST_F(key_cases, device_keys_on_a_unit_without_the_device_are_refused_with_their_reason)
{
    for (const api_key& key : api_keys()) {
        if (!(key.flags & (api_modem | api_wifi))) continue;
        SCOPED_TRACE(key.name);
        fresh_unit(no_devices());
        const std::string before = files();
        api_params params = index_params(key);
        params.push_back({key.name, valid_value(key)});
        const std::string reason = key.flags & api_modem ? "no modem in this unit" : "no Wi-Fi device in this unit";
        EXPECT_EQ(send(key.route, params).second, std::string("failed\n") + key.name + ": refused: " + reason);
        EXPECT_TRUE(files() == before);
    }
}

TEST_F(key_cases, next_start_keys_say_so_and_shaped_values_name_what_was_stored)
{
    fresh_unit(with_devices());
    EXPECT_EQ(send("/set_sys", {{"http_port", "8080"}, {"rtsp_port", "8554"}}).second,
              "succeed\nhttp_port: stored, applies at the next start\nrtsp_port: stored, applies at the next start");
    EXPECT_EQ(send("/set_sys", {{"mac", "00-11-22-33-44-ab"}}).second,
              "succeed\nmac: stored 00:11:22:33:44:ab, applies at the next start");
    EXPECT_EQ(send("/set_sys", {{"mac", "00:11:22:33:44:AB"}}).second, "succeed\nmac: stored, applies at the next start");
    EXPECT_EQ(send("/set_sys", {{"udp_ttl", "300"}, {"dhcp_enable", "7"}}).second,
              "succeed\nudp_ttl: stored 128\ndhcp_enable: stored 1, applies at the next start");
    EXPECT_EQ(g_system_config.udp_ttl, 128u);
    // A switch that takes only 0 and 1 refuses 2 and keeps its state.
    g_system_config.sap_enable = 1;
    EXPECT_EQ(send("/set_adv", {{"sap_enable", "2"}}).second, "failed\nsap_enable: refused: a switch takes 0 or 1");
    EXPECT_EQ(g_system_config.sap_enable, 1u);
    // Field-to-frame alone cannot be switched on: the field handling choice decides it.
    EXPECT_EQ(send("/set_adv", {{"field_to_frame", "1"}}).second,
              "failed\nfield_to_frame: refused: 1 only together with interlaced_only_bottom 2 (bottom field and field "
              "to frame)");
    EXPECT_EQ(send("/set_adv", {{"interlaced_only_bottom", "2"}, {"field_to_frame", "1"}}).second, "succeed");
    EXPECT_EQ(g_system_config.field_to_frame, 1u);
    // Refused beside a taken value: the taken one is stored as if the other was not sent.
    EXPECT_EQ(send("/set_adv", {{"min_qp", "20"}, {"max_qp", "20"}}).second, "failed\nmax_qp: refused: must be above min_qp");
    EXPECT_EQ(g_system_config.min_qp, 20u);
}

// A text that a setter clears (an empty value, or "0" where that empties it) is still
// cleared after the next start, whatever its default and the persistent file hold:
// the start keeps every setting as the setter stored it.
TEST_F(key_cases, a_cleared_text_stays_cleared_at_the_next_start)
{
    int cleared = 0;
    for (const api_key& key : api_keys()) {
        const settings_key* stored = key.flags & api_unchecked ? nullptr : field_key(key);
        if (!stored || stored->type != key_type::text) continue;
        std::vector<std::string> clearing;
        if (key.flags & api_empty_clears) clearing.push_back("");
        if (key.flags & api_zero_empty) clearing.push_back("0");
        for (const std::string& value : clearing) {
            SCOPED_TRACE(std::string(key.route) + " " + key.name + "=" + value);
            fresh_unit(with_devices());
            const key_index index = record_of(key);
            const std::string& field = *static_cast<const std::string*>(stored->locate(index));
            api_params params = index_params(key);
            params.push_back({key.name, value});
            ASSERT_EQ(send(key.route, params).second, "succeed");
            ASSERT_EQ(field, "");
            // The next start: the main file as saved, and a value of the key in the persistent file.
            reload_config_texts(settings_key_text(*stored, index) + valid_value(key) + "\n", saved);
            EXPECT_EQ(field, "");
            EXPECT_TRUE(settings_file_text(true) == saved);
            ++cleared;
        }
    }
    EXPECT_GT(cleared, 0);
}

TEST_F(key_cases, a_masked_push_url_keeps_the_stored_one_only_when_nothing_else_changed)
{
    fresh_unit(with_devices());
    stream_config& st = g_group_config[1].stream[1];
    st.rtmp_publish_uri = "rtmp://10.0.0.9/live/streamkey";
    saved = settings_file_text(true);
    const api_params record = {{"input", "1"}, {"output", "1"}};
    const std::string masked = masked_push_url(st.rtmp_publish_uri);
    ASSERT_NE(masked.find(settings_secret_mask), std::string::npos);
    api_params params = record;
    params.push_back({"rtmp_publish_uri", masked});
    EXPECT_EQ(send("/set_output", params).second, "succeed");
    EXPECT_EQ(st.rtmp_publish_uri, "rtmp://10.0.0.9/live/streamkey");

    std::string moved = masked;
    moved.replace(moved.find("10.0.0.9"), 8, "10.0.0.7");
    params = record;
    params.push_back({"rtmp_publish_uri", moved});
    const std::string before = files();
    const std::string reply = send("/set_output", params).second;
    EXPECT_EQ(reply.substr(0, 7), "failed\n");
    EXPECT_NE(reply.find("rtmp_publish_uri: refused: holds the mask"), std::string::npos) << reply;
    EXPECT_EQ(st.rtmp_publish_uri, "rtmp://10.0.0.9/live/streamkey");
    EXPECT_TRUE(files() == before);
    // An empty URL clears it, as it clears a stream key.
    params = record;
    params.push_back({"rtmp_publish_uri", ""});
    params.push_back({"srt_key", ""});
    EXPECT_EQ(send("/set_output", params).second, "succeed");
    EXPECT_EQ(st.rtmp_publish_uri, "");
    EXPECT_EQ(st.srt_key, "");
}

} // namespace
