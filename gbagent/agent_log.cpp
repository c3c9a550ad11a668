/*
 * Each log_info call builds one line, opens the day's file, appends, closes it again and prints
 * the line. No file stays open between calls, so the change to a new day's file needs no step of
 * its own.
 */
#include "gbagent/agent_log.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

bool local_now(std::tm& out)
{
    std::time_t now = std::time(nullptr);
    return localtime_r(&now, &out) != nullptr;
}

constexpr long log_file_limit = 16777216;

FILE* open_log(const char* mode)
{
    // Taken anew at each opening; without a local time the lines go to libsip.1900-01-01.log.
    const std::string day = get_day();
    FILE* file = std::fopen(("/sdcard/libsip." + day + ".log").c_str(), mode);
    if (!file)
        file = std::fopen(("/storage/sdcard0/libsip." + day + ".log").c_str(), mode);
    return file;
}

} // namespace

std::string get_time()
{
    std::tm t{};
    if (!local_now(t))
        return "1900-01-01";
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string get_day()
{
    std::tm t{};
    if (!local_now(t))
        return "1900-01-01";
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return text;
}

void log_info(const char* format, ...)
{
    char message[2048] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    const std::string line = get_time() + " " + message + "\r\n";

    FILE* file = open_log("a+");
    if (file) {
        struct stat info {};
        // The size is checked before the write, so a file may pass the limit by one line; the next
        // call then reopens it with "w+", which empties it.
        if (fstat(fileno(file), &info) == 0 && info.st_size > log_file_limit) {
            std::fclose(file);
            file = open_log("w+");
        }
    }
    if (file) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fclose(file);
    }
    std::printf("%s", line.c_str());
}
