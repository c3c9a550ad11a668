#include "app/unit_goodbye.h"

#include "core/thread_registry.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

int wake_pipe[2] = {-1, -1};

// Only async-signal-safe calls here: the number goes to the goodbye thread.
void on_stop_signal(int signal)
{
    const unsigned char number = static_cast<unsigned char>(signal);
    ssize_t written = write(wake_pipe[1], &number, 1);
    (void)written;
}

void say_goodbye(std::function<void()> goodbye)
{
    thread_register("goodbye");
    unsigned char number = 0;
    while (read(wake_pipe[0], &number, 1) != 1) {
    }
    puts("handle_sig");
    // A goodbye that hangs still ends the process: SIGALRM's default action.
    alarm(goodbye_limit_s);
    goodbye();
    signal(number, SIG_DFL);
    raise(number);
    _exit(128 + number);
}

} // namespace

void start_goodbye_on_signals(std::function<void()> goodbye)
{
    if (wake_pipe[0] != -1 || pipe2(wake_pipe, O_CLOEXEC) != 0)
        return;
    std::thread(say_goodbye, std::move(goodbye)).detach();
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}
