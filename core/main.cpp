// encoderd: the unit's one long-lived process. Start-up runs once, then the
// pipeline loop turns on this thread for ever.
#include "core/pipeline_loop.h"
#include "core/startup.h"
#include "platform/os/sandbox_marker.h"

int main()
{
    // On a PC the program configures the machine it runs on (clock, /etc,
    // network, reboot): it runs only inside the sandbox that stands for the unit.
    if (!require_sandbox("encoderd"))
        return 1;
    run_startup();
    run_pipeline_loop();
}
