/*
 * Builds the remserial command line from a snapshot of the settings and launches it when the
 * periodic check finds no such process. The snapshot is kept under a mutex and handed out as a
 * copy, so building and running the command happens without the lock.
 */
#include "network/remserial.h"

#include "core/settings.h"
#include "network/helper_process.h"
#include "network/net_command.h"
#include "network/net_values.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace {

struct remserial_settings {
    int32_t mode = -1;
    uint32_t port = 0;
    uint32_t baudrate = 0;
    std::string remote;
};

std::mutex kept_mutex;
// Null until remserial_keep_settings runs; running_settings then falls back to the stored values.
std::unique_ptr<remserial_settings> kept; // guarded by kept_mutex

remserial_settings stored_settings()
{
    remserial_settings now;
    now.mode = g_system_config.remserial_server_mode;
    now.port = g_system_config.remserial_tcp_port;
    now.baudrate = g_system_config.remserial_baudrate;
    now.remote = settings_text(g_system_config.remserial_remote_server);
    return now;
}

remserial_settings running_settings()
{
    std::lock_guard<std::mutex> lock(kept_mutex);
    return kept ? *kept : stored_settings();
}

} // namespace

void remserial_keep_settings()
{
    remserial_settings now = stored_settings();
    std::lock_guard<std::mutex> lock(kept_mutex);
    kept = std::make_unique<remserial_settings>(now);
}

std::vector<std::string> remserial_command()
{
    const remserial_settings settings = running_settings();
    int32_t mode = settings.mode;
    std::string remote = settings.remote;
    std::string port = std::to_string(settings.port);
    // Speed and "raw" form a single argument, for example "115200 raw".
    std::string speed = std::to_string(settings.baudrate) + " raw";
    // An empty remote selects the form without -r whatever the mode, even -1; it is
    // remserial_check that stops early for -1.
    if (mode == 1 || remote.empty())
        return {"./remserial", "-p", port, "-s", speed, "/dev/ttyAMA1"};
    if (mode != 0)
        return {};
    if (!net_host_ok(remote)) {
        printf("remserial: remote server \"%s\" refused\n", remote.c_str());
        return {};
    }
    return {"./remserial", "-r", remote, "-p", port, "-s", speed, "/dev/ttyAMA1"};
}

void remserial_start()
{
    // The two printouts below rely on the argument positions: with -r the port is argv[4] and the
    // speed argv[6], without it argv[2] and argv[4]. A reordering in remserial_command must be
    // repeated here.
    std::vector<std::string> argv = remserial_command();
    if (argv.empty())
        return;
    // Shown as the shell would read it, the speed quoted as one word.
    if (argv[1] == "-r")
        printf("./remserial -r %s -p %s -s \"%s\" /dev/ttyAMA1 &\n", argv[2].c_str(), argv[4].c_str(), argv[6].c_str());
    else
        printf("./remserial -p %s -s \"%s\" /dev/ttyAMA1 &\n", argv[2].c_str(), argv[4].c_str());
    net_run_background(argv, echo::off);
}

void remserial_check()
{
    if (running_settings().mode == -1)
        return;
    if (helper_running("remserial"))
        return;
    // Has to come before the start, since killall would also end the new process.
    net_run({"killall", "remserial"}, echo::off);
    remserial_start();
}
