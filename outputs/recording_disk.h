// The recording disk below "/tmp/disk/": finds the USB disk's or SD card's device
// node, mounts it with the first file system that works, keeps it read-only except
// while recording or deleting, measures its space, unmounts it when it is gone and
// deletes recordings. Keeps the disk words of the system record (disk_exist,
// disk_unformat, disk_full, disk_mounted, is_usb) that the recorder and the status
// report read. The device calls themselves are the platform's (disk_device.h).
#pragma once

#include <cstdint>
#include <string>

extern const char* const record_disk_dir;   // "/tmp/disk/"

// access(path, F_OK): 1 exists, 0 not.
int file_exists(const char* path);
// Total and available space of the file system holding path, in MiB; 0 (with the
// message "statfs fail 0x%x %s\n") when it cannot be measured.
uint32_t statfs_total_mb(const char* path);
uint32_t statfs_free_mb(const char* path);
// 1 when path is a directory holding a mounted file system, else 0.
int is_mount_point(const char* path);

// Measures the disk; disk_full when the total is below 900 MiB or below 300 MiB are
// free. The available MiB.
int disk_check_space();
// Measures the free space; below 300 MiB also sets disk_full. 0, or -1 when short.
int disk_check_free_space();
uint32_t disk_total_space_mb();
uint32_t disk_free_space_mb();

// A mounted disk is measured, else mounted.
int disk_check_mount();
// Mounts the first present node that a file system accepts (vfat, exfat, then the
// NTFS helper), read-only. The available MiB; the last failing status when no node
// mounts; -1 when no node exists.
int disk_mount();
// "sync" and a read-only remount; the mount command's status.
int disk_remount_ro();
// A read-write remount; its status.
int disk_remount_rw();
// Unmounts; on success clears disk_mounted and disk_exist.
int disk_umount();
// Unmounts a mounted disk whose device node is gone: 0 when nothing was done.
int disk_umount_if_removed();
// umount alone, leaving the disk words: 1 when it succeeded.
int disk_umount_plain();
// At program start: checks the disk, then posts a close marker to the recorder.
void disk_startup();
bool disk_read_only();
// True while a mount attempt runs: the disk words are not settled yet.
bool disk_mount_under_way();
// True when a device node of a recording disk exists.
bool disk_present();
// True when the last mount attempt mounted none of the nodes present, and the same
// nodes are present now (a node that came since may still mount).
bool disk_unmountable();
// True when the mounted disk's device is write-protected (known only for a disk
// that this program mounted).
bool disk_write_protected();

// A recording's file name: eight digits, "_", six digits, then ".ts" or ".mp4".
bool is_record_name(const std::string& name);
// Deletes every recording; the status of the last step.
int disk_remove_records();
// Deletes one recording; a name that is not a recording's is refused (-1), and a
// recording that could not be removed (none of that name on the disk) gives -2.
int disk_remove_record(const std::string& name);
