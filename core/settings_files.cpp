#include "core/settings_files.h"

#include "core/atomic_file.h"
#include "core/settings_keys.h"
#include "core/system_utils.h"
#include "platform/os/shell.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

// The settings files hold passwords: readable by root only.
constexpr mode_t settings_file_mode = 0600;

// Key (up to and including the first colon) -> value of the first line with that key.
// A line begins with a key exactly when its first colon ends the key, since no key
// holds a colon before its last character.
using config_index = std::unordered_map<std::string, std::string>;

// Lines the reader skips: empty ones and comments.
bool comment_line(const std::string& line)
{
    return line.empty() || line[0] == ';' || line[0] == '!' || line[0] == '#';
}

config_index index_lines(const std::vector<std::string>& lines)
{
    config_index index;
    for (const std::string& line : lines) {
        if (comment_line(line)) continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        index.emplace(line.substr(0, colon + 1), line.substr(colon + 1));
    }
    return index;
}

bool parse_magnitude(const std::string& text, bool& negative, uint64_t& magnitude, uint64_t limit)
{
    size_t at = 0;
    negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (at == text.size()) return false;
    magnitude = 0;
    for (; at < text.size(); ++at) {
        char c = text[at];
        if (c < '0' || c > '9') return false;
        magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
        if (magnitude > limit) return false;
    }
    return true;
}

// Whether the loader takes the value for the key (an empty value keeps what the
// key had; the caller sees to that).
bool value_readable(const settings_key& key, const std::string& value)
{
    uint32_t u;
    int32_t i;
    switch (key.type) {
    case key_type::text: return settings_text_acceptable(value);
    case key_type::u32:
    case key_type::atomic_u32: return parse_u32_value(value, u);
    case key_type::i32:
    case key_type::atomic_i32: return parse_i32_value(value, i);
    case key_type::bytes: return true;
    }
    return false;
}

// The value the loader takes for the key from the index; nullptr when the index
// has none it would take. An empty value is taken only by a text whose empty value
// is a setting of its own (key_empty_ok: a cleared push URL, secret or overlay text),
// so that a start keeps what a setter cleared; for any other key it names nothing,
// and the key keeps the persistent file's value or its default.
const std::string* usable_value(const config_index& index, const std::string& key_text, const settings_key& key)
{
    auto found = index.find(key_text);
    if (found == index.end() || !value_readable(key, found->second)) return nullptr;
    if (found->second.empty() && !(key.type == key_type::text && (key.flags & key_empty_ok))) return nullptr;
    return &found->second;
}

void load_value(const settings_key& key, const key_index& index, const std::string& value)
{
    void* field = key.locate(index);
    switch (key.type) {
    case key_type::text:
        if (settings_text_acceptable(value)) *static_cast<std::string*>(field) = value;
        break;
    case key_type::u32: {
        uint32_t number;
        if (parse_u32_value(value, number)) *static_cast<uint32_t*>(field) = number;
        break;
    }
    case key_type::atomic_u32: {
        uint32_t number;
        if (parse_u32_value(value, number)) static_cast<std::atomic<uint32_t>*>(field)->store(number);
        break;
    }
    case key_type::i32: {
        int32_t number;
        if (parse_i32_value(value, number)) *static_cast<int32_t*>(field) = number;
        break;
    }
    case key_type::atomic_i32: {
        int32_t number;
        if (parse_i32_value(value, number)) static_cast<std::atomic<int32_t>*>(field)->store(number);
        break;
    }
    case key_type::bytes: parse_byte_list(value, *static_cast<std::vector<uint8_t>*>(field)); break;
    }
}

void append_value(std::string& out, const settings_key& key, const key_index& index)
{
    const void* field = key.locate(index);
    switch (key.type) {
    case key_type::text: {
        const std::string& text = *static_cast<const std::string*>(field);
        if (settings_text_acceptable(text)) {
            out += text;
        } else {
            // Refused: the line stays empty, which the reader takes as "keep the
            // value" of the persistent file or the default (as "cleared" for a
            // key_empty_ok text).
            printf("settings: %s not written: its value holds a line break or NUL\n",
                   settings_key_text(key, index).c_str());
        }
        break;
    }
    case key_type::u32: out += std::to_string(*static_cast<const uint32_t*>(field)); break;
    case key_type::atomic_u32:
        out += std::to_string(static_cast<const std::atomic<uint32_t>*>(field)->load());
        break;
    case key_type::i32: out += std::to_string(*static_cast<const int32_t*>(field)); break;
    case key_type::atomic_i32:
        out += std::to_string(static_cast<const std::atomic<int32_t>*>(field)->load());
        break;
    case key_type::bytes: out += byte_list_to_text(*static_cast<const std::vector<uint8_t>*>(field)); break;
    }
}

