// encoderd: the unit's one long-lived process. Start-up runs once, then the
// pipeline loop turns on this thread for ever.
#include "app/pipeline_loop.h"
#include "app/startup.h"
#include "core/heap_bounds.h"
#include "platform/os/ffmpeg_log.h"
#include "platform/os/sandbox_marker.h"
#include "platform/os/standard_descriptors.h"

#include <cstdio>

int main()
{
    open_missing_standard_descriptors();
    // On a PC the program configures the machine it runs on (clock, /etc,
    // network, reboot): it runs only inside the sandbox that stands for the unit.
    if (!require_sandbox("encoderd"))
        return 1;
    // Diagnostics go out line by line even when standard output is a pipe or a
    // log file, so that a crash or reboot loses none of them.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    ffmpeg_log_whole_lines();
    bound_heap_arenas();
    run_startup();
    run_pipeline_loop();
}
