// Test support for code that runs the whole unit or outside programs: start the built
// encoderd inside the test's sandbox with a given settings file, wait for its ports, stop
// it; run commands (also on the sandbox's LAN side) and collect what they print.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace unit_support {

struct command_result {
    int status = -1;     // exit code, 128 + signal number when killed, -1 when not started
    std::string output;  // standard output and standard error together
};

// Runs argv without a shell, feeding it input, and waits for it to end.
command_result run_command(const std::vector<std::string>& argv, const std::string& input = "");

// Runs a shell command line and returns its standard output alone (standard error
// goes where the test's goes).
std::string shell_output(const std::string& command);

// As run_command, on the LAN side of the sandbox (sandbox/lan): for peers of the unit's eth0.
command_result run_in_lan(const std::vector<std::string>& argv);

// The argv that runs argv on the LAN side, for background_process.
std::vector<std::string> lan_argv(const std::vector<std::string>& argv);

// A TCP port of 127.0.0.1 that was free a moment ago (for a peer to listen on); -1
// when none could be found.
int free_loopback_port();

// Waits until done() holds, looking every step_ms; false when it still does not
// after timeout_ms.
bool wait_until(const std::function<bool()>& done, int timeout_ms, int step_ms = 20);

// True once a TCP connection to address:port succeeds, false after timeout_ms.
bool wait_for_port(int port, int timeout_ms, const std::string& address = "127.0.0.1");

// A program running in the background, its output kept in an anonymous file; stopped (SIGTERM,
// then SIGKILL) at the latest when the object goes.
class background_process {
public:
    background_process() = default;
    ~background_process();
    background_process(const background_process&) = delete;
    background_process& operator=(const background_process&) = delete;

    // Starts argv in work_dir (empty: the current one) with the variables of env added to
    // its environment; false when it cannot start.
    bool start(const std::vector<std::string>& argv, const std::string& work_dir = "",
               const std::vector<std::pair<std::string, std::string>>& env = {});
    bool running();
    // Stops the program; its exit status as in command_result.
    int stop(int grace_ms = 5000);
    // Waits up to timeout_ms for the program to end by itself; its status, or -1.
    int wait_exit(int timeout_ms);
    std::string output() const;
    // Waits up to timeout_ms until the output holds text; false at the time-out or
    // when the program ended without printing it.
    bool wait_for_output(const std::string& text, int timeout_ms);
    pid_t pid() const { return pid_; }

private:
    bool reap(int options);

    pid_t pid_ = -1;
    int status_ = -1;
    int output_fd_ = -1;  // what the program prints (an anonymous file)
};

// What the simulated inputs deliver (an ENCODERD_SIM_INPUTS list) when the settings
// text describes the unit's capture: each group's capture size, rate and interlace
// (the defaults where the text names none). The unit stores the format its inputs
// report, so inputs that differ from the settings would rebuild groups and change
// the capture the test set up. The groups marked in slow (when given) deliver 5
// pictures a second while their settings keep the unit's 30: the unit stores any
// measured rate below 36 as 30, so a stored 5 would differ from what its input reports
// and rebuild the group as the unit starts.
std::string sim_inputs_of_settings(const std::string& settings_text, const bool (*slow)[4] = nullptr);

// The settings text with small pictures for each group that the text names nothing
// of and that has no input of its own in the test's input list (inputs: the list, ""
// when the test gave none): group 0 captures 640x360 at the unit's 30 pictures a
// second, groups 1-3 160x90 at 5, each of their four streams encoded at 5 a second
// (gN_sS_venc_prefer_framerate:5). At the unit's default 1920x1080 each group encodes
// four streams of up to that size, which on a two-core machine costs more than the
// rest of a test. A test that sets anything of a group, or shows it an input, keeps
// the group's defaults. The groups given 5 pictures a second are marked in slow (when
// given), for sim_inputs_of_settings.
std::string with_small_unnamed_groups(const std::string& settings_text, const std::string& inputs,
                                      bool (*slow)[4] = nullptr);

// The built encoderd (ENCODERD_BINARY_DIR/encoderd, started there as the unit's
// working directory) with a settings file written first. Unless the test chose the
// simulated inputs itself (ENCODERD_SIM_INPUTS), they deliver what the settings
// describe (sim_inputs_of_settings).
class unit_process {
public:
    static constexpr const char* default_settings_path = "/nodu/nodu.ini";

    explicit unit_process(std::string settings_text, std::string settings_path = default_settings_path);

    // Writes the settings file and starts encoderd with args; false on failure.
    bool start(const std::vector<std::string>& args = {});
    // The same under sandbox/boot, which restarts the unit when it reboots, as the
    // device does: after a reboot the unit has a network namespace of its own and is
    // reached from the LAN side (run_in_lan) at the sandbox's unit address. The
    // environment's additions (SANDBOX_REBOOT_LIMIT, ...) go to sandbox/boot.
    bool start_rebooting(const std::vector<std::string>& args = {},
                         const std::vector<std::pair<std::string, std::string>>& env = {});
    bool wait_for_port(int port, int timeout_ms = 120000) const;
    bool running() { return process_.running(); }
    int stop(int grace_ms = 5000) { return process_.stop(grace_ms); }
    std::string output() const { return process_.output(); }
    pid_t pid() const { return process_.pid(); }

private:
    // Starts launcher (possibly empty) followed by encoderd and args.
    bool start_with(std::vector<std::string> launcher, const std::vector<std::string>& args,
                    std::vector<std::pair<std::string, std::string>> env);

    std::string settings_text_;
    bool small_groups_applied_ = false;
    bool slow_groups_[4] = {false, false, false, false};
    std::string settings_path_;
    background_process process_;
};

// Paths of the build and source trees of the test being run.
std::string binary_dir();
std::string source_dir();

// A folder of this test program's own for its temporary files: made on first use
// under $TMPDIR (or /tmp) and removed, with everything in it, when the program ends,
// so that a failed assertion leaves nothing behind either.
std::string scratch_dir();
// A path inside scratch_dir().
std::string scratch_path(const std::string& name);

// The contents of a file, empty when it cannot be read.
std::string read_file(const std::string& path);
// Writes a file whole; false on failure.
bool write_file(const std::string& path, const std::string& text);

// The descriptor limit of this process (and of the programs it starts, such as the
// unit) lowered to soft for the guard's life, as prlimit or ulimit -n would.
class descriptor_limit {
public:
    explicit descriptor_limit(rlim_t soft);
    ~descriptor_limit();
    descriptor_limit(const descriptor_limit&) = delete;
    descriptor_limit& operator=(const descriptor_limit&) = delete;

private:
    rlimit saved_{};
};

// The entries of a folder not counting hidden ones (in /proc/PID/task or /proc/PID/fd:
// a process's threads or descriptors); 0 when it cannot be read.
int count_entries(const std::string& dir);

// A process's threads and open descriptors.
struct process_counts {
    int threads = 0;
    int fds = 0;
};
process_counts counts_of(pid_t pid);
// The counts once `looks` looks in a row, 250 ms apart, found them unchanged (or
// the last ones after timeout_ms): the process with nothing going on.
process_counts settled_counts(pid_t pid, int looks, int timeout_ms);

}  // namespace unit_support