// Saves may overlap (web dispatch thread and LAN finder): each takes a number when it
// builds its text, and a text older than the last one written is not written.
std::mutex save_mutex;
uint64_t texts_built = 0;
uint64_t last_text_written = 0;
// Set under save_mutex: a save that holds the lock finishes before the reset removes
// the file, and no later one writes.
std::atomic<bool> reset_pending{false};

} // namespace

bool parse_u32_value(const std::string& text, uint32_t& value)
{
    bool negative;
    uint64_t magnitude;
    if (!parse_magnitude(text, negative, magnitude, 4294967295ull)) return false;
    value = static_cast<uint32_t>(negative ? (0 - magnitude) : magnitude);
    return true;
}

bool parse_i32_value(const std::string& text, int32_t& value)
{
    bool negative;
    uint64_t magnitude;
    if (!parse_magnitude(text, negative, magnitude, 2147483648ull)) return false;
    if (!negative && magnitude > 2147483647ull) return false;
    value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
    return true;
}

void parse_byte_list(const std::string& text, std::vector<uint8_t>& list)
{
    list.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) {
            std::string piece = text.substr(start, comma - start);
            list.push_back(static_cast<uint8_t>(strtoul(piece.c_str(), nullptr, 10) & 0xFF));
        }
        start = comma + 1;
    }
}

std::string byte_list_to_text(const std::vector<uint8_t>& list)
{
    std::string text;
    for (uint8_t b : list) text += std::to_string(b) + ",";
    return text;
}

int read_config_lines(const std::string& path, std::vector<std::string>& lines)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return 0;
    std::string content;
    char chunk[65536];
    size_t n;
    while (content.size() < settings_file_limit &&
           (n = fread(chunk, 1, std::min(sizeof chunk, settings_file_limit - content.size()), f)) > 0)
        content.append(chunk, n);
    bool more = fgetc(f) != EOF;
    fclose(f);
    if (more) printf("%s: larger than %zu bytes, the rest is ignored\n", path.c_str(), settings_file_limit);
    if (content.empty()) return 0;
    split_config_lines(content, lines);
    return 1;
}

