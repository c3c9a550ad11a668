/*
 * Maps an uploaded file's name to the one place it may be written and checks the data for that
 * place. upload_target does the whole job: it asks upload_target_path for the target, which first
 * applies the character rule, then checks for a pending reset, then the content. The start-up
 * cleanup uses the same mapping to recognize its own leftovers. Folder and name are joined
 * directly, so base_dir has to end in a slash.
 */
#include "web/upload_target.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "core/settings_files.h"
#include "media/bmp_file.h"

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool ends_with(const std::string& s, const std::string& suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ".bmp" or ".png" at or after the fifth character ("logo" comes first).
bool logo_kind(const std::string& name, const char* extension)
{
    return name.find(extension, 4) != std::string::npos;
}

} // namespace

std::string upload_short_name(const std::string& file_name)
{
    std::string name = file_name;
    // Cuts at the last backslash first and then at the last slash of what remains, so both path
    // styles and a mixture work: "a\b/logo1.bmp" becomes "b/logo1.bmp" and then "logo1.bmp".
    size_t pos = name.rfind('\\');
    if (pos != std::string::npos) {
        name = name.substr(pos + 1);
        printf("shortname:%s\n", name.c_str());
    }
    pos = name.rfind('/');
    if (pos != std::string::npos) {
        name = name.substr(pos + 1);
        printf("shortname:%s\n", name.c_str());
    }
    return name;
}

bool upload_name_allowed(const std::string& name)
{
    if (name.empty() || name.size() > 64 || name[0] == '.')
        return false;
    // Slashes are not in the set, so an accepted name stays inside its folder. The cast is needed
    // because isalnum is undefined for negative char values.
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

std::string upload_target_path(const std::string& name)
{
    const std::string dir = base_dir();
    if (!upload_name_allowed(name))
        return "";
    // Both extensions are stored under the one name, so "update2.bin" and "up.rar" have the same
    // target.
    if (starts_with(name, "up") && (ends_with(name, ".rar") || ends_with(name, ".bin")))
        return dir + "up.rar";
    if (name == "load" || name == "nodu.ini" || name == "nodu_persistent.ini")
        return dir + name;
    if (name == "uImage" || name == "mtd_debug")
        return "/tmp/" + name;
    if (name == "uk.rar" || name == "uk.bin")
        return "/tmp/uk.rar";
    if (!starts_with(name, "logo"))
        return "";
    if (logo_kind(name, ".bmp"))
        return dir + name;
    if (logo_kind(name, ".png"))
        return "/tmp/" + name;
    // Any other logo name has no file to go to.
    return "";
}

bool upload_is_settings_file(const std::string& target)
{
    const std::string dir = base_dir();
    return target == dir + "nodu.ini" || target == dir + "nodu_persistent.ini";
}

// target is set even when a later check fails, so only the return value says whether it may be
// used. reason is filled for a pending reset or a bad settings file; the other refusals leave it
// as it was.
bool upload_target(const std::string& name, const char* data, size_t length, std::string& target, std::string& reason)
{
    target = upload_target_path(name);
    if (target.empty()) {
        printf("upload name %s refused\n", name.c_str());
        return false;
    }
    // After a factory reset was answered, neither settings nor logos may come back
    // before the restart.
    if (settings_reset_pending() && (upload_is_settings_file(target) || starts_with(name, "logo"))) {
        reason = name + ": " + settings_reset_pending_reason;
        printf("upload %s refused\n", reason.c_str());
        return false;
    }
    if (upload_is_settings_file(target)) {
        // A settings file is checked before it may replace the one in use.
        if (!settings_text_check(std::string(data, length), reason)) {
            reason = name + ": " + reason;
            printf("upload %s refused\n", reason.c_str());
            return false;
        }
    } else if (ends_with(target, ".bmp")) {
        int width = 0, height = 0, bits = 0;
        // The order matters: width and height are filled by the header check, so the pixel test
        // can only follow it. 800 by 600 is exactly 480000 and passes; 801 by 600 does not.
        if (length > upload_max_logo_bytes ||
            !bmp_check_header(reinterpret_cast<const uint8_t*>(data), length, &width, &height, &bits) ||
            long(width) * long(height) > upload_max_logo_pixels)
            return false;
    } else if (ends_with(target, ".png")) {
        if (length > upload_max_logo_bytes)
            return false;
    }
    return true;
}

int remove_upload_leftovers()
{
    // An upload is written to its target's name plus ".part" and renamed once
    // whole: a ".part" left behind is an upload that a stop cut short.
    int removed = 0;
    for (const std::string folder : {std::string(base_dir()), std::string("/tmp/")}) {
        DIR* dir = opendir(folder.c_str());
        if (!dir)
            continue;
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (!ends_with(name, upload_part_suffix))
                continue;
            const std::string file = folder + name;
            // sizeof counts the terminating null, so 6 - 1 = 5 characters are cut:
            // "logo1.png.part" becomes "logo1.png".
            const std::string target = file.substr(0, file.size() - (sizeof upload_part_suffix - 1));
            struct stat st;
            // Deletes only what an upload could have written here: the shortened name has to map
            // back to this very path. "up2.rar.part" stays, since that name maps to up.rar. lstat
            // does not follow links, so a symbolic link is not a regular file and stays too.
            if (upload_target_path(target.substr(folder.size())) != target || lstat(file.c_str(), &st) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
            if (unlink(file.c_str()) == 0) {
                printf("%s: left by an upload that was cut short, removed\n", file.c_str());
                ++removed;
            }
        }
        closedir(dir);
    }
    return removed;
}
