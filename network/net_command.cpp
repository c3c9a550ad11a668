/*
 * Passes argument lists to the shell_exec functions, printing the command first when asked;
 * net_run_output drops the exit code, so its caller sees only the text that was printed.
 */
#include "network/net_command.h"

#include "platform/os/shell.h"

#include <cstdio>

int net_run(const std::vector<std::string>& argv, echo shown)
{
    if (shown == echo::on)
        printf("%s\n", shell_command_text(argv).c_str());
    return shell_exec(argv);
}

int net_run_background(const std::vector<std::string>& argv, echo shown)
{
    if (shown == echo::on)
        printf("%s &\n", shell_command_text(argv).c_str());
    return shell_exec_background(argv);
}

std::string net_run_output(const std::vector<std::string>& argv)
{
    std::string output;
    shell_exec_read(argv, output);
    return output;
}
