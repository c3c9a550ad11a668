#include "platform/device/disk_device.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#ifdef ENCODERD_ON_UNIT
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#else
#include "platform/os/shell.h"

#include <dirent.h>
#include <fstream>
#endif

const char* const standin_disks_dir = "/run/sandbox/disks";

namespace {

// lstat does not follow a link, so a link to a directory is no mount point here.
int plain_mount_point(const char* path)
{
    struct stat self, parent;
    if (lstat(path, &self) != 0 || !S_ISDIR(self.st_mode))
        return 0;
    char up[256];
    snprintf(up, sizeof up, "%s/..", path);
    if (stat(up, &parent) != 0)
        return 0;
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino ? 1 : 0;
}

int plain_space(const char* path, uint64_t& total, uint64_t& available)
{
    struct statfs info;
    if (statfs(path, &info) != 0)
        return -1;
    // Both factors are widened first: 2000000 blocks of 4096 bytes make 8192000000, which 32 bits
    // cannot hold.
    total = uint64_t(info.f_blocks) * uint64_t(info.f_bsize);
    available = uint64_t(info.f_bavail) * uint64_t(info.f_bsize);
    return 0;
}

#ifndef ENCODERD_ON_UNIT

std::string without_trailing_slashes(std::string path)
{
    // With a trailing slash readlink would resolve the link first and fail on the folder behind
    // it; a lone / is kept.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The stand-in disk mounted on path: its folder under standin_disks_dir, or "".
std::string standin_disk_of(const char* path)
{
    std::string link = without_trailing_slashes(path);
    char target[512];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return "";
    target[n] = 0;
    std::string text = target;
    std::string prefix = std::string(standin_disks_dir) + "/";
    const std::string files = "/files";
    // A target of /run/sandbox/disks/sda1/files passes and yields /run/sandbox/disks/sda1; the
    // length test refuses an empty disk name.
    if (text.compare(0, prefix.size(), prefix) != 0 || text.size() <= prefix.size() + files.size() ||
        text.compare(text.size() - files.size(), files.size(), files) != 0)
        return "";
    struct stat folder;
    if (stat(text.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        return "";
    return text.substr(0, text.size() - files.size());
}

// Bytes that the files below folder hold (their lengths, so that a sparse file
// standing for other data counts in full).
uint64_t bytes_below(const std::string& folder, int depth = 0)
{
    uint64_t sum = 0;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return 0;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = folder + "/" + name;
        struct stat info;
        if (lstat(path.c_str(), &info) != 0)
            continue;
        // Links are neither followed nor counted, and folders more than 16 levels down add
        // nothing, so the walk ends.
        if (S_ISDIR(info.st_mode) && depth < 16)
            sum += bytes_below(path, depth + 1);
        else if (S_ISREG(info.st_mode))
            sum += uint64_t(info.st_size);
    }
    closedir(dir);
    return sum;
}

#endif

} // namespace

#ifdef ENCODERD_ON_UNIT

int disk_device_mount(const char* node, const char* target, const char* fstype)
{
    return mount(node, target, fstype, 0, nullptr);
}

int disk_device_umount(const char* target) { return umount(target); }

int disk_device_is_mount_point(const char* path) { return plain_mount_point(path); }

int disk_device_space(const char* path, uint64_t& total, uint64_t& available)
{
    return plain_space(path, total, available);
}

int disk_device_write_protected(const char* node)
{
    int fd = open(node, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int read_only = 0;
    if (ioctl(fd, BLKROGET, &read_only) != 0)
        read_only = 0;
    close(fd);
    return read_only ? 1 : 0;
}

#else

int disk_device_mount(const char* node, const char* target, const char* fstype)
{
    if (shell_exec({"mount", "-t", fstype, node, target}) != 0) {
        // The command's result is no errno value, so every failure is reported as EINVAL.
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int disk_device_umount(const char* target)
{
    if (shell_exec({"umount", target}) != 0) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int disk_device_is_mount_point(const char* path)
{
    return plain_mount_point(path) || !standin_disk_of(path).empty() ? 1 : 0;
}

int disk_device_space(const char* path, uint64_t& total, uint64_t& available)
{
    std::string disk = standin_disk_of(path);
    if (disk.empty())
        return plain_space(path, total, available);
    uint64_t size_mb = 0;
    if (!(std::ifstream(disk + "/size_mb") >> size_mb)) {
        errno = EIO;
        return -1;
    }
    total = size_mb << 20;
    uint64_t used = bytes_below(disk + "/files");
    // Files may add up to more than the stated size; the unsigned subtraction would then wrap to a
    // huge number.
    available = used < total ? total - used : 0;
    return 0;
}

// The stand-in disk's lock switch: its "write_protected" file holds 1.
int disk_device_write_protected(const char* node)
{
    std::string name = node;
    const std::string dev = "/dev/";
    // Only a name directly below /dev/ maps to a disk folder: /dev/sda1 to sda1, but /dev/a/b to
    // none.
    if (name.compare(0, dev.size(), dev) != 0 || name.find('/', dev.size()) != std::string::npos)
        return 0;
    // A missing file leaves this at 0, meaning writable.
    int flag = 0;
    std::ifstream(std::string(standin_disks_dir) + "/" + name.substr(dev.size()) + "/write_protected") >> flag;
    return flag == 1 ? 1 : 0;
}

#endif
