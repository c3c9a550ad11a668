// Every parameter of every setter of the key table, sent over HTTP to one running unit
// in the sandbox with the table of values of the key tests (plus a malformed pair and
// empty pieces between separators), in turn as a GET query and a POST body, with
// Digest and with the user and pass parameters. After each request the reply's first
// line and its lines, the getter that shows the key and the settings files agree:
// "succeed" only when every given value was stored as sent (or as a line of the reply
// names it), a refused request leaves the settings files byte for byte as they were
// and is answered the same with either credentials, no stored setting changes unless
// a reply named it (also after an encoder restart), the files stay valid, the views
// well-formed, and no value reaches a shell.
#include "tests/support/unit_process.h"
#include "tests/support/xml_wellformed.h"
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
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <unistd.h>

using namespace unit_support;

namespace {

const char* const main_file = "/nodu/nodu.ini";
const char* const web_files[] = {"/tmp/web/nodu.ini", "/tmp/web/nodu_persistent.ini"};
using credentials = unit_http_client::credentials;

// A setter key of the table as this test sends it: the record it addresses, its
// line in the settings file and the element of the getter that shows it.
struct key_probe {
    const api_key* key = nullptr;
    const settings_key* stored = nullptr; // nullptr: the key stores no field
    key_index index;
    std::string file_key;                 // "g1_s1_venc_bitrate"
    std::string view;                     // the getter's path and query; empty: no getter shows it
    std::string tag;
    int block = -1;                       // the <wifi id=".."> block of an access-point key
    std::string first_shown;              // what the getter showed when the unit started

