/*
 * Keeps a snapshot of some output settings as a flat list of numbers and compares it with a fresh
 * one. Marking stores the snapshot; asking replaces it when it differs. Both take the fresh list
 * first and release the settings mutex before locking mark_mutex, so the two are not held
 * together.
 */
#include "outputs/carriage_watch.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/settings.h"

namespace {

std::mutex mark_mutex;
std::vector<uint32_t> built;

std::vector<uint32_t> carriage_now()
{
    std::lock_guard<std::recursive_mutex> settings(settings_mutex());
    const system_config& sys = g_system_config;
    std::vector<uint32_t> v = {uint32_t(sys.ts_over_rtsp), uint32_t(sys.rtp_multicast)};
    // The fixed order lets whole lists be compared by position.
    for (const group_config& g : g_group_config) {
        v.push_back(uint32_t(g.rtsp_g711));
        v.push_back(uint32_t(g.rtsp_g711_8k));
        v.push_back(uint32_t(g.rtsp_g711_mu));
    }
    return v;
}

} // namespace

void carriage_mark_built()
{
    std::vector<uint32_t> now = carriage_now();
    std::lock_guard<std::mutex> guard(mark_mutex);
    built.swap(now);
}

bool carriage_changed()
{
    std::vector<uint32_t> now = carriage_now();
    std::lock_guard<std::mutex> guard(mark_mutex);
    // An empty list means nothing was marked yet, which does not count as a change.
    if (built.empty() || now == built)
        return false;
    // Asked for once: the restart's own mark notes the same values again.
    built.swap(now);
    puts("rtsp/rtp output settings changed: restarting the pipeline");
    return true;
}
