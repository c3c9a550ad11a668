/*
 * Calls the installed reboot function, or reboot_system_slow while none is set; installing null
 * brings that fallback back.
 */
#include "web/reboot_after_reply.h"

#include <atomic>

#include "core/system_utils.h"

namespace {

std::atomic<void (*)()> installed{nullptr};

} // namespace

void web_set_reboot_once_answered(void (*how)()) { installed.store(how); }

void web_reboot_once_answered()
{
    if (void (*how)() = installed.load())
        how();
    else
        reboot_system_slow();
}
