/*
 * Puts the caller's time text behind a date command, prints the line and passes it to the shell
 * module, whose status is returned unchanged.
 */
#include "platform/os/clock_setter.h"

#include "platform/os/shell.h"

#include <cstdio>
#include <string>

int set_system_clock_text(const char* date_text)
{
    std::string command = std::string("date -s ") + date_text;
    printf("%s\n", command.c_str());
    return shell_system(command);
}

int set_system_clock_utc_text(const char* date_text)
{
    std::string command = std::string("date -u -s ") + date_text;
    printf("%s\n", command.c_str());
    return shell_system(command);
}
