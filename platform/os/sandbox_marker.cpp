/*
 * Decides by build flag or by the marker file's mere existence whether commands may run, and tells
 * a user who started outside how to start.
 */
#include "platform/os/sandbox_marker.h"

#include <cstdio>
#include <unistd.h>

namespace {
const char* const sandbox_marker_path = "/run/encoderd-sandbox";
}

bool inside_sandbox()
{
#ifdef ENCODERD_ON_UNIT
    return true;
#else
    return access(sandbox_marker_path, F_OK) == 0;
#endif
}

bool require_sandbox(const char* program)
{
    if (inside_sandbox())
        return true;
    printf("%s: not inside the sandbox; start it with ./run.sh or sandbox/run\n", program);
    fflush(stdout);
    return false;
}
