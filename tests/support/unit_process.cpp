// Starting, watching and stopping the unit and other programs from tests.
#include "tests/support/unit_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace unit_support {

// The condition is tested before the clock, so a time-out of 0 still gives one look, and a sleep
// that runs past the end is followed by a last one. With 100 ms and a step of 250, done() is asked
// at 0 and at about 250 ms. Time spent inside done() is not cut short.
bool wait_until(const std::function<bool()>& done, int timeout_ms, int step_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return true;
}

namespace {

using clock_type = std::chrono::steady_clock;

// The pointers borrow the strings of argv, which must stay alive and unchanged until exec. The
// null at the end is what execvp stops at.
std::vector<char*> c_argv(const std::vector<std::string>& argv)
{
    std::vector<char*> out;
    for (const std::string& a : argv)
        out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Exit code 3 gives 3 and a death by SIGKILL (9) gives 137, so a program that itself exits with
// 137 cannot be told from a killed one.
int decode_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// In a child after fork: run argv or report why not.
[[noreturn]] void exec_child(const std::vector<char*>& argv)
{
    execvp(argv[0], argv.data());
    fprintf(stderr, "cannot run %s: %s\n", argv[0], strerror(errno));
    // _exit skips the exit handlers and the flushing of stdio buffers that the child copied from
    // the test, so nothing of the test's is cleaned up or printed twice.
    _exit(127);
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    // A failed removal is passed over: a non-zero return would make nftw stop and leave the rest
    // of the tree.
    remove(path);
    return 0;
}

// The scratch folder, removed when the process that made it ends (not by a forked
// child that exits).
struct scratch_folder {
    std::string path;
    pid_t owner = getpid();

    scratch_folder()
    {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/encoderd_test_XXXXXX";
        // mkdtemp writes the chosen name over the X's in place. When it fails, path stays empty
        // and the destructor has nothing to remove.
        if (mkdtemp(pattern.data()))
            path = pattern;
    }
    ~scratch_folder()
    {
        // FTW_DEPTH visits a folder's contents before the folder, which remove() can only delete
        // when empty. FTW_PHYS does not follow symbolic links, so a link goes and its target
        // stays.
        if (!path.empty() && getpid() == owner)
            nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
};

}  // namespace

std::string scratch_dir()
{
    // Built at the first call, so a program that never asks for a scratch path makes no folder.
    static scratch_folder folder;
    return folder.path;
}

std::string scratch_path(const std::string& name)
{
    return scratch_dir() + "/" + name;
}

std::string binary_dir()
{
    return ENCODERD_SUPPORT_BINARY_DIR;
}

std::string source_dir()
{
    return ENCODERD_SUPPORT_SOURCE_DIR;
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened ends up as an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows
    // in fail().
    out.close();
    return !out.fail();
}

std::string shell_output(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
        out.append(chunk, n);
    pclose(p);
    return out;
}

// A failure before the program exists leaves the status at -1 with no output; a program that
// cannot be executed gives 127 with the reason in the output. There is no time-out: the call lasts
// until every holder of the output pipe, children of the program included, has closed it.
command_result run_command(const std::vector<std::string>& argv, const std::string& input)
{
    command_result result;
    if (argv.empty())
        return result;
    std::vector<char*> args = c_argv(argv);
    int in_pipe[2], out_pipe[2];
    // Close-on-exec leaves the program only the copies that dup2 makes as 0, 1 and 2. If it also
    // inherited the writing end of its own input, it would never see that input end.
    if (pipe2(in_pipe, O_CLOEXEC) != 0)
        return result;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(out_pipe[1], 2);
        exec_child(args);
    }
    close(in_pipe[0]);
    // The parent must drop its copy of the writing end, or the read loop below would never get its
    // end of file.
    close(out_pipe[1]);
    if (pid < 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        return result;
    }
    // Small inputs only: written whole before the output is read.
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < input.size()) {
        ssize_t n = write(in_pipe[1], input.data() + done, input.size() - done);
        // A program that ends without reading its input makes write fail here, SIGPIPE being
        // ignored; the rest of the input is dropped and the output is still collected.
        if (n <= 0)
            break;
        done += size_t(n);
    }
    // This is the program's end of input; one that reads to the end, such as cat, would otherwise
    // never finish.
    close(in_pipe[1]);
    char buf[4096];
    for (;;) {
        ssize_t n = read(out_pipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.output.append(buf, size_t(n));
    }
    close(out_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = decode_status(status);
    return result;
}

std::vector<std::string> lan_argv(const std::vector<std::string>& argv)
{
    std::vector<std::string> full{source_dir() + "/sandbox/lan"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

command_result run_in_lan(const std::vector<std::string>& argv)
{
    return run_command(lan_argv(argv));
}

// Binding to port 0 lets the kernel choose a port, which getsockname then reads back. The socket
// is closed before returning, so the port is not reserved and the caller should use it soon.
int free_loopback_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// Takes a numeric IPv4 address only; a host name returns false at once. Each successful probe is a
// real connection, closed without sending anything, which the server gets to see.
bool wait_for_port(int port, int timeout_ms, const std::string& address)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1)
        return false;
    const auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Each try takes a new socket, since the state of one whose connect failed is not
        // specified.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
        close(fd);
        if (ok)
            return true;
        if (clock_type::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

background_process::~background_process()
{
    stop();
    if (output_fd_ >= 0)
        close(output_fd_);
}

// Refuses while pid_ is set, which includes a program that has ended but was not yet collected by
// running(), wait_exit() or stop(). True means only that the fork worked: a bad work_dir or a
// missing program shows up later as status 127 with a message in the output.
bool background_process::start(const std::vector<std::string>& argv, const std::string& work_dir,
                               const std::vector<std::pair<std::string, std::string>>& env)
{
    if (argv.empty() || pid_ > 0)
        return false;
    // The output lives in an anonymous file: nothing is left on disk whatever happens.
    int out = memfd_create("background_output", MFD_CLOEXEC);
    if (out < 0)
        return false;
    // Appending: the program, its threads and its children write through the one
    // shared description, and an anonymous file does not serialise their file
    // position, so two writes at one moment would land on the same offset and one
    // line would overwrite the other.
    if (fcntl(out, F_SETFL, O_APPEND) != 0) {
        close(out);
        return false;
    }
    std::vector<char*> args = c_argv(argv);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        // Set in the child, so the test's own environment stays as it was; a variable that already
        // exists is replaced.
        for (const auto& variable : env)
            setenv(variable.first.c_str(), variable.second.c_str(), 1);
        if (!work_dir.empty() && chdir(work_dir.c_str()) != 0) {
            fprintf(stderr, "cannot enter %s: %s\n", work_dir.c_str(), strerror(errno));
            _exit(127);
        }
        exec_child(args);
    }
    if (pid < 0) {
        close(out);
        return false;
    }
    // The previous run's output is given up only now, so after a failed start it can still be
    // read.
    if (output_fd_ >= 0)
        close(output_fd_);
    output_fd_ = out;
    pid_ = pid;
    status_ = -1;
    return true;
}

// With WNOHANG a program still running makes waitpid return 0, hence false; with 0 the call blocks
// until the end. Clearing pid_ matters, because the kernel may reuse a collected number and a
// later signal would hit a stranger.
bool background_process::reap(int options)
{
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, options)) < 0 && errno == EINTR) {
    }
    if (r != pid_)
        return false;
    status_ = decode_status(status);
    pid_ = -1;
    return true;
}

