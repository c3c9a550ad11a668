// The one module that runs shell commands and helper programs. Fixed command
// texts go through the shell (system()/popen()); commands that carry values from
// outside (settings, requests, lease files) use the argv forms, which never let a
// shell interpret those values. Unit tests install a shell_recorder to see the
// exact commands instead of running them.
#pragma once

#include <functional>
#include <string>
#include <vector>

// system(): runs the command text through /bin/sh and waits; returns system()'s
// status (-1 when it could not run).
int shell_system(const std::string& command);
// popen(command, "r"): appends everything the command writes to its standard
// output to output; returns pclose()'s status, -1 when it could not start.
int shell_read(const std::string& command, std::string& output);

// Runs argv[0] (looked up in PATH) with the given arguments, without a shell, and
// waits; returns its exit code, -1 when it could not run or was killed.
int shell_exec(const std::vector<std::string>& argv);
// The same, left running in the background (as "command &"); returns 0 once
// started, -1 when it could not be started.
int shell_exec_background(const std::vector<std::string>& argv);
// As shell_exec, appending the program's standard output to output.
int shell_exec_read(const std::vector<std::string>& argv, std::string& output);

// The words of an argv command joined by blanks: the text that is printed and
// recorded for it.
std::string shell_command_text(const std::vector<std::string>& argv);

struct shell_call {
    enum class form { system, read, exec, exec_background, exec_read };
    form how;
    // The command as the shell would read it; for the argv forms the words
    // joined by blanks, followed by " &" for the background form.
    std::string text;
    std::vector<std::string> argv;   // empty for the shell forms
};

// While a recorder exists no command runs: each call is recorded and answered
// with the recorder's status (and reply text for the reading forms). One
// recorder at a time; it is safe to use from several threads.
class shell_recorder {
public:
    shell_recorder();
    ~shell_recorder();
    shell_recorder(const shell_recorder&) = delete;
    shell_recorder& operator=(const shell_recorder&) = delete;

    std::vector<shell_call> calls() const;
    std::vector<std::string> texts() const;
    void clear();
    // The text that a reading form receives for a command (default: none).
    void set_reply(std::function<std::string(const std::string& text)> reply);
    // The status every form returns (default 0).
    void set_status(int status);

    // Used by the shell module: records one call and gives its answer.
    int record(const shell_call& call, std::string* output);

private:
    struct state;
    state* state_;
};
