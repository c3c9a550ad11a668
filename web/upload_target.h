// Where an uploaded file goes, chosen from its name: update packages, settings
// files, the kernel and debug images, and overlay logos (checked for size and,
// for bitmaps, for an accepted header). Names outside a strict pattern are refused
// before any rule is tried, so no uploaded name can reach a path or a command.
#pragma once

#include <cstddef>
#include <string>

// Logos larger than this are refused.
constexpr size_t upload_max_logo_bytes = 1536000;
// Bitmaps with more pixels than this are refused.
constexpr long upload_max_logo_pixels = 480000;

// The last name of a browser's path (after the last '\' and then the last '/').
std::string upload_short_name(const std::string& file_name);
// Letters, digits, '.', '_' and '-', 1 to 64 of them, not starting with '.'.
bool upload_name_allowed(const std::string& name);
// The file an upload of this name is written to, before any check of its data;
// empty when no rule takes the name.
std::string upload_target_path(const std::string& name);
// Whether the target is one of the settings files.
bool upload_is_settings_file(const std::string& target);
// The target file for the upload named name with the given data; false when no
// rule takes the name, a logo's checks fail, or a settings file does not read as
// one (reason then says why).
bool upload_target(const std::string& name, const char* data, size_t length, std::string& target, std::string& reason);

// An upload is written beside its target, under the target's name plus this, and
// renamed over the target once whole.
constexpr const char upload_part_suffix[] = ".part";
// Removes the ".part" files of uploads that a stop cut short (run at start, before
// any upload can be under way); their number.
int remove_upload_leftovers();
