// The settings files: /nodu/nodu_persistent.ini (read only), /nodu/nodu.ini (read,
// then rewritten when the settings change) and the copies under /tmp/web/. One line
// per setting: the key, its colon and the value.
#pragma once

#include "core/settings.h"
#include "core/settings_keys.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Where the four files live; tests point them at a folder of their own.
struct settings_paths {
    std::string persistent = "/nodu/nodu_persistent.ini";
    std::string main = "/nodu/nodu.ini";
    std::string web_persistent = "/tmp/web/nodu_persistent.ini";
    std::string web_main = "/tmp/web/nodu.ini";
};

// The load sequence on other files and with other device detections; it first
// removes the temporary files that killed saves left beside the written files.
void load_config(const settings_paths& paths, const device_probes& probes);
// save_config on other files.
void save_config(const settings_paths& paths);

// Reads one file and stores every accepted value of a key it holds.
void load_config_file(const std::string& path);
// Appends the file's lines (LF-separated, a CR before the LF dropped); 1 when the
// file was opened and not empty, else 0. Reads at most settings_file_limit bytes.
int read_config_lines(const std::string& path, std::vector<std::string>& lines);
constexpr size_t settings_file_limit = 4 * 1024 * 1024;

// Cuts a file's content into lines as read_config_lines does.
void split_config_lines(const std::string& content, std::vector<std::string>& lines);

// Whether a text reads as a settings file, for a file that is to replace one
// (an upload): within settings_file_limit, no NUL, every line empty, a comment or
// "key:value", at least one key of this unit, and every value of such a key one
// that the loader takes. False with the reason (naming the line) when not.
bool settings_text_check(const std::string& text, std::string& reason);
// Loads the texts of the persistent and main files into the running settings as
// the start-up would (each stored key from the main text, else from the
// persistent text, else its default; then validation); runtime words keep their
// values. True when a stored setting changed. Saving is the caller's.
bool reload_config_texts(const std::string& persistent_text, const std::string& main_text);

// The text the writer produces: every stored key in the writer's order; with_mac
// adds the "mac:" line last (the form of /nodu/nodu.ini).
std::string settings_file_text(bool with_mac);

// The stored settings as one value text per stored key member, in the writer's order,
// and their return to those values: a setter that has to take back a change it made
// restores them.
std::vector<std::string> stored_setting_values();
void restore_stored_settings(const std::vector<std::string>& values);
// The stored key members whose values differ from values (as stored_setting_values
// gave them), in the writer's order: what a request changed, whatever record it is in.
std::vector<std::pair<const settings_key*, key_index>> changed_settings(const std::vector<std::string>& values);

// Writes the file only when its content differs; prints "%s has the same content."
// when it does not and "open file %s failed" when it cannot be written.
void write_file_if_changed(const std::string& path, const std::string& content);

// Value forms of the files. A u32 takes an optional sign and decimal digits up to
// 4294967295 ("-1" gives 4294967295); an i32 the same within its range.
bool parse_u32_value(const std::string& text, uint32_t& value);
bool parse_i32_value(const std::string& text, int32_t& value);
// Byte lists: decimal bytes, each followed by a comma.
void parse_byte_list(const std::string& text, std::vector<uint8_t>& list);
std::string byte_list_to_text(const std::vector<uint8_t>& list);

// A factory reset: the changed settings file goes, and from then on no save writes the
// settings files, so that the restart that follows starts with the factory settings.
void begin_factory_reset(const settings_paths& paths = settings_paths{});
// True once a factory reset began in this run of the program.
bool settings_reset_pending();
// What a change refused for that reason says.
extern const char* const settings_reset_pending_reason;

// The install folder "/nodu/".
const char* base_dir();
// True when /nodu/fpga_version_flag exists (asked on every call): the FPGA input board.
bool has_fpga_version_flag();
