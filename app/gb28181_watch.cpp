#include "app/gb28181_watch.h"

#include "core/settings.h"

#include <mutex>
#include <string>

namespace {

std::string platform_of(const group_config& g)
{
    std::lock_guard<std::recursive_mutex> settings(settings_mutex());
    // NUL cannot occur in a text setting: it keeps the fields apart.
    const char sep = '\0';
    return g.gb28181_server_addr + sep +
           std::to_string(g.gb28181_server_port) + sep + g.gb28181_server_id + sep + g.gb28181_user_id + sep +
           g.gb28181_user_pwd + sep + std::to_string(g.gb28181_alive_time) + sep +
           std::to_string(g.gb28181_heartbeat_time) + sep + std::to_string(g.gb28181_hbt_max_count);
}

} // namespace

bool gb28181_platform_changed(int group)
{
    static std::string seen[4];
    static bool looked[4] = {};
    if (group < 0 || group >= 4)
        return false;
    std::string now = platform_of(g_group_config[group]);
    const bool changed = looked[group] && now != seen[group];
    seen[group].swap(now);
    looked[group] = true;
    return changed;
}
