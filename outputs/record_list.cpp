// The record list document of the web API: every recording file of the disk with
// its size, time and download URL on the disk's file server (port 9588, "/disk/").
#include "outputs/disk_recorder.h"

#include "core/system_utils.h"
#include "core/xml_stream.h"
#include "outputs/recording_disk.h"

#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>

// Recordings pass 2 GiB: their sizes need 64-bit file offsets on the unit's 32-bit CPU.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

bool ends_with(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A name as one URL path segment: unreserved characters as they are, every other
// byte as %XX.
std::string url_path_segment(const std::string& name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A name from the disk as XML text: entities escaped, control characters (which
// XML cannot carry) shown as "?".
std::string xml_name(const std::string& name)
{
    std::string shown = name;
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return xml_escape(shown);
}

} // namespace

std::string record_file_list()
{
    std::string out = "<record_files>\r\n";
    DIR* dir = opendir(record_disk_dir);
    if (!dir)
        return out + "</record_files>\r\n";
    const std::string address = get_eth0_ip();
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (!ends_with(name, ".ts") && !ends_with(name, ".mp4"))
            continue;
        struct stat info;
        if (stat((record_disk_dir + name).c_str(), &info) != 0 || S_ISDIR(info.st_mode))
            continue;
        struct tm local;
        localtime_r(&info.st_mtime, &local);
        char when[64];
        snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        out += "<file>\r\n";
        out += "<name>" + xml_name(name) + "</name>\r\n";
        out += "<size>" + std::to_string(static_cast<long long>(info.st_size)) + "</size>\r\n";
        out += std::string("<time>") + when + "</time>\r\n";
        out += "<url>" + xml_escape("http://" + address + ":9588/disk/" + url_path_segment(name)) + "</url>\r\n";
        out += "</file>\r\n";
    }
    closedir(dir);
    return out + "</record_files>\r\n";
}