void split_config_lines(const std::string& content, std::vector<std::string>& lines)
{
    size_t start = 0;
    while (start < content.size()) {
        size_t lf = content.find('\n', start);
        size_t end = lf == std::string::npos ? content.size() : lf;
        size_t cut = end;
        if (cut > start && content[cut - 1] == '\r') --cut;
        lines.push_back(content.substr(start, cut - start));
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
}

void load_config_file(const std::string& path)
{
    std::vector<std::string> lines;
    read_config_lines(path, lines);
    if (lines.empty()) return;
    config_index index = index_lines(lines);
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    for_each_setting([&](const settings_key& key, const key_index& i) {
        if (!key.stored()) return;
        if (const std::string* value = usable_value(index, settings_key_text(key, i), key)) load_value(key, i, *value);
    });
}

namespace {

// The writer's text: body holds every stored key but "mac:", last the "mac:" line.
void build_settings_text(std::string& body, std::string& last)
{
    body.reserve(64 * 1024);
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    for_each_setting([&](const settings_key& key, const key_index& i) {
        if (!key.stored()) return;
        std::string& out = (key.flags & key_last) ? last : body;
        out += settings_key_text(key, i);
        append_value(out, key, i);
        out += '\n';
    });
}

} // namespace

std::string settings_file_text(bool with_mac)
{
    std::string body, last;
    build_settings_text(body, last);
    return with_mac ? body + last : body;
}

std::vector<std::string> stored_setting_values()
{
    std::vector<std::string> values;
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    for_each_setting([&](const settings_key& key, const key_index& i) {
        if (!key.stored()) return;
        values.emplace_back();
        append_value(values.back(), key, i);
    });
    return values;
}

void restore_stored_settings(const std::vector<std::string>& values)
{
    size_t at = 0;
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    for_each_setting([&](const settings_key& key, const key_index& i) {
        if (!key.stored() || at >= values.size()) return;
        load_value(key, i, values[at++]);
    });
}

std::vector<std::pair<const settings_key*, key_index>> changed_settings(const std::vector<std::string>& values)
{
    std::vector<std::pair<const settings_key*, key_index>> changed;
    size_t at = 0;
    std::string now;
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    for_each_setting([&](const settings_key& key, const key_index& i) {
        if (!key.stored() || at >= values.size()) return;
        now.clear();
        append_value(now, key, i);
        if (now != values[at++]) changed.emplace_back(&key, i);
    });
    return changed;
}

void write_file_if_changed(const std::string& path, const std::string& content)
{
    if (read_file(path) == content) {
        printf("%s has the same content.\n", path.c_str());
        return;
    }
    if (!replace_file_atomically(path, content, settings_file_mode)) printf("open file %s failed\n", path.c_str());
}

void save_config(const settings_paths& paths)
{
    uint64_t number;
    std::string text, mac_line;
    {
        std::lock_guard<std::recursive_mutex> lock(settings_mutex());
        build_settings_text(text, mac_line);
        number = ++texts_built;
    }
    std::lock_guard<std::mutex> lock(save_mutex);
    if (reset_pending.load()) {
        printf("%s not written: %s\n", paths.main.c_str(), settings_reset_pending_reason);
        return;
    }
    if (number < last_text_written) return;
    last_text_written = number;
    // The copies are rewritten at every save; their folder is made at the first one.
    std::string web_dir = paths.web_main.substr(0, paths.web_main.rfind('/'));
    if (!web_dir.empty()) mkdir(web_dir.c_str(), 0755);
    replace_file_atomically(paths.web_persistent, text, settings_file_mode);
    replace_file_atomically(paths.web_main, text, settings_file_mode);
    write_file_if_changed(paths.main, text + mac_line);
    shell_system("sync");
}

void save_config() { save_config(settings_paths{}); }

const char* const settings_reset_pending_reason = "a reset is pending: the unit restarts with the factory settings";

void begin_factory_reset(const settings_paths& paths)
{
    std::lock_guard<std::mutex> lock(save_mutex);
    reset_pending.store(true);
    std::remove(paths.main.c_str());
}

bool settings_reset_pending() { return reset_pending.load(); }

void load_config(const settings_paths& paths, const device_probes& probes)
{
    // A save killed before its rename leaves its temporary file; nothing saves yet.
    for (const std::string* path : {&paths.persistent, &paths.main, &paths.web_main, &paths.web_persistent}) {
        const int removed = remove_leftover_temporaries(*path);
        if (removed > 0) printf("%s: %d leftover temporary files removed\n", path->c_str(), removed);
    }
    default_config(probes);
    load_config_file(paths.persistent);
    load_config_file(paths.main);
    validate_config();
    save_config(paths);
}

void load_config() { load_config(settings_paths{}, unit_device_probes()); }

namespace {

// The stored keys by their file key ("g2_s1_venc_bitrate:").
std::unordered_map<std::string, std::pair<const settings_key*, key_index>> stored_keys_by_text()
{
    std::unordered_map<std::string, std::pair<const settings_key*, key_index>> keys;
    for_each_setting([&](const settings_key& key, const key_index& i) {
        if (key.stored()) keys.emplace(settings_key_text(key, i), std::make_pair(&key, i));
    });
    return keys;
}

} // namespace

bool settings_text_check(const std::string& text, std::string& reason)
{
    if (text.size() > settings_file_limit) {
        reason = "larger than " + std::to_string(settings_file_limit) + " bytes";
        return false;
    }
    if (text.find('\0') != std::string::npos) {
        reason = "holds a NUL byte: not a settings file";
        return false;
    }
    std::vector<std::string> lines;
    split_config_lines(text, lines);
    const auto keys = stored_keys_by_text();
    bool names_a_key = false;
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        if (comment_line(line)) continue;
        const std::string where = "line " + std::to_string(n + 1);
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            reason = where + " is not a key:value line";
            return false;
        }
        auto found = keys.find(line.substr(0, colon + 1));
        if (found == keys.end()) continue; // a key of another firmware: the loader skips it
        names_a_key = true;
        const std::string value = line.substr(colon + 1);
        if (!value.empty() && !value_readable(*found->second.first, value)) {
            reason = where + ": " + found->first + " takes " +
                     (found->second.first->type == key_type::text ? "a text on one line" : "a whole number");
            return false;
        }
    }
    if (!names_a_key) {
        reason = "names no setting of this unit";
        return false;
    }
    return true;
}

bool reload_config_texts(const std::string& persistent_text, const std::string& main_text)
{
    std::vector<std::string> persistent_lines, main_lines;
    split_config_lines(persistent_text, persistent_lines);
    split_config_lines(main_text, main_lines);
    const config_index persistent = index_lines(persistent_lines);
    const config_index main = index_lines(main_lines);
    std::string before;
    {
        std::lock_guard<std::recursive_mutex> lock(settings_mutex());
        before = settings_file_text(true);
        system_config& sys = g_system_config;
        // Each stored field is written once, with its final value: threads that
        // read the numbers without the lock never see a default in between.
        for_each_setting([&](const settings_key& key, const key_index& i) {
            if (!key.stored()) return;
            const std::string text = settings_key_text(key, i);
            const std::string* value = usable_value(main, text, key);
            if (!value) value = usable_value(persistent, text, key);
            if (value) {
                load_value(key, i, *value);
                return;
            }
            void* field = key.locate(i);
            // As default_config: the switches of a Wi-Fi device and a modem that
            // were detected start on.
            if (field == &sys.wifi_enable) sys.wifi_enable = sys.wifi_dev_exist;
            else if (field == &sys.g4_enable) sys.g4_enable = sys.g4_dev_exist;
            else apply_key_default(key, i);
        });
    }
    validate_config();
    return settings_file_text(true) != before;
}

const char* base_dir() { return "/nodu/"; }

bool has_fpga_version_flag() { return access("/nodu/fpga_version_flag", F_OK) == 0; }
