/*
 * Reads the web server's settings straight from the settings store and turns them into the types
 * the web code uses. Numbers and flags are read without the lock, while the loops over the stream
 * URIs hold the store's recursive mutex so that no text changes under them. Streams are numbered
 * flat here but stored as groups of four. The last functions wrap system queries and the reboot.
 */
#include "web/web_settings.h"

#include "core/media_words.h"
#include "core/settings.h"
#include "core/system_utils.h"

bool web_setting_no_auth() { return g_system_config.http_no_auth != 0; }

std::string web_setting_password() { return settings_text(g_system_config.html_password); }

http_access_settings web_access_settings()
{
    http_access_settings s;
    s.httpts_password_enable = g_system_config.httpts_password_enable != 0;
    s.onvif_password_enable = g_system_config.onvif_password_enable != 0;
    return s;
}

bool web_setting_firmware_download() { return g_system_config.firmware_download != 0; }

bool web_setting_is_fmp4_playlist(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    for (const auto& group : g_group_config)
        for (const auto& stream : group.stream)
            if (stream.http_hls_fmp4_enable && stream.http_hls_fmp4_uri == path)
                return true;
    return false;
}

uint32_t web_setting_hls_buffer_number() { return g_system_config.hls_buffer_number; }
uint32_t web_setting_hls_splitter_time() { return g_system_config.hls_splitter_time; }
// Only the value 1 counts as audio only, unlike the flags above, where anything but 0 is on.
bool web_setting_audio_only() { return g_system_config.audio_only == 1; }
uint32_t web_setting_drop_threshold()
{
    // The atomic load gives a whole value without the lock; relaxed order promises nothing about
    // other settings changed at the same time.
    return __atomic_load_n(&g_system_config.net_packet_drop_threshold, __ATOMIC_RELAXED);
}
uint32_t web_setting_http_port() { return g_system_config.http_port; }

std::array<stream_uris, http_stream_count> web_setting_stream_uris()
{
    std::array<stream_uris, http_stream_count> uris;
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    for (int id = 0; id < http_stream_count; ++id) {
        // Four streams to a group: id 6 is group 1, stream 2, and id 15 is group 3, stream 3.
        const stream_config& s = g_group_config[id / 4].stream[id % 4];
        // The order must match the member order of stream_uris, because the list fills it by
        // position; swapping two would serve one format under another's URI.
        uris[id] = {s.http_ts_uri, s.http_jpg_uri, s.http_mjpg_uri, s.http_hls_uri,
                    s.http_flv_uri, s.http_private_uri, s.http_fmp4_uri};
    }
    return uris;
}

bool web_setting_private_udp_wanted(int stream)
{
    if (stream < 0 || stream >= http_stream_count)
        return false;
    return g_group_config[stream / 4].stream[stream % 4].multicast_enable != 0 && g_system_config.rtp_multicast == multicast_private;
}

uint32_t web_setting_private_chunk_size() { return g_system_config.udp_private_package_size; }

// The range test comes first and short-circuits, so a group outside 0 to 3 gives false and never
// indexes the array.
bool web_setting_pte_g711(int group) { return group >= 0 && group < 4 && g_group_config[group].pte_g711 != 0; }

std::string web_root_dir() { return get_exe_path(); }

int web_free_memory_mb()
{
    unsigned free_kb = 0, total_kb = 0;
    read_meminfo(free_kb, total_kb);
    if (total_kb == 0)
        return 1 << 20; // unreadable: no memory pressure assumed
    // Whole megabytes, rounded down: 204799 kB gives 199.
    return int(free_kb / 1024);
}

void web_reboot_in_background() { reboot_system(); }
