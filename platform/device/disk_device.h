// The recording disk's device calls: mounting a disk's device node on a folder,
// unmounting it, asking whether a folder holds a mounted disk, and the space of
// the mounted file system. On the unit they are mount(2), umount(2), lstat/stat
// and statfs(2). On a PC nothing is ever mounted: the sandbox's stand-in disks
// (sandbox/disk) are folders with a file system type and a size, the sandbox's
// mount, umount and ntfs-3g stand-ins mount them as state (the mount point becomes
// a link to the disk's folder), and these calls go through the same stand-ins.
#pragma once

#include <cstdint>
#include <string>

// mount(node, target, fstype, 0, no data): 0, or -1 with errno set.
int disk_device_mount(const char* node, const char* target, const char* fstype);
// umount(target): 0, or -1 with errno set.
int disk_device_umount(const char* target);
// 1 when the folder is a mount point: a directory whose device differs from that
// of its "..", or that is its own parent (the root); else 0.
int disk_device_is_mount_point(const char* path);
// Total bytes and bytes available to unprivileged users of the file system that
// holds path: 0, or -1 with errno set.
int disk_device_space(const char* path, uint64_t& total, uint64_t& available);
// 1 when the device node is write-protected (an SD card's lock switch): the
// block device's read-only flag (BLKROGET); 0 when it is writable or cannot be asked.
int disk_device_write_protected(const char* node);

// Where the sandbox keeps its stand-in disks: one folder per device node with the
// disk's "type", "size_mb", "write_protected" and its files in "files".
extern const char* const standin_disks_dir;
