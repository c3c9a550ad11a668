/*
 * Keeps one string per group, built from its GB28181 settings as last noted, and compares it with
 * one built afresh from the current settings. The check takes over the new string when it differs,
 * so the next check compares with that.
 */
#include "app/gb28181_watch.h"

#include "core/settings.h"

#include <mutex>
#include <string>

namespace {

std::mutex noted_lock;
std::string noted[4];
// Until a group is first noted, the check reports no change for it.
bool any_noted[4] = {};

std::string platform_of(const group_config& g)
{
    std::lock_guard<std::recursive_mutex> settings(settings_mutex());
    // NUL cannot occur in a text setting: it keeps the fields apart.
    const char sep = '\0';
    return std::to_string(g.gb28181_local_port) + sep + g.gb28181_server_addr + sep +
           std::to_string(g.gb28181_server_port) + sep + g.gb28181_server_id + sep +
           g.gb28181_user_id + sep + g.gb28181_user_pwd + sep + std::to_string(g.gb28181_alive_time) + sep +
           std::to_string(g.gb28181_heartbeat_time) + sep + std::to_string(g.gb28181_hbt_max_count);
}

} // namespace

void gb28181_platform_noted(int group)
{
    if (group < 0 || group >= 4)
        return;
    std::string now = platform_of(g_group_config[group]);
    std::lock_guard<std::mutex> guard(noted_lock);
    noted[group].swap(now);
    any_noted[group] = true;
}

bool gb28181_platform_changed(int group)
{
    if (group < 0 || group >= 4)
        return false;
    // platform_of has released the settings lock by the time noted_lock is taken, so the two are
    // never nested here.
    std::string now = platform_of(g_group_config[group]);
    std::lock_guard<std::mutex> guard(noted_lock);
    if (!any_noted[group] || now == noted[group])
        return false;
    // Reported once: the rebuild notes the same values again.
    noted[group].swap(now);
    return true;
}
