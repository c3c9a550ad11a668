/*
 * Brings a unit up with small settings and turns its settings file, web views and setter replies
 * into values a test can compare. A test can read the file with parse_settings, look a key up in
 * it with file_key_of, and fetch the paths from candidate_views to find the same value with
 * view_element. For a setter's reply, reply_lines splits the body, and stored_value or
 * refuses_whole_request interprets the text after the key. Apart from start_quiet_unit, the
 * functions work only on their arguments and keep no state between calls.
 */
#include "tests/webapi/unit_settings_view.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

std::string small_unit_settings()
{
    std::string settings;
    for (int g = 0; g < 4; ++g) {
        const std::string group = "g" + std::to_string(g);
        settings += group + "_vi_cap_width:320\n" + group + "_vi_cap_height:180\n";
    }
    return settings;
}

::testing::AssertionResult start_quiet_unit(unit_support::unit_process& unit)
{
    // Set before start() so that the value is in place when the unit launches; the final 1
    // replaces a value already in the environment.
    setenv("ENCODERD_SIM_INPUTS", "off,off,off,off", 1);
    if (!unit.start()) return ::testing::AssertionFailure() << "not started\n" << unit.output();
    if (!unit.wait_for_port(80)) return ::testing::AssertionFailure() << "no web port\n" << unit.output();
    // The unit saves its settings once it has started.
    if (!unit_support::wait_until([] { return !unit_support::read_file("/nodu/nodu.ini").empty(); }, 60000))
        return ::testing::AssertionFailure() << "no settings file\n" << unit.output();
    return ::testing::AssertionSuccess();
}

// Splits at the first colon, so "a:b:c" gives key "a" and value "b:c"; a repeated key keeps its
// last value. An empty line counts as bad. On failure, values still holds the lines before the bad
// one.
bool parse_settings(const std::string& text, std::map<std::string, std::string>& values, std::string& bad)
{
    values.clear();
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos || line.find('\r') != std::string::npos ||
            line.find('\0') != std::string::npos) {
            bad = line;
            return false;
        }
        values[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return true;
}

namespace {

// A single pass that never rescans its output, so "&amp;lt;" becomes "&lt;" and not "<".
std::string xml_unescaped(const std::string& text)
{
    static const std::pair<const char*, char> entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& e : entities) {
            const size_t n = strlen(e.first);
            if (text.compare(i, n, e.first) == 0) {
                out += e.second;
                i += n;
                replaced = true;
                break;
            }
        }
        // Decimal character references: "&#39;" yields character 39, the apostrophe, and i moves
        // past the semicolon.
        if (!replaced && text.compare(i, 2, "&#") == 0 && text.find(';', i) != std::string::npos) {
            const size_t end = text.find(';', i);
            out += char(atoi(text.c_str() + i + 2));
            i = end + 1;
            replaced = true;
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

} // namespace

bool view_element(const std::string& view, const std::string& tag, int block, std::string& value)
{
    size_t from = 0, to = view.size();
    if (block >= 0) {
        from = view.find("<wifi id=\"" + std::to_string(block) + "\">");
        if (from == std::string::npos) return false;
        to = view.find("</wifi>", from);
    }
    const std::string open = "<" + tag + ">";
    const size_t at = view.find(open, from);
    // Without the upper bound, a tag absent from this block would be found in a later one.
    if (at == std::string::npos || at > to) return false;
    const size_t start = at + open.size();
    const size_t end = view.find("</" + tag + ">", start);
    if (end == std::string::npos) return false;
    value = xml_unescaped(view.substr(start, end - start));
    return true;
}

std::vector<reply_line> reply_lines(const std::string& body)
{
    std::vector<reply_line> lines;
    std::istringstream in(body);
    std::string line;
    // The first line of the body is dropped; the result starts with the second.
    std::getline(in, line);
    while (std::getline(in, line)) {
        const size_t colon = line.find(": ");
        lines.push_back(colon == std::string::npos ? reply_line{"", line}
                                                   : reply_line{line.substr(0, colon), line.substr(colon + 2)});
    }
    return lines;
}

std::string stored_value(const std::string& rest, const std::string& given)
{
    if (rest == "stored" || rest.rfind("stored,", 0) == 0) return given;
    // Skips the seven characters of "stored ", so "stored 320, rounded" gives "320". Callers pass
    // only text of that form here, since substr throws on anything shorter than seven characters.
    const std::string value = rest.substr(7);
    return value.substr(0, value.find(", "));
}

bool refuses_whole_request(const std::string& reason)
{
    return reason == "holds characters that are not allowed" || reason.rfind("missing: ", 0) == 0 ||
           reason.rfind("bad index ", 0) == 0 || reason == "given more than once with different values" ||
           reason == "names no setting" || reason.rfind("not stored because of ", 0) == 0;
}

// The key's text without its last character, to match the keys that parse_settings cuts off before
// the colon.
std::string file_key_of(const settings_key& stored, const key_index& index)
{
    std::string text = settings_key_text(stored, index);
    return text.substr(0, text.size() - 1);
}

std::vector<std::string> candidate_views(key_scope scope, const key_index& index)
{
    const std::string g = std::to_string(index.g), s = std::to_string(index.s), o = std::to_string(index.o);
    switch (scope) {
    case key_scope::system: return {"/get_sys", "/get_adv"};
    case key_scope::ap: return {"/get_sys"};
    case key_scope::group:
        // A group key may carry stream index 0; output 1 is then asked for instead.
        return {"/get_input?input=" + g, "/get_output?input=" + g + "&output=" + (index.s ? s : "1"), "/get_sys"};
    case key_scope::stream: return {"/get_output?input=" + g + "&output=" + s};
    case key_scope::osd: return {"/get_osd?input=" + g + "&enc_chn=" + s + "&osd_chn=" + o};
    case key_scope::tty: return {};
    }
    return {};
}
