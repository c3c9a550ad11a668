#include "network/remserial.h"

#include "core/settings.h"
#include "network/helper_process.h"
#include "network/net_command.h"
#include "network/net_values.h"

#include <cstdio>

std::vector<std::string> remserial_command()
{
    int32_t mode = g_system_config.remserial_server_mode;
    std::string remote = settings_text(g_system_config.remserial_remote_server);
    std::string port = std::to_string(g_system_config.remserial_tcp_port);
    std::string speed = std::to_string(g_system_config.remserial_baudrate) + " raw";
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
    if (g_system_config.remserial_server_mode == -1)
        return;
    if (helper_running("remserial"))
        return;
    net_run({"killall", "remserial"}, echo::off);
    remserial_start();
}