    bool compared() const { return stored && !(key->flags & api_unchecked); }
    // A runtime word is in no file: the getter alone shows it.
    bool in_file() const { return stored && stored->stored(); }
};

// The index parameters that choose the records of the keys.
api_params record_params(const std::vector<const key_probe*>& keys)
{
    api_params params;
    for (const key_probe* p : keys)
        for (const auto& index : index_params(*p->key))
            if (!api_find(params, index.first.c_str())) params.push_back(index);
    return params;
}

class setter_keys_unit : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(start_quiet_unit(unit));
        started = std::chrono::steady_clock::now();
    }
    void TearDown() override
    {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::cout << requests << " requests in " << seconds << " s\n";
        unit.stop();
    }

    // The probes of every setter key, their getters found in the views the unit serves.
    std::vector<key_probe> probes()
    {
        std::map<std::string, std::string> views;
        std::vector<key_probe> list;
        for (const api_key& key : api_keys()) {
            if (key.is_index()) continue;
            key_probe p;
            p.key = &key;
            // A /set_sys key of an input group is the first group's (the one the network view shows).
            p.index = record_of(key);
            if (key.field) p.stored = find_settings_key(key.scope, key.field);
            if (p.stored) {
                p.file_key = file_key_of(*p.stored, p.index);
                p.tag = p.stored->shown_name();
                if (key.scope == key_scope::ap) p.block = p.index.g;
                for (const std::string& view : candidate_views(key.scope, p.index)) {
                    if (!views.count(view)) views[view] = fetch(view);
                    if (view_element(views[view], p.tag, p.block, p.first_shown)) {
                        p.view = view;
                        break;
                    }
                }
            }
            list.push_back(p);
        }
        return list;
    }

    std::string fetch(const std::string& view)
    {
        const size_t q = view.find('?');
        ++requests;
        const unit_http_client::reply r =
            client.get(view.substr(0, q), q == std::string::npos ? "" : view.substr(q + 1));
        EXPECT_EQ(r.status, 200) << view << "\n" << r.head;
        EXPECT_EQ(xml_check::problem(r.body), "") << view << "\n" << r.body;
        return r.body;
    }

    // The settings file as it is now, checked for its form; the web copies hold the
    // same lines but the last ("mac:").
    std::string settings_text()
    {
        const std::string text = read_file(main_file);
        std::map<std::string, std::string> values;
        std::string bad;
        EXPECT_TRUE(parse_settings(text, values, bad)) << "settings file line: " << bad;
        const size_t mac = text.rfind("\nmac:");
        for (const char* copy : web_files)
            EXPECT_TRUE(read_file(copy) == text.substr(0, mac == std::string::npos ? text.size() : mac + 1))
                << copy << " differs from " << main_file;
        return text;
    }

    // Takes the file's values of the tracked keys as what is expected from now on.
    void take_file_as_expected(const std::string& text)
    {
        std::map<std::string, std::string> values;
        std::string bad;
        parse_settings(text, values, bad);
        for (auto& entry : expected)
            if (!runtime.count(entry.first)) entry.second = values[entry.first];
    }

    // Every tracked key holds in the file what the replies so far said was stored.
    void expect_file_as_replied(const std::string& text, const std::string& what)
    {
        std::map<std::string, std::string> values;
        std::string bad;
        parse_settings(text, values, bad);
        std::string changed;
        for (const auto& entry : expected)
            if (!runtime.count(entry.first) && values[entry.first] != entry.second)
                changed += "\n  " + entry.first + ": expected \"" + entry.second + "\", file \"" +
                           values[entry.first] + "\"";
        EXPECT_TRUE(changed.empty()) << what << ": settings changed that no reply named:" << changed;
        // Reported once: from here the file's values are the expected ones.
        if (!changed.empty()) take_file_as_expected(text);
    }

    // Sends the pairs to the route in the given form: bit 0 POST (else GET), bit 1
    // the user and pass parameters (else Digest).
    std::string send(const std::string& route, const std::string& pairs, int form)
    {
        ++requests;
        const credentials how = form & 2 ? credentials::params : credentials::digest;
        unit_http_client::reply r = form & 1 ? client.post(route, pairs, how) : client.get(route, pairs, how);
        if (r.status == 0) {
            // A lost reply: what the unit logged about the connection tells why.
            const std::string& out = unit.output();
            ADD_FAILURE() << route << "?" << pairs << "\n" << r.head << "\nthe unit's last lines:\n"
                          << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
            return std::string();
        }
        EXPECT_EQ(r.status, 200) << route << "?" << pairs << "\n" << r.head;
        EXPECT_NE(r.head.find("Content-Type: text/plain"), std::string::npos) << r.head;
        return r.body;
    }

    // One key of a request and the value sent (none for a malformed pair).
    struct sent_key {
        const key_probe* probe;
        std::string value;
    };
    struct outcome {
        std::string body;
        std::string first;
        std::map<std::string, std::string> line; // the reply's line about each key sent ("" none)
        bool refused(const std::string& name) const { return line.at(name).rfind("refused: ", 0) == 0; }
    };

    // Sends one request and checks that what the reply says, the settings files and
    // the getters agree. twin: a refused request is sent again with the other
    // credentials and must be answered the same.
    outcome check_request(const std::string& route, const std::vector<sent_key>& keys, bool given,
                          const std::string& pairs, int form, const std::string& what, bool twin)
    {
        const std::string before = settings_text();
        // The views as the last request left them, when no request stored anything since.
        std::map<std::string, std::string> views_before;
        for (const sent_key& k : keys) {
            const auto cached = last_view.find(k.probe->view);
            if (cached != last_view.end() && cached->second.first == stored_requests)
                views_before[k.probe->view] = cached->second.second;
        }
        outcome o;
        o.body = send(route, pairs, form);
        o.first = o.body.substr(0, o.body.find('\n'));
        for (const sent_key& k : keys) o.line[k.probe->key->name] = line_about(o.body, k.probe->key->name);

        // The shape: "succeed" or "failed", then "NAME: stored ..." or "NAME: refused: REASON"
        // lines, and "failed" exactly when a line refuses something.
        EXPECT_TRUE(o.first == "succeed" || o.first == "failed") << what << "\n" << o.body;
        bool any_refused = false;
        for (const reply_line& l : reply_lines(o.body)) {
            const bool refusal = l.rest.rfind("refused: ", 0) == 0 && l.rest.size() > 9;
            any_refused |= refusal;
            EXPECT_TRUE(!l.name.empty() && (refusal || l.rest.rfind("stored", 0) == 0))
                << what << ": a reply line that is neither stored nor refused\n" << o.body;
        }
        EXPECT_EQ(o.first == "failed", any_refused) << what << "\n" << o.body;

        // What the reply says was stored is what the file must hold from now on: the
        // value sent where no line names the key, else the value the line names.
        bool whole_refused = false, all_refused = true;
        for (const reply_line& l : reply_lines(o.body))
            whole_refused |= l.rest.rfind("refused: ", 0) == 0 && refuses_whole_request(l.rest.substr(9));
        for (const sent_key& k : keys) all_refused &= o.refused(k.probe->key->name);
        const bool nothing_stored = !given || whole_refused || all_refused;
        for (const sent_key& k : keys) {
            const key_probe& p = *k.probe;
            const std::string& line = o.line[p.key->name];
            if (nothing_stored || !p.compared() || o.refused(p.key->name)) continue;
            std::string value = k.value;
            if ((p.key->flags & api_zero_empty) && value == "0") value.clear();
            if (line.rfind("stored", 0) == 0) value = stored_value(line, value);
            expected[p.file_key] = value;
        }
        std::string after = settings_text();
        std::map<std::string, std::string> values;
        std::string bad;
        parse_settings(after, values, bad);
        // Other keys that the reply says were stored along (switched off, brought into
        // shape): "KEY: stored VALUE, RULE", an empty text as "empty", a secret masked;
        // a key of the route by its name, a setting of another route or record by its
        // name in the settings file. A key sent and refused may have such a line too,
        // after its refusal, when another key's change moved it.
        for (const reply_line& l : reply_lines(o.body)) {
            if (l.rest.rfind("stored ", 0) != 0) continue;
            if (o.line.count(l.name) && !o.refused(l.name)) continue;
            std::string file_key = l.name;
            if (const api_key* other = find_api_key(route, l.name)) {
                const settings_key* field = other->field ? find_settings_key(other->scope, other->field) : nullptr;
                if (!field || !field->stored()) continue;
                file_key = file_key_of(*field, record_of(*other));
            } else if (!expected.count(file_key)) { // a setting no key of this test tracks
                continue;
            }
            std::string value = stored_value(l.rest, "");
            if (value == "empty") value.clear();
            expected[file_key] = value == settings_secret_mask ? values[file_key] : value;
        }
        // A key whose stored form differs from the given one: the file says what it holds.
        for (const sent_key& k : keys)
            if (k.probe->in_file() && !k.probe->compared()) expected[k.probe->file_key] = values[k.probe->file_key];
        expect_file_as_replied(after, what + "\n" + o.body);

        // A request of which nothing was stored changes nothing: not one byte of the settings files.
        if (nothing_stored) {
            EXPECT_EQ(o.first, "failed") << what << "\n" << o.body;
            EXPECT_TRUE(after == before) << what << ": a refused request changed the settings file\n" << o.body;
        } else {
            ++stored_requests;
        }
        if (o.first == "failed" && twin) {
            // The same request with the other credentials answers the same, and stores nothing more.
            // A change happens once: what the first one stored along with the keys it took
            // (lines about keys not sent, or sent and refused) is not said again.
            const std::string again = send(route, pairs, form ^ 2);
            std::string once = o.first;
            for (const reply_line& l : reply_lines(o.body))
                if (l.rest.rfind("stored ", 0) != 0 || (o.line.count(l.name) && !o.refused(l.name)))
                    once += "\n" + l.name + ": " + l.rest;
            EXPECT_TRUE(again == o.body || again == once)
                << what << ": answered differently with " << (form & 2 ? "Digest" : "user/pass") << "\n"
                << o.body << "\n--- then ---\n" << again;
            EXPECT_TRUE(settings_text() == after) << what << ": sent again, it changed the settings file";
        }
        // The getters show what the file holds (secrets masked); after a refused
        // request, all of them as before.
        std::map<std::string, std::string> views;
        for (const sent_key& k : keys) {
            const key_probe& p = *k.probe;
            if (p.view.empty()) continue;
            if (!views.count(p.view)) {
                views[p.view] = fetch(p.view);
                last_view[p.view] = {stored_requests, views[p.view]};
                if (nothing_stored && views_before.count(p.view)) {
                    EXPECT_EQ(views[p.view], views_before[p.view])
                        << what << ": a refused request changed the view " << p.view;
                }
            }
            if (!p.compared()) continue;
            std::string want = p.in_file() ? values[p.file_key] : expected[p.file_key], shown;
            if (p.stored->secret()) want = want.empty() ? "" : settings_secret_mask;
            else if (is_push_url_key(p.stored->name)) want = masked_push_url(want);
            EXPECT_TRUE(view_element(views[p.view], p.tag, p.block, shown)) << what << "\n" << views[p.view];
            EXPECT_EQ(shown, want) << what << ": " << p.key->name << " in the getter " << p.view
                                   << " differs from the file\n" << o.body;
        }
        return o;
    }

    // Sends one request of the keys with their values (or the raw pairs after the record's).
    outcome send_keys(const std::vector<sent_key>& keys, int form, const std::string& what, bool twin,
                      const std::string& around = "")
    {
        std::vector<const key_probe*> chosen;
        for (const sent_key& k : keys) chosen.push_back(k.probe);
        api_params params = record_params(chosen);
        for (const sent_key& k : keys) params.push_back({k.probe->key->name, k.value});
        std::string pairs;
        for (const auto& p : params)
            pairs += (pairs.empty() ? "" : "&" + around) + url_encode(p.first) + "=" + url_encode(p.second);
        return check_request(keys.front().probe->key->route, keys, true, around + pairs + around, form, what, twin);
    }

    // Puts the keys whose file value differs from the one they started with back to it.
    void restore(const std::vector<const key_probe*>& keys, int form, const std::string& what)
    {
        std::vector<sent_key> changed;
        for (const key_probe* p : keys) {
            const std::string& first = original[p->file_key];
            if (p->compared() && expected[p->file_key] != first && (!first.empty() || (p->key->flags & api_empty_clears)))
                changed.push_back({p, first});
        }
        if (!changed.empty()) send_keys(changed, form, what, false, "&");
    }

    unit_process unit{small_unit_settings()};
    unit_http_client client{80, "admin", "tulip"};
    std::map<std::string, std::string> original; // file key -> the value the unit started with
    std::map<std::string, std::string> expected; // file key -> the value the replies said it holds
    std::set<std::string> runtime;               // the keys of runtime words, which no file holds
    std::map<std::string, std::pair<int, std::string>> last_view; // view -> (stored_requests then, its text)
    int stored_requests = 0;                                        // requests answered other than "failed"
    int requests = 0;
    std::chrono::steady_clock::time_point started;
};

