/*
 * Turns a setter key's description into request values and names the record they belong to.
 * index_params and record_of describe the same record, once as parameters and once as an index, so
 * they must choose alike. The case table holds functions that are called with the key; its range
 * cases ask api_accepted_numbers and so follow the key's limits. line_about picks one key's answer
 * out of a reply.
 */
#include "tests/webapi/key_value_cases.h"

#include <map>

const char* const hostile_marker = "hostile7";
const char* const hostile_marker_file = "/tmp/hostile7";

// Each match replaces the list, so ap scope, tested after the routes, wins over the route's own
// parameters. No match leaves it empty.
api_params index_params(const api_key& key)
{
    const std::string route = key.route;
    api_params params;
    if (route == "/set_input") params = {{"input", "1"}};
    if (route == "/set_output") params = {{"input", "1"}, {"output", "1"}};
    if (route == "/set_osd") params = {{"input", "1"}, {"enc_chn", "1"}, {"osd_chn", "1"}};
    if (key.scope == key_scope::ap) params = {{"wifi_index", "1"}};
    if (route == "/set_misc" && std::string(key.name) == "tty_cmd") params = {{"index", "1"}};
    return params;
}

// Must change together with index_params: ap scope is tested first here because it wins there. For
// /set_output, input 1 and output 1 give {1, 1, 0}.
key_index record_of(const api_key& key)
{
    const std::string route = key.route;
    if (key.scope == key_scope::ap) return key_index{1, 0, 0};
    if (route == "/set_input") return key_index{1, 0, 0};
    if (route == "/set_output") return key_index{1, 1, 0};
    if (route == "/set_osd") return key_index{1, 1, 1};
    return key_index{};
}

bool is_number_key(const api_key& key)
{
    if (key.is_number()) return true;
    // The first character of the list decides: "0=off,1=on" counts as numbers, "english" does not.
    // A null list counts as numbers and is tested first, so it is not read.
    return key.kind == api_kind::choice && (!key.choices || (key.choices[0] >= '0' && key.choices[0] <= '9'));
}

bool is_text_key(const api_key& key) { return key.kind == api_kind::text || key.kind == api_kind::ip; }

std::string valid_value(const api_key& key)
{
    static const std::map<std::string, std::string> by_name = {
        {"rtmp_publish_uri", "rtmp://10.0.0.9/live/a"}, {"srt_publish_uri", "srt://10.0.0.9:9001"},
        {"hls_publish_uri", "https://10.0.0.9/a"},      {"language", "english"},
        {"srt_key", "tenchars10"},                      {"wifi_hostap_psk", "eight888"},
        {"html_password", "newpass"},                   {"aenc_samplerate", "44100"},
    };
    static const std::map<text_kind, std::string> by_kind = {
        {text_kind::ipv4, "10.1.2.3"},      {text_kind::netmask, "255.255.0.0"}, {text_kind::mac, "00:11:22:33:44:55"},
        {text_kind::host, "host-a"},        {text_kind::host_port, "host-a:7000"}, {text_kind::ssid, "net-a"},
        {text_kind::at_text, "apn-a"},      {text_kind::sip_token, "34020000001"}, {text_kind::url, "/path-a"},
        {text_kind::file_name, "a.bmp"},    {text_kind::free_text, "text a"},    {text_kind::wpa_key, "key-a-123"},
        {text_kind::sip_secret, "secret-a"}, {text_kind::password, "pass-a"},
    };
    auto named = by_name.find(key.name);
    if (named != by_name.end()) return named->second;
    // at() throws for a text_kind missing from by_kind, so a new kind needs an entry there.
    if (is_text_key(key)) return by_kind.at(key.text);
    if (key.kind == api_kind::choice) {
        if (!key.choices) return "1002";
        const std::string list = key.choices;
        // Takes the first choice: "0=off,1=on" gives "0", and a list with neither sign is returned
        // whole.
        return list.substr(0, list.find_first_of("=,"));
    }
    if (key.is_index()) return std::to_string(key.min);
    const api_number_range range = api_accepted_numbers(key);
    if (key.kind == api_kind::flag) return "1";
    // Prefers a number strictly between the ends: 1 to 100 gives 2. With fewer than three numbers,
    // as in 5 to 6, it gives the lowest.
    return std::to_string(range.hi < range.lo + 2 ? range.lo : range.lo + 1);
}

namespace {

std::string number_below(const api_key& key)
{
    const api_number_range range = api_accepted_numbers(key);
    // Below a range that takes 0 besides it: a negative number.
    return std::to_string(range.zero_too && range.lo == 1 ? -1 : range.lo - 1);
}

std::string number_above(const api_key& key) { return std::to_string(api_accepted_numbers(key).hi + 1); }

// The lambda keeps its own copy of the text, zero bytes included.
std::function<std::string(const api_key&)> fixed(std::string text)
{
    return [text](const api_key&) { return text; };
}

} // namespace

const std::vector<value_case>& value_cases()
{
    // Had one of the shell texts reached a shell, the lsusb stand-in would journal
    // the marker, or touch would create the marker file.
    static const std::string shell = std::string("a;lsusb ") + hostile_marker + ";$(lsusb " + hostile_marker +
                                     ")`lsusb " + hostile_marker + "`|touch " + hostile_marker_file;
    // Copies shell, which must therefore be initialised first. The nul case passes a length of 2,
    // as a plain literal would end at the zero byte. The 20 digits exceed the signed 64-bit
    // maximum.
    static const std::vector<value_case> cases = {
        {"valid", valid_value, expect::any},
        {"min-1", number_below, expect::refused_numbers},
        {"max+1", number_above, expect::refused_numbers},
        {"12abc", fixed("12abc"), expect::refused_numbers},
        {"1.5", fixed("1.5"), expect::refused_numbers},
        {"0x10", fixed("0x10"), expect::refused_numbers},
        {"+7", fixed("+7"), expect::refused_numbers},
        {" 7", fixed(" 7"), expect::refused_numbers},
        {"1e3", fixed("1e3"), expect::refused_numbers},
        {"20 digits", fixed("12345678901234567890"), expect::refused_numbers},
        {"-5", fixed("-5"), expect::any},
        {"empty", fixed(""), expect::refused_not_cleared},
        {"2", fixed("2"), expect::stored_one_or_refused},
        {"hostile", fixed("1;reboot\n`id`$(x)<a>&\"'"), expect::refused},
        {"CR LF", fixed("a\r\nb"), expect::refused},
        {"nul", fixed(std::string("5\0", 2)), expect::refused},
        {"shell", fixed(shell), expect::refused_numbers},
        {"XML", fixed("<b>&amp;\"'x"), expect::refused_numbers},
    };
    return cases;
}

std::string line_about(const std::string& reply, const std::string& name)
{
    // The leading newline ties the match to a line start, so "gop" is not found in "venc_gop: "; a
    // reply's very first line is not matched either.
    const std::string prefix = "\n" + name + ": ";
    const size_t at = reply.find(prefix);
    if (at == std::string::npos) return "";
    const size_t start = at + prefix.size();
    // On a last line without a newline, find gives npos and substr stops at the end of the reply.
    return reply.substr(start, reply.find('\n', start) - start);
}
