/*
 * The decision and its effects are kept apart: push_check_at only works out what is due, and
 * run_push_check carries it out.
 */
#include "app/push_check.h"

#include <resolv.h>

#include "app/timer_schedule.h"
#include "core/settings.h"
#include "network/connectivity_probe.h"
#include "outputs/muxer_manager.h"

push_check push_check_at(unsigned n, const std::function<int(int stream)>& rtmp_result)
{
    push_check check;
    if (!timer_due_at(n).probe)
        return check;
    for (int g = 0; g < 4; ++g) {
        for (int s = 0; s < 4; ++s) {
            if (!g_group_config[g].stream[s].rtmp_publish_enable)
                continue;
            check.probe = true;
            // Streams are numbered across groups: group 2, stream 3 is asked for as 11.
            if (rtmp_result(4 * g + s) != 0) {
                // A failing push may follow a change of the name servers.
                ++check.resolver_reloads;
                // One failing push is enough for its group, so the group's later streams are not
                // asked. The probe flag is already set by then.
                break;
            }
        }
    }
    return check;
}

void run_push_check(unsigned n)
{
    muxer_manager& manager = muxer_manager::instance();
    const push_check check = push_check_at(n, [&](int stream) { return manager.rtmp_status(stream); });
    for (int i = 0; i < check.resolver_reloads; ++i)
        res_init();
    if (check.probe)
        ping_status::restart();
}