// What a case requires of one key's answer beyond agreement.
void expect_case(const value_case& c, const api_key& key, const std::string& first, const std::string& line,
                 bool alone)
{
    const bool number = is_number_key(key);
    const bool refused = line.rfind("refused: ", 0) == 0;
    switch (c.outcome) {
    case expect::any: break;
    case expect::refused: EXPECT_EQ(first, "failed"); break;
    case expect::refused_numbers:
        if (number) {
            EXPECT_TRUE(refused) << line;
        }
        break;
    case expect::refused_not_cleared:
        if (is_text_key(key) && (key.flags & api_empty_clears)) {
            EXPECT_EQ(line, "") << "an empty value clears it";
            if (alone) {
                EXPECT_EQ(first, "succeed");
            }
        } else {
            EXPECT_EQ(line, "refused: empty");
        }
        break;
    case expect::stored_one_or_refused:
        if (key.kind != api_kind::flag) break;
        if (key.flags & api_any_on) {
            // Taken as on: a setting says it stored 1 (an action stores nothing to name).
            // The line names the one of the key's rules that applied.
            const bool by_rule = key.rule && line.rfind("refused: ", 0) == 0 && line.size() > 9 &&
                                 std::string(key.rule).find(line.substr(9)) != std::string::npos;
            // An action stores nothing to name, or is refused with its own reason (a
            // recording that cannot start); a key of a request refused whole because of
            // another key (an index with no record) says so.
            const bool action = !key.field && (line.empty() || refused);
            const bool not_stored = line.rfind("refused: not stored because of ", 0) == 0;
            EXPECT_TRUE(line == "stored 1" || line == "stored 1, applies at the next start" || by_rule || action ||
                        not_stored)
                << line;
        } else {
            EXPECT_EQ(line, "refused: a switch takes 0 or 1");
        }
        break;
    }
    // A negative number is stored as sent (the agreement with the file holds it to
    // "-5") or refused, never wrapped; refused where the key takes no negative number.
    if (std::string(c.label) == "-5" && number && api_accepted_numbers(key).lo > -5) {
        EXPECT_TRUE(refused) << line;
    }
}

