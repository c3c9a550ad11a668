/*
 * Mounts the recording disk on one directory, tracks its state and deletes recordings from it.
 * disk_check_mount only measures a disk that is already mounted and otherwise runs disk_mount,
 * which tries the device nodes in turn and leaves the disk read-only until disk_remount_rw. The
 * outcome goes into atomics here and into the disk words of g_system_config, and the query
 * functions answer from these and from the device nodes, without mounting anything. A deletion
 * makes the disk writable for its own duration, then puts the earlier mode back.
 */
#include "outputs/recording_disk.h"

#include "core/settings.h"
#include "outputs/disk_recorder.h"
#include "platform/device/disk_device.h"
#include "platform/os/shell.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <unistd.h>

const char* const record_disk_dir = "/tmp/disk/";

namespace {

constexpr uint32_t min_total_mb = 900;
constexpr uint32_t min_free_mb = 300;

// The device nodes in the order they are tried: USB disk, then the SD cards.
const char* const disk_nodes[] = {"/dev/sda1",      "/dev/sda",      "/dev/mmcblk0p1",
                                  "/dev/mmcblk0",   "/dev/mmcblk1p1", "/dev/mmcblk1"};
// Entries of disk_nodes below this index are USB; disk_mount derives is_usb from it, so the two
// must change together.
constexpr int usb_nodes = 2;

std::atomic<uint32_t> total_mb{0};
std::atomic<uint32_t> free_mb{0};
std::atomic<bool> read_only{false};
// The node of disk_nodes that the last successful mount used, -1 when unknown; and
// whether a mount attempt is under way (its words are not settled until it ends).
std::atomic<int> mounted_node{-1};
std::atomic<bool> mounting{false};
// The nodes present at the last mount attempt when none of them mounted (one bit per
// entry of disk_nodes), else 0.
std::atomic<unsigned> unmounted_nodes{0};

unsigned present_nodes()
{
    // Bit i stands for disk_nodes[i]: /dev/sda1 and /dev/sda present give 3.
    unsigned mask = 0;
    for (int i = 0; i < 6; ++i)
        if (file_exists(disk_nodes[i]))
            mask |= 1u << i;
    return mask;
}

const char* const remount_ro_command = "mount -o remount,ro /tmp/disk/";
const char* const remount_rw_command = "mount -o remount,rw /tmp/disk/";

int measure(const char* path, bool total)
{
    uint64_t all = 0, available = 0;
    // A failed measurement counts as 0 MiB, which the space checks then treat as a full disk.
    if (disk_device_space(path, all, available) != 0) {
        printf("statfs fail 0x%x %s\n", errno, path);
        return 0;
    }
    // The shift rounds down to whole MiB: 314572799 bytes give 299, one byte more gives 300.
    return int(uint32_t((total ? all : available) >> 20));
}

bool all_digits(const std::string& text, size_t from, size_t count)
{
    // There is no bounds check here; the caller makes sure that the text is long enough.
    for (size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// The read-only remount after a deletion, when the disk was read-only before it.
int restore_read_only(int status) { return read_only.load() ? disk_remount_ro() : status; }

} // namespace

int file_exists(const char* path) { return access(path, F_OK) == 0 ? 1 : 0; }

uint32_t statfs_total_mb(const char* path) { return uint32_t(measure(path, true)); }
uint32_t statfs_free_mb(const char* path) { return uint32_t(measure(path, false)); }

int is_mount_point(const char* path) { return disk_device_is_mount_point(path); }

int disk_check_space()
{
    uint32_t total = statfs_total_mb(record_disk_dir);
    uint32_t available = statfs_free_mb(record_disk_dir);
    total_mb = total;
    free_mb = available;
    g_system_config.disk_full = total < min_total_mb || available < min_free_mb ? 1 : 0;
    return int(available);
}

int disk_check_free_space()
{
    uint32_t available = statfs_free_mb(record_disk_dir);
    free_mb = available;
    // This check can only raise disk_full. Clearing it takes disk_check_space, which also looks at
    // the total size.
    if (available >= min_free_mb)
        return 0;
    g_system_config.disk_full = 1;
    return -1;
}

uint32_t disk_total_space_mb() { return total_mb.load(); }
uint32_t disk_free_space_mb() { return free_mb.load(); }
bool disk_read_only() { return read_only.load(); }
bool disk_mount_under_way() { return mounting.load(); }

bool disk_present() { return present_nodes() != 0; }

bool disk_unmountable()
{
    const unsigned tried = unmounted_nodes.load();
    // The failure holds only for the same set of nodes: after a failed try with mask 3, pulling
    // the disk gives 0 and the answer turns false. During a new attempt it is false too.
    return tried != 0 && !mounting.load() && present_nodes() == tried;
}

bool disk_write_protected()
{
    const int node = mounted_node.load();
    // The node number is tested first because -1, no known mount, must not index disk_nodes.
    return node >= 0 && file_exists(disk_nodes[node]) && disk_device_write_protected(disk_nodes[node]) == 1;
}

int disk_check_mount()
{
    if (is_mount_point(record_disk_dir)) {
        g_system_config.disk_exist = 1;
        g_system_config.disk_mounted = 1;
        return disk_check_space();
    }
    return disk_mount();
}

int disk_mount()
{
    // The destructor clears mounting on every return path, so a failed attempt cannot leave the
    // mount looking under way.
    struct attempt {
        attempt() { mounting = true; }
        ~attempt() { mounting = false; }
    } under_way;
    auto& sys = g_system_config;
    mounted_node = -1;
    unmounted_nodes = 0;
    // The words start at their worst values and are corrected as the attempt proceeds, so a failed
    // mount leaves disk_unformat and disk_full set.
    sys.disk_unformat = 1;
    sys.disk_full = 1;
    sys.disk_exist = 0;
    bool present[6];
    bool any = false;
    // The inner assignment stores each node's presence and the outer one gathers them; the loop
    // below uses this one snapshot.
    for (int i = 0; i < 6; ++i)
        any |= present[i] = file_exists(disk_nodes[i]) != 0;
    if (!any) {
        sys.disk_exist = 0;
        return -1;
    }
    sys.disk_exist = 1;
    int status = -1;
    for (int i = 0; i < 6; ++i) {
        if (!present[i])
            continue;
        const char* node = disk_nodes[i];
        // Each node is tried as vfat, then exfat, then through ntfs-3g, before the next node gets
        // its turn. A partition precedes its whole device in the list, so it is preferred.
        status = disk_device_mount(node, record_disk_dir, "vfat");
        if (status != 0)
            status = disk_device_mount(node, record_disk_dir, "exfat");
        if (status != 0) {
            char command[256];
            snprintf(command, sizeof command, "/tmp/ntfs-3g %s %s", node, record_disk_dir);
            status = shell_system(command);
        }
        if (status != 0)
            continue;
        sys.is_usb = i < usb_nodes ? 1 : 0;
        mounted_node = i;
        sys.disk_unformat = 0;
        sys.disk_mounted = 1;
        // An idle disk stays read-only; a recording has to call disk_remount_rw before it writes.
        disk_remount_ro();
        return disk_check_space();
    }
    unsigned tried = 0;
    for (int i = 0; i < 6; ++i)
        if (present[i])
            tried |= 1u << i;
    // Taken from the snapshot, not from a new look at the nodes, so a disk that arrived during the
    // attempt makes the masks differ and is not called unmountable.
    unmounted_nodes = tried;
    printf("no file system of the disk could be mounted on %s\n", record_disk_dir);
    return status;
}

int disk_remount_ro()
{
    // Pending writes are flushed before the disk turns read-only.
    shell_system("sync");
    int status = shell_system(remount_ro_command);
    read_only = true;
    return status;
}

int disk_remount_rw()
{
    int status = shell_system(remount_rw_command);
    read_only = false;
    return status;
}

int disk_umount()
{
    int status = disk_device_umount(record_disk_dir);
    // When the unmount fails the words stay as they are, since the disk is still mounted.
    if (status == 0) {
        mounted_node = -1;
        g_system_config.disk_mounted = 0;
        g_system_config.disk_exist = 0;
    }
    return status;
}

int disk_umount_if_removed()
{
    if (!is_mount_point(record_disk_dir))
        return 0;
    // The whole-device nodes are tested, not the partitions. For a card, both slots must be empty,
    // because is_usb does not tell which one was mounted.
    bool gone = g_system_config.is_usb.load() ? !file_exists("/dev/sda")
                                              : !file_exists("/dev/mmcblk0") && !file_exists("/dev/mmcblk1");
    return gone ? disk_umount() : 0;
}

int disk_umount_plain()
{
    // The result is 1 for success and 0 for failure, unlike disk_umount, and disk_exist and
    // disk_mounted are left alone.
    if (disk_device_umount(record_disk_dir) != 0)
        return 0;
    mounted_node = -1;
    return 1;
}

void disk_startup()
{
    disk_check_mount();
    record_close_segment();
}

bool is_record_name(const std::string& name)
{
    size_t stem = 15; // YYYYMMDD_hhmmss
    // The length, 18 with .ts or 19 with .mp4, is settled first, so that the fixed positions read
    // below exist.
    if (name.size() != stem + 3 && name.size() != stem + 4)
        return false;
    const std::string ext = name.substr(stem);
    return all_digits(name, 0, 8) && name[8] == '_' && all_digits(name, 9, 6) && (ext == ".ts" || ext == ".mp4");
}

// The names come from the disk, so they never reach a shell: each recording is
// found by its exact name pattern and unlinked.
int disk_remove_records()
{
    // The command is run directly because disk_remount_rw would clear read_only, and
    // restore_read_only needs the mode from before the deletion.
    shell_system(remount_rw_command);
    if (DIR* dir = opendir(record_disk_dir)) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (is_record_name(name) && unlink((record_disk_dir + name).c_str()) != 0)
                printf("cannot remove %s%s\n", record_disk_dir, name.c_str());
        }
        closedir(dir);
    }
    return restore_read_only(shell_system("sync"));
}

int disk_remove_record(const std::string& name)
{
    if (name.size() > 30 || !is_record_name(name)) {
        printf("not a recording: %s\n", name.c_str());
        return -1;
    }
    printf("cd /tmp/disk/; rm %s\n", name.c_str());
    shell_system(remount_rw_command);
    // The result is kept instead of returning at once, so the disk gets its earlier mode back even
    // when the unlink fails.
    const bool removed = unlink((record_disk_dir + name).c_str()) == 0;
    if (!removed)
        printf("cannot remove %s%s\n", record_disk_dir, name.c_str());
    const int status = restore_read_only(shell_system("sync"));
    // A failed unlink gives -2 whatever the sync or remount returned; -1 is the answer for a name
    // refused above.
    return removed ? status : -2;
}
