#include "web/upload_target.h"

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
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

bool upload_target(const std::string& name, const char* data, size_t length, std::string& target)
{
    const std::string dir = base_dir();
    if (!upload_name_allowed(name)) {
        printf("upload name %s refused\n", name.c_str());
        return false;
    }
    if (starts_with(name, "up") && (ends_with(name, ".rar") || ends_with(name, ".bin")))
        target = dir + "up.rar";
    else if (name == "load" || name == "nodu.ini" || name == "nodu_persistent.ini")
        target = dir + name;
    else if (name == "uImage" || name == "mtd_debug")
        target = "/tmp/" + name;
    else if (name == "uk.rar" || name == "uk.bin")
        target = "/tmp/uk.rar";
    else if (!starts_with(name, "logo"))
        return false;
    else if (logo_kind(name, ".bmp")) {
        int width = 0, height = 0, bits = 0;
        if (length > upload_max_logo_bytes ||
            !bmp_check_header(reinterpret_cast<const uint8_t*>(data), length, &width, &height, &bits) ||
            long(width) * long(height) > upload_max_logo_pixels)
            return false;
        target = dir + name;
    } else if (logo_kind(name, ".png")) {
        if (length > upload_max_logo_bytes)
            return false;
        target = "/tmp/" + name;
    } else {
        // Any other logo name has no file to go to.
        return false;
    }
    return true;
}