// The key's group within its route's batches: numbers together, texts by their form
// (a text with characters its form does not allow refuses the whole request, which
// then holds for every key of the same form alike).
std::string batch_of(const api_key& key)
{
    return is_text_key(key) ? "text " + std::to_string(int(key.text)) : "numbers";
}

TEST_F(setter_keys_unit, every_key_of_every_setter_over_http_agrees_with_the_getters_and_the_file)
{
    const std::vector<key_probe> keys = probes();
    {
        std::map<std::string, std::string> values;
        std::string bad;
        parse_settings(settings_text(), values, bad);
        for (const key_probe& p : keys) {
            if (!p.compared()) continue;
            original[p.file_key] = expected[p.file_key] = p.in_file() ? values[p.file_key] : p.first_shown;
            if (!p.in_file()) runtime.insert(p.file_key);
        }
    }
    const std::string network = fetch("/get_sys");
    const bool modem = network.find("<g4_dev_exist>1</g4_dev_exist>") != std::string::npos;
    const bool wifi = network.find("<wifi_dev_exist>1</wifi_dev_exist>") != std::string::npos;
    auto unavailable = [&](const api_key& key) {
        return ((key.flags & api_modem) && !modem) || ((key.flags & api_wifi) && !wifi);
    };

    // The routes in table order, each with its keys in batches.
    std::vector<std::string> routes;
    std::map<std::string, std::vector<const key_probe*>> of_route;
    for (const key_probe& p : keys) {
        if (!of_route.count(p.key->route)) routes.push_back(p.key->route);
        of_route[p.key->route].push_back(&p);
    }
    auto keys_of_route = [&](const std::string& route) { return of_route[route]; };
    int form = 0;
    for (const std::string& route : routes) {
        const std::vector<const key_probe*>& route_keys = of_route[route];
        // Each key alone with a valid value (its rules and side effects its own), then
        // its first value back, with empty pieces between the pairs, which are ignored.
        for (const key_probe* p : route_keys) {
            const std::string what = route + " " + p->key->name + " valid";
            SCOPED_TRACE(what);
            const outcome o = send_keys({{p, valid_value(*p->key)}}, form++ % 4, what, false);
            if (unavailable(*p->key)) {
                EXPECT_EQ(o.first, "failed") << o.body;
            }
            restore({p}, form++ % 4, what + ", restored");
            ASSERT_TRUE(unit.running()) << what << "\n" << unit.output();
        }
        // The keys that an empty value clears hold a value first.
        std::vector<sent_key> clearing;
        for (const key_probe* p : route_keys)
            if (is_text_key(*p->key) && (p->key->flags & api_empty_clears) && !unavailable(*p->key))
                clearing.push_back({p, valid_value(*p->key)});
        if (!clearing.empty()) send_keys(clearing, form++ % 4, route + " values to clear", false);

        // Every other case for all keys of a batch at once.
        std::map<std::string, std::vector<const key_probe*>> batches;
        for (const key_probe* p : route_keys) batches[batch_of(*p->key)].push_back(p);
        for (const value_case& c : value_cases()) {
            if (c.label == std::string("valid")) continue;
            for (const auto& batch : batches) {
                const std::string what = route + " " + batch.first + " case " + c.label + (form & 1 ? " POST" : " GET") +
                                         (form & 2 ? " user/pass" : " Digest");
                SCOPED_TRACE(what);
                std::vector<sent_key> sent;
                for (const key_probe* p : batch.second) sent.push_back({p, c.value(*p->key)});
                const outcome o = send_keys(sent, form++ % 4, what, true);
                for (const key_probe* p : batch.second) {
                    SCOPED_TRACE(p->key->name);
                    const std::string& line = o.line.at(p->key->name);
                    if (unavailable(*p->key)) {
                        EXPECT_TRUE(o.first == "failed" && (line.empty() || o.refused(p->key->name))) << o.body;
                        continue;
                    }
                    expect_case(c, *p->key, o.first, line, batch.second.size() == 1);
                }
            }
        }

        // Text that is no name=value pair is refused, named, and changes nothing of it:
        // "KEY" without "=", and "&&&KEY&=VALUE" ("KEY==VALUE" is the pair of KEY and
        // "=VALUE", which the generated requests of the setter request test cover).
        std::string record;
        for (const auto& p : record_params(route_keys)) record += url_encode(p.first) + "=" + url_encode(p.second) + "&";
        for (int shape = 1; shape < 3; ++shape) {
            std::string pairs = record;
            std::vector<sent_key> sent;
            for (const key_probe* p : route_keys) {
                const std::string name = p->key->name, value = url_encode(valid_value(*p->key));
                pairs += shape == 1 ? name + "&" : "&&&" + name + "&=" + value + "&";
                sent.push_back({p, ""});
            }
            const std::string what = route + " malformed pairs of shape " + std::to_string(shape);
            SCOPED_TRACE(what);
            const outcome o = check_request(route, sent, false, pairs, form++ % 4, what, true);
            EXPECT_EQ(o.first, "failed") << o.body;
            for (const key_probe* p : route_keys) {
                bool named = false;
                for (const reply_line& l : reply_lines(o.body))
                    named |= (l.name == p->key->name || l.name.rfind(std::string(p->key->name) + "=", 0) == 0) &&
                             l.rest.rfind("refused: ", 0) == 0;
                EXPECT_TRUE(named) << "no line names the malformed pair of " << p->key->name << "\n" << o.body;
            }
        }
        restore(route_keys, form++ % 4, route + " restored");
        std::cout << route << ": " << requests << " requests, "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s"
                  << std::endl;
        ASSERT_TRUE(unit.running()) << route << "\n" << unit.output();
    }

    // No accepted value is rewritten later: quantizer bounds taken on the advanced page
    // and on a stream are what the getters show and what the file holds after an
    // encoder restart, and after the save that follows it.
    auto probe = [&](const char* route, const char* name) {
        for (const key_probe& p : keys)
            if (p.key->route == std::string(route) && p.key->name == std::string(name)) return &p;
        return static_cast<const key_probe*>(nullptr);
    };
    const std::vector<sent_key> bounds[] = {
        {{probe("/set_adv", "min_qp"), "3"}, {probe("/set_adv", "max_qp"), "48"}},
        {{probe("/set_output", "min_qp"), "3"}, {probe("/set_output", "max_qp"), "48"}}};
    for (const std::vector<sent_key>& pair : bounds) {
        ASSERT_TRUE(pair[0].probe && pair[1].probe);
        EXPECT_EQ(send_keys(pair, 0, std::string(pair[0].probe->key->route) + " min_qp 3, max_qp 48", false).first,
                  "succeed");
    }
    const key_probe* g711 = probe("/set_sys", "rtsp_g711");
    ASSERT_TRUE(g711);
    const auto builds = [&] {
        const std::string log = unit.output();
        size_t n = 0;
        for (size_t at = 0; (at = log.find("BlkTotalSize:", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    const std::string g711_now = expected[g711->file_key];
    for (const std::string& value : {std::string(g711_now == "1" ? "0" : "1"), g711_now}) {
        const size_t built = builds();
        send_keys({{g711, value}}, 0, std::string("/set_sys rtsp_g711 ") + value + " (an encoder restart)", false);
        // The pipeline was built again, its settings validated first.
        EXPECT_TRUE(wait_until([&] { return builds() > built; }, 120000)) << unit.output();
        for (const std::vector<sent_key>& pair : bounds) {
            for (const sent_key& k : pair) {
                std::string shown;
                EXPECT_TRUE(view_element(fetch(k.probe->view), k.probe->tag, -1, shown));
                EXPECT_EQ(shown, k.value) << k.probe->key->route << " " << k.probe->key->name
                                          << " after an encoder restart";
            }
        }
    }
    // The requests above saved the settings again: the file still holds what was stored.
    expect_file_as_replied(settings_text(), "after the encoder restarts");
    restore(keys_of_route("/set_adv"), 0, "/set_adv restored");
    restore(keys_of_route("/set_output"), 0, "/set_output restored");

    // No value reached a shell: the stand-in programs never saw the marker, and the
    // file it would have made does not exist.
    const char* journal = getenv("SANDBOX_JOURNAL");
    const std::string calls = read_file(journal ? journal : "/run/sandbox/journal");
    EXPECT_FALSE(calls.empty()) << "no journal of the stand-in programs";
    EXPECT_EQ(calls.find(hostile_marker), std::string::npos) << calls;
    EXPECT_NE(access(hostile_marker_file, F_OK), 0);
}

} // namespace
