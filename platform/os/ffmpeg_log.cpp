#include "platform/os/ffmpeg_log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <string>

namespace {

void print_whole_line(void* context, int level, const char* format, va_list args)
{
    if (level > av_log_get_level())
        return;
    // A message without its line end continues on the next call of the same thread,
    // which then has no prefix of its own: the pieces are kept until the line ends and
    // then written at once, so that another thread's line never lands inside it.
    thread_local int print_prefix = 1;
    thread_local std::string pending;
    char line[1024];
    av_log_format_line2(context, level, format, args, line, sizeof line, &print_prefix);
    pending += line;
    if (!pending.empty() && (pending.back() == '\n' || pending.size() > 4096)) {
        fputs(pending.c_str(), stderr);
        pending.clear();
    }
}

} // namespace

void ffmpeg_log_whole_lines() { av_log_set_callback(print_whole_line); }