// Not a plain query: the look that finds the program ended also collects it and stores its status
// for wait_exit() and stop().
bool background_process::running()
{
    return pid_ > 0 && !reap(WNOHANG);
}

int background_process::wait_exit(int timeout_ms)
{
    const auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (pid_ > 0) {
        if (reap(WNOHANG))
            break;
        if (clock_type::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

// Can be called again at no cost, then returning the stored status. A program that does not handle
// SIGTERM (15) ends with 143, one that had to be killed with 137. Only the process itself is
// signalled, not its children.
int background_process::stop(int grace_ms)
{
    if (pid_ <= 0)
        return status_;
    kill(pid_, SIGTERM);
    // A negative result alone does not prove that the program still runs, so pid_ is checked too:
    // kill with a pid of -1 would signal every process the user may signal.
    if (wait_exit(grace_ms) < 0 && pid_ > 0) {
        kill(pid_, SIGKILL);
        reap(0);
    }
    return status_;
}

std::string background_process::output() const
{
    std::string text;
    if (output_fd_ < 0)
        return text;
    char chunk[4096];
    for (off_t at = 0;;) {
        // The descriptor shares its file position with the program's, so pread reads at an offset
        // of its own and leaves that position alone. Each call returns the whole output from the
        // start, during the run or after it.
        ssize_t n = pread(output_fd_, chunk, sizeof chunk, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(chunk, size_t(n));
        at += n;
    }
    return text;
}

bool background_process::wait_for_output(const std::string& text, int timeout_ms)
{
    const auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Whether the program ended is asked before its output is read. The other way round, a
        // text printed just before the exit could fall between the two and be missed.
        const bool ended = !running();
        if (output().find(text) != std::string::npos)
            return true;
        if (ended || clock_type::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

unit_process::unit_process(std::string settings_text, std::string settings_path)
    : settings_text_(std::move(settings_text)), settings_path_(std::move(settings_path))
{
}

// Starts from the defaults and lets each matching line replace one value, the last one winning.
// With g1_vi_cap_width:640 and g1_vi_cap_height:360 the second entry becomes 640x360@30 and the
// others stay 1920x1080@30; an interlaced group gets an i at its end.
std::string sim_inputs_of_settings(const std::string& settings_text, const bool (*slow)[4])
{
    // The unit's capture defaults.
    unsigned width[4] = {1920, 1920, 1920, 1920}, height[4] = {1080, 1080, 1080, 1080};
    unsigned rate[4] = {30, 30, 30, 30}, interlaced[4] = {0, 0, 0, 0};
    std::istringstream lines(settings_text);
    std::string line;
    while (std::getline(lines, line)) {
        int g = -1;
        char key[32] = {0};
        unsigned value = 0;
        // All three parts must match, so other settings are skipped. The limit of 31 leaves room
        // in key for the closing zero.
        if (sscanf(line.c_str(), "g%d_vi_cap_%31[a-z]:%u", &g, key, &value) != 3 || g < 0 || g > 3)
            continue;
        const std::string k = key;
        if (k == "width")
            width[g] = value;
        else if (k == "height")
            height[g] = value;
        else if (k == "framerate")
            rate[g] = value;
        else if (k == "interlaced")
            interlaced[g] = value;
    }
    std::string list;
    for (int g = 0; g < 4; ++g)
        list += (g ? "," : "") + std::to_string(width[g]) + "x" + std::to_string(height[g]) + "@" +
                std::to_string(slow && (*slow)[g] ? 5 : rate[g]) + (interlaced[g] ? "i" : "");
    return list;
}

bool unit_process::start(const std::vector<std::string>& args)
{
    return start_with({}, args, {});
}

bool unit_process::start_rebooting(const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env)
{
    return start_with({source_dir() + "/sandbox/boot"}, args, env);
}

namespace {

// The input list that the test gave the unit (a list, or @FILE), or "" when none.
std::string given_inputs()
{
    const char* given = getenv("ENCODERD_SIM_INPUTS");
    if (!given || !*given)
        return "";
    if (given[0] != '@')
        return given;
    // Only the first line of the file counts, and an unreadable file gives an empty list.
    std::ifstream file(given + 1);
    std::string list;
    std::getline(file, list);
    return list;
}

} // namespace

std::string with_small_unnamed_groups(const std::string& settings_text, const std::string& inputs,
                                      bool (*slow)[4])
{
    std::vector<std::string> input(4);
    // Splits the list at its commas: "1280x720@30,off" gives group 0 a size, group 1 "off" and
    // leaves 2 and 3 empty. As empty is not "off", groups beyond the end of a given list count as
    // having an input of their own.
    for (size_t g = 0, at = 0; g < 4 && !inputs.empty() && at != std::string::npos; ++g) {
        const size_t end = inputs.find(',', at);
        input[g] = inputs.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? end : end + 1;
    }
    std::string text = settings_text;
    // Without this, the first added setting would join an unfinished last line.
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    for (int g = 0; g < 4; ++g) {
        const std::string prefix = "g" + std::to_string(g) + "_";
        // The prefix counts only at the start of a line, and its underscore keeps g1_ from
        // matching g10_. The search is in the given text, not in the one being extended.
        const bool named = settings_text.compare(0, prefix.size(), prefix) == 0 ||
                           settings_text.find("\n" + prefix) != std::string::npos;
        // A group that the test shows an input of its own keeps the unit's capture
        // default, so that the unit sees that input as it does today.
        const bool own_input = !inputs.empty() && input[g] != "off";
        // Written for each group before any is skipped, so marks from an earlier call do not
        // survive.
        if (slow)
            (*slow)[g] = g > 0 && !named && !own_input;
        if (named || own_input)
            continue;
        // The first group is the one tests watch: a picture big enough for overlays
        // and at the unit's own rate. The others only have to run: their streams are
        // encoded at the 5 pictures a second their inputs deliver, where the unit's
        // 30 would have the encoder of each stream in use repeat every picture six
        // times (about a seventh of an idle unit's processor time).
        if (g == 0) {
            text += "g0_vi_cap_width:640\ng0_vi_cap_height:360\n";
            continue;
        }
        text += prefix + "vi_cap_width:160\n" + prefix + "vi_cap_height:90\n";
        for (int s = 0; s < 4; ++s)
            text += prefix + "s" + std::to_string(s) + "_venc_prefer_framerate:5\n";
    }
    return text;
}

bool unit_process::start_with(std::vector<std::string> argv, const std::vector<std::string>& args,
                              std::vector<std::pair<std::string, std::string>> env)
{
    // Done once per object, as a second start would find the added lines, take groups 1-3 for
    // named and clear their slow marks; their inputs would then deliver 30 pictures a second
    // instead of 5.
    if (!small_groups_applied_ && settings_path_ == default_settings_path) {
        settings_text_ = with_small_unnamed_groups(settings_text_, given_inputs(), &slow_groups_);
        small_groups_applied_ = true;
    }
    // Written anew at each start, so a restart begins from the test's text whatever the file holds
    // by then.
    if (!write_file(settings_path_, settings_text_))
        return false;
    argv.push_back(binary_dir() + "/encoderd");
    argv.insert(argv.end(), args.begin(), args.end());
    // A list set by the test reaches the unit through the inherited environment, so none is added
    // over it.
    if (!getenv("ENCODERD_SIM_INPUTS"))
        env.push_back({"ENCODERD_SIM_INPUTS", sim_inputs_of_settings(settings_text_, &slow_groups_)});
    return process_.start(argv, binary_dir(), env);
}

bool unit_process::wait_for_port(int port, int timeout_ms) const
{
    return unit_support::wait_for_port(port, timeout_ms);
}

// Only the soft limit moves. The hard one stays, which lets the destructor raise the soft one
// again without privileges. Descriptors already open above the new limit remain open.
descriptor_limit::descriptor_limit(rlim_t soft)
{
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &lower);
}

// Programs started in the meantime keep the lowered limit they inherited.
descriptor_limit::~descriptor_limit() { setrlimit(RLIMIT_NOFILE, &saved_); }

int count_entries(const std::string& dir)
{
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// A process that is gone gives 0 and 0. Asked about the calling process, the descriptor count
// includes the one opened to read the folder.
process_counts counts_of(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    return {count_entries(proc + "/task"), count_entries(proc + "/fd")};
}

process_counts settled_counts(pid_t pid, int looks, int timeout_ms)
{
    process_counts last = counts_of(pid);
    int same = 0;
    wait_until(
        [&] {
            const process_counts now = counts_of(pid);
            // A change sets the run back to 0 and becomes the new reference. With looks at 3 and
            // nothing moving, the looks at about 0, 250 and 500 ms suffice. Only numbers are
            // compared: one descriptor closed and another opened between two looks counts as
            // unchanged.
            same = now.threads == last.threads && now.fds == last.fds ? same + 1 : 0;
            last = now;
            return same >= looks;
        },
        timeout_ms, 250);
    return last;
}

}  // namespace unit_support
