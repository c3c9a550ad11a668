// Operating-system helpers shared by many subsystems: command output, reboots,
// whole-file reads and writes, the executable's directory, CPU load, memory and
// chip temperature readings, and the wired interface's effective address.
#pragma once

#include <functional>

#include <string>

// Runs the command through the shell and appends its standard output to text.
void get_command_output(const std::string& command, std::string& text);

// Reboots the unit: a normal reboot in the background, and a forced one later
// as the fallback. Both return at once; the caller goes on until the reboot.
void reboot_system();
// What must stop before the unit reboots (the Wi-Fi services), registered at
// start-up by the layer that owns it.
void set_before_reboot(std::function<void()> stop);
void reboot_system_slow();

// The whole file in binary; empty when it cannot be opened.
std::string read_file(const std::string& path);
// Replaces the file with text (written beside it, then renamed over it, so a
// power cut never leaves it half-written); prints "open file %s failed\n" when
// it cannot be written.
void save_file(const std::string& path, const std::string& text);

// The directory of the running executable, with a trailing "/".
std::string get_exe_path();

// The busy and idle jiffies of the first line of /proc/stat; false when unreadable.
bool read_proc_stat(unsigned long long& busy, unsigned long long& idle);
void sample_cpu_usage();
int cpu_usage();
// Memory figures in kB from /proc/meminfo; unchanged when it cannot be read.
void read_meminfo(unsigned& free_kb, unsigned& total_kb);
// The chip's temperature in degrees, or -1.
int chip_temperature();

// The address and gateway eth0 really uses: the DHCP results when DHCP is on
// and they are known, else the static settings.
std::string get_eth0_ip();
std::string get_eth0_gateway();

// Start a detached thread that ends the process with status 0 after 0.5 s or
// after 3 s (printing "exit 0.5s" or "exit 3s" first).
void exit_after_half_second();
void exit_after_three_seconds();
