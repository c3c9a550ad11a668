/*
 * Runs commands in five forms, each of which first offers its call to intercept. There an
 * installed recorder answers it, or a PC outside the sandbox refuses it with -1; only otherwise
 * does a process start. The text forms use system and popen and return a raw wait status, while
 * the argv forms go through spawn and wait_exit_code and return a plain exit code. The recorder is
 * found through one global pointer with its own mutex, always locked before the recorder's state
 * mutex.
 */
#include "platform/os/shell.h"

#include "platform/os/sandbox_marker.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

struct shell_recorder::state {
    mutable std::mutex mutex;
    std::vector<shell_call> calls;
    std::function<std::string(const std::string&)> reply;
    int status = 0;
};

namespace {

// Guards the pointer and is also held while the recorder answers, so a recorder's destructor waits
// for a call in progress and its state is not freed under it.
std::mutex recorder_mutex;
shell_recorder* active_recorder = nullptr;

// Answers the call from the recorder when one is installed. Returns true when
// the call was handled here (recorded, or refused outside the sandbox).
bool intercept(const shell_call& call, std::string* output, int& result)
{
    {
        std::lock_guard<std::mutex> lock(recorder_mutex);
        if (active_recorder) {
            // The reply function runs inside this call with both mutexes held, so it must not run
            // shell commands or use the recorder itself.
            result = active_recorder->record(call, output);
            return true;
        }
    }
    // On a PC nothing runs outside the sandbox: a command meant for the unit
    // (date -s, reboot, killall, ...) must never reach the host.
    if (!inside_sandbox()) {
        printf("shell: not inside the sandbox, refused: %s\n", call.text.c_str());
        result = -1;
        return true;
    }
    return false;
}

// Builds the null-terminated array that posix_spawnp expects. The pointers refer to the strings in
// argv, which must stay alive and unchanged while the array is in use.
std::vector<char*> argv_pointers(const std::vector<std::string>& argv)
{
    std::vector<char*> out;
    for (const auto& word : argv)
        out.push_back(const_cast<char*>(word.c_str()));
    out.push_back(nullptr);
    return out;
}

int wait_exit_code(pid_t pid)
{
    int status = 0;
    // A signal handler can interrupt the wait; it is then repeated, since giving up would leave
    // the child unreaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // An exit with 3 gives 3; a child ended by a signal has no exit code and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the argv command, its standard output going to out_fd when that is
// not negative; returns the child's pid or -1.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int close_fd)
{
    if (argv.empty())
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0) {
        // The actions run in the child, in this order: the pipe's end becomes standard output,
        // then its spare number is closed.
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out_fd);
    }
    if (close_fd >= 0)
        posix_spawn_file_actions_addclose(&actions, close_fd);
    auto args = argv_pointers(argv);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, so the result is tested rather than errno, and
    // pid counts only when it is 0.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void read_all(int fd, std::string& output)
{
    char block[1024];
    for (;;) {
        // A result of 0 means that every write end is closed. A read error also ends the loop, and
        // what was read so far is kept.
        ssize_t n = read(fd, block, sizeof block);
        if (n > 0)
            output.append(block, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
}

} // namespace

// The words are not quoted, so {"echo", "a b"} and {"echo", "a", "b"} give the same text. It
// serves for showing and recording, not for running.
std::string shell_command_text(const std::vector<std::string>& argv)
{
    std::string text;
    for (const auto& word : argv) {
        if (!text.empty())
            text += ' ';
        text += word;
    }
    return text;
}

int shell_system(const std::string& command)
{
    int result = 0;
    if (intercept({shell_call::form::system, command, {}}, nullptr, result))
        return result;
    // The status is raw: on Linux a command that exits with 1 gives 256 here, but 1 from
    // shell_exec.
    return system(command.c_str());
}

int shell_read(const std::string& command, std::string& output)
{
    int result = 0;
    if (intercept({shell_call::form::read, command, {}}, &output, result))
        return result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char block[1024];
    size_t n;
    while ((n = fread(block, 1, sizeof block, pipe)) > 0)
        output.append(block, n);
    return pclose(pipe);
}

int shell_exec(const std::vector<std::string>& argv)
{
    int result = 0;
    if (intercept({shell_call::form::exec, shell_command_text(argv), argv}, nullptr, result))
        return result;
    pid_t pid = spawn(argv, -1, -1);
    return pid < 0 ? -1 : wait_exit_code(pid);
}

int shell_exec_background(const std::vector<std::string>& argv)
{
    int result = 0;
    if (intercept({shell_call::form::exec_background, shell_command_text(argv) + " &", argv},
                  nullptr, result))
        return result;
    // Without this test the wrapping shell would have nothing to start and still exit with 0.
    if (argv.empty())
        return -1;
    // A short-lived shell starts the program in the background and exits, so
    // the program is adopted by init and never left as a zombie of ours. The
    // words reach the shell as positional parameters, never as command text.
    std::vector<std::string> wrapped = {"/bin/sh", "-c", "\"$@\" &", "sh"};
    // The word "sh" before these becomes $0, so argv[0] lands in $1 and "$@" yields the complete
    // command.
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    pid_t pid = spawn(wrapped, -1, -1);
    if (pid < 0)
        return -1;
    // The code is that of the wrapping shell, so 0 means that it put the job in the background,
    // not how the program itself fared.
    return wait_exit_code(pid) == 0 ? 0 : -1;
}

int shell_exec_read(const std::vector<std::string>& argv, std::string& output)
{
    int result = 0;
    if (intercept({shell_call::form::exec_read, shell_command_text(argv), argv}, &output, result))
        return result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = spawn(argv, fds[1], fds[0]);
    // The parent must drop its write end before reading, or read_all would never see the end of
    // the output.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    // Reading comes before waiting: a child that fills the pipe blocks until someone reads, and
    // waiting first would then hang both.
    read_all(fds[0], output);
    close(fds[0]);
    return wait_exit_code(pid);
}

shell_recorder::shell_recorder() : state_(new state)
{
    std::lock_guard<std::mutex> lock(recorder_mutex);
    active_recorder = this;
}

shell_recorder::~shell_recorder()
{
    {
        std::lock_guard<std::mutex> lock(recorder_mutex);
        // Only the recorder that is still installed clears the pointer, so one that was replaced
        // leaves its successor in place.
        if (active_recorder == this)
            active_recorder = nullptr;
    }
    delete state_;
}

std::vector<shell_call> shell_recorder::calls() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->calls;
}

std::vector<std::string> shell_recorder::texts() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& call : state_->calls)
        out.push_back(call.text);
    return out;
}

void shell_recorder::clear()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The reply function and the status stay set.
    state_->calls.clear();
}

void shell_recorder::set_reply(std::function<std::string(const std::string&)> reply)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->reply = std::move(reply);
}

void shell_recorder::set_status(int status)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->status = status;
}

int shell_recorder::record(const shell_call& call, std::string* output)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->calls.push_back(call);
    // The reply is appended, as real output would be, and only the reading forms pass an output.
    if (output && state_->reply)
        *output += state_->reply(call.text);
    return state_->status;
}
