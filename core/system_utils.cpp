/*
 * Wraps shell commands, reboots, whole-file access, /proc readings, the eth0 addresses and a
 * delayed exit. The CPU load needs two samples: sample_cpu_usage keeps the counts of the last
 * reading and stores the load between it and the new one, and cpu_usage only returns that figure.
 * A reboot first runs the function registered with set_before_reboot. The eth0 functions choose
 * between the stored settings and the files under /tmp that hold the DHCP results.
 */
#include "core/system_utils.h"

#include "core/atomic_file.h"
#include "core/receiver_slot.h"
#include "core/settings.h"
#include "platform/device/chip_sensor.h"
#include "platform/os/shell.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

receiver_slot<std::function<void()>> before_reboot;

// The registered function runs on the caller's thread while the system is still fully up, and sync
// follows it so that what it wrote reaches the disk. Both reboot commands wait in the background;
// the forced one, with its far longer delay, matters only if the normal one has not taken the unit
// down.
void reboot_with(const char* normal, const char* forced)
{
    if (auto stop = before_reboot.get())
        (*stop)();
    shell_system("sync");
    shell_system("ls /");
    shell_system(normal);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    shell_system("mount -o remount,ro /");
    shell_system(forced);
}

std::atomic<unsigned long long> previous_busy{0};
std::atomic<unsigned long long> previous_idle{0};
std::atomic<int> last_cpu_usage{0};

std::mutex exe_path_mutex;
std::string exe_path_cache;

std::string without_line_breaks(std::string text)
{
    std::string out;
    for (char c : text)
        if (c != '\r' && c != '\n')
            out += c;
    return out;
}

} // namespace

void get_command_output(const std::string& command, std::string& text)
{
    shell_read(command, text);
}

void set_before_reboot(std::function<void()> stop) { before_reboot.set(std::move(stop)); }

void reboot_system() { reboot_with("reboot -d 2 &", "reboot -f -d 120 &"); }
void reboot_system_slow() { reboot_with("reboot -d 6 &", "reboot -f -d 150 &"); }

std::string read_file(const std::string& path)
{
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return text;
    char block[1024];
    size_t n;
    // A short block means the end of the file or an error, so no size is needed beforehand. A file
    // of exactly 1024 bytes takes a second read, which returns 0.
    do {
        n = fread(block, 1, sizeof block, f);
        text.append(block, n);
    } while (n == sizeof block);
    fclose(f);
    return text;
}

void save_file(const std::string& path, const std::string& text)
{
    if (!replace_file_atomically(path, text, 0644))
        printf("open file %s failed\n", path.c_str());
}

std::string get_exe_path()
{
    std::lock_guard<std::mutex> lock(exe_path_mutex);
    if (exe_path_cache.empty()) {
        char path[1024];
        ssize_t n = readlink("/proc/self/exe", path, sizeof path);
        // readlink adds no terminator and does not report a cut: a result that fills the buffer
        // may be incomplete and is not used.
        if (n > 0 && n < static_cast<ssize_t>(sizeof path)) {
            std::string full(path, static_cast<size_t>(n));
            size_t slash = full.rfind('/');
            if (slash != std::string::npos)
                exe_path_cache = full.substr(0, slash + 1);
        }
    }
    // The working directory stands in for this call only; it is not cached, so the next call tries
    // the link again.
    if (exe_path_cache.empty()) {
        puts("get_exe_path err");
        char cwd[1024];
        return getcwd(cwd, sizeof cwd) ? cwd : "";
    }
    return exe_path_cache;
}

bool read_proc_stat(unsigned long long& busy, unsigned long long& idle)
{
    FILE* f = fopen("/proc/stat", "rb");
    if (!f)
        return false;
    char text[257] = {0};
    size_t n = fread(text, 1, 256, f);
    fclose(f);
    text[n] = 0;
    if (!strstr(text, "cpu"))
        return false;
    char name[32];
    unsigned long long user, nice, system, idle_j, iowait, irq, softirq;
    if (sscanf(text, "%31s %llu %llu %llu %llu %llu %llu %llu", name, &user, &nice, &system, &idle_j, &iowait,
               &irq, &softirq) != 8)
        return false;
    idle = idle_j;
    // Time spent waiting for I/O counts as busy; only the idle column is idle.
    busy = user + nice + system + iowait + irq + softirq;
    return true;
}

void sample_cpu_usage()
{
    unsigned long long busy = 0, idle = 0;
    if (!read_proc_stat(busy, idle))
        return;
    // A zero count means there is no earlier sample, so the first call only stores its counts.
    // Going from busy 100, idle 900 to busy 130, idle 970 gives 30 * 100 / 100 = 30 percent. Equal
    // totals would divide by zero, so the last figure stands.
    if (previous_busy.load() != 0) {
        unsigned long long total = busy + idle;
        unsigned long long previous_total = previous_busy.load() + previous_idle.load();
        if (total != previous_total)
            last_cpu_usage.store(static_cast<int>((busy - previous_busy.load()) * 100 / (total - previous_total)));
    }
    previous_busy.store(busy);
    previous_idle.store(idle);
}

int cpu_usage() { return last_cpu_usage.load(); }

void read_meminfo(unsigned& free_kb, unsigned& total_kb)
{
    FILE* f = fopen("/proc/meminfo", "rb");
    if (!f)
        return;
    // By field name: the line order differs between kernels (MemAvailable).
    unsigned total = 0, free_sum = 0;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        char name[64];
        unsigned value = 0;
        if (sscanf(line, "%63[^:]: %u", name, &value) != 2)
            continue;
        std::string field = name;
        if (field == "MemTotal")
            total = value;
        else if (field == "MemFree" || field == "Buffers" || field == "Cached")
            free_sum += value;
    }
    fclose(f);
    total_kb = total;
    free_kb = free_sum;
}

int chip_temperature() { return tsensor_read(); }

std::string get_eth0_ip()
{
    std::string ip = settings_text(g_system_config.ip);
    if (g_system_config.dhcp_enable) {
        std::string dhcp = without_line_breaks(read_file("/tmp/eth0_dhcp_ip"));
        if (!dhcp.empty())
            return dhcp;
    }
    return ip;
}

std::string get_eth0_gateway()
{
    if (g_system_config.dhcp_enable) {
        std::string route = without_line_breaks(read_file("/tmp/eth0_dhcp_route"));
        return route.empty() ? "0.0.0.0" : route;
    }
    return settings_text(g_system_config.gateway);
}

namespace {

void exit_later(std::chrono::milliseconds delay, const char* message)
{
    // The thread is detached so that the caller can go on, for instance to finish a reply. It
    // keeps only the message's pointer, so the text must outlive the call, as string literals do.
    std::thread([delay, message] {
        std::this_thread::sleep_for(delay);
        puts(message);
        // _exit does not flush stdio, so the message could be lost without this.
        fflush(stdout);
        // _exit: the other threads keep running, so the static objects are
        // not destroyed under them.
        _exit(0);
    }).detach();
}

} // namespace

void exit_after_half_second() { exit_later(std::chrono::milliseconds(500), "exit 0.5s"); }
void exit_after_three_seconds() { exit_later(std::chrono::seconds(3), "exit 3s"); }
