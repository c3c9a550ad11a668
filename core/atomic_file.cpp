/*
 * Writes files through a temporary name and a rename, and clears temporaries that an interrupted
 * write left. Both functions build on the same name pattern, path + ".tmp" + six characters, so a
 * change to one must be made in the other.
 */
#include "core/atomic_file.h"

#include <cerrno>
#include <cctype>
#include <cstring>
#include <dirent.h>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool write_all(int fd, const std::string& content)
{
    size_t done = 0;
    // write may take only part of the data, so the loop goes on from done. A result of 0 counts as
    // failure, which rules out an endless loop.
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string folder_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    // "a.conf" gives ".", "/a.conf" gives "/" and "/etc/a.conf" gives "/etc".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

} // namespace

bool replace_file_atomically(const std::string& path, const std::string& content, mode_t mode)
{
    std::string pattern = path + ".tmpXXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // mkostemp creates the file with owner-only access, so the mode is set explicitly. The content
    // must reach the disk before the rename makes it visible.
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, content) && fsync(fd) == 0;
    // close stands first so that the descriptor is released even when an earlier step failed.
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(name.data(), path.c_str()) == 0;
    if (!ok) {
        unlink(name.data());
        return false;
    }
    // Make the rename itself durable.
    int dir = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure here is not reported, because the new file is already in place.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

int remove_leftover_temporaries(const std::string& path)
{
    const std::string folder = folder_of(path);
    const size_t slash = path.rfind('/');
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp";
    DIR* dir = opendir(folder.c_str());
    if (!dir) return 0;
    int removed = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // mkostemp's six characters are letters and digits.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        bool generated = true;
        for (size_t i = prefix.size(); i < name.size(); ++i)
            generated = generated && isalnum(static_cast<unsigned char>(name[i]));
        if (!generated) continue;
        const std::string full = (folder == "/" ? "" : folder) + "/" + name;
        struct stat st;
        // lstat does not follow links, so a symbolic link with a matching name is left alone.
        if (lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(full.c_str()) == 0) ++removed;
    }
    closedir(dir);
    return removed;
}
