/*
 * Drives whichever supported modem is fitted: g4_detect stores its type number and interface name
 * in g_system_config, and the other calls use that type to reach the matching driver.
 * g4_timer_step calls g4_poll, which looks for a modem and starts it while none is recorded, and
 * afterwards refills the caches and connects. Model and IMEI are cached under cache_mutex. Readers
 * do not query the modem; finding a cache empty, they raise refill_wanted, and g4_poll does the
 * asking on its own thread.
 */
#include "network/modem.h"

#include "core/run_timer.h"
#include "core/settings.h"
#include "core/status_leds.h"
#include "core/system_utils.h"
#include "network/modem_drivers.h"
#include "network/modem_family.h"
#include "network/modem_simcom.h"
#include "network/modem_status.h"
#include "network/udhcpc.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>

namespace {

std::mutex cache_mutex;
std::string model_cache; // guarded by cache_mutex
std::string imei_cache;  // guarded by cache_mutex
std::atomic<bool> refill_wanted{false};

// Has to list the same numbers as the driver switches and the candidate table; -1, stored when no
// modem was found, is not among them.
bool known_type(int type) { return type == 0 || type == 1 || type == 2 || type == 10 || type == 11; }

std::string driver_model(int type)
{
    switch (type) {
    case 0: return get_module_name_me909s();
    case 1: return get_module_name_sim7600();
    case 2: return get_module_name_a7600();
    case 10: return get_module_name_kelv307();
    case 11: return get_module_name_fm150ae();
    default: return "";
    }
}

std::string driver_imei(int type)
{
    switch (type) {
    case 0: return get_module_imei_me909s();
    case 1: return get_module_imei_sim7600();
    case 2: return get_module_imei_a7600();
    case 10: return get_module_imei_kelv307();
    case 11: return get_module_imei_fm150ae();
    default: return "";
    }
}

// Fills an empty cache from the driver; the caller is never the web thread.
void fill(std::string& cache, std::string (*ask)(int))
{
    {
        std::lock_guard<std::mutex> lock(cache_mutex);
        if (!cache.empty())
            return;
    }
    // The modem is asked without the lock, so a slow answer does not hold up readers of the cache.
    // Another thread may have filled it meanwhile, hence the second test for empty. An empty
    // answer leaves the cache empty, to be asked for again later.
    std::string answer = ask(g_system_config.g4_type);
    std::lock_guard<std::mutex> lock(cache_mutex);
    if (cache.empty())
        cache = answer;
}

std::string cached(const std::string& cache, const char* fallback)
{
    // cache is a reference, so the text is first read under this lock, and the returned copy is
    // made before the lock is released.
    std::lock_guard<std::mutex> lock(cache_mutex);
    if (!cache.empty())
        return cache;
    // Asked while empty: the next modem step asks the modem again.
    refill_wanted = true;
    return fallback;
}

} // namespace

int g4_detect()
{
    struct candidate {
        int type;
        bool (*present)();
        const char* iface;
    };
    // The order matters: the first candidate whose test succeeds wins, and the later ones are not
    // asked.
    static const candidate candidates[] = {{0, detect_module_me909s, "usb0"},
                                           {1, detect_module_sim7600, "wwan0"},
                                           {2, detect_module_a7600, "usb0"},
                                           {10, detect_module_kelv307, "wwan0"},
                                           {11, detect_module_fm150ae, "wwan0"}};
    int found = -1;
    const char* iface = "usb0";
    {
        usb_listing_pass pass; // one lsusb run answers every candidate
        for (const auto& c : candidates) {
            if (c.present()) {
                found = c.type;
                iface = c.iface;
                break;
            }
        }
    }
    // Stored even when nothing was found: type -1 then sends the driver switches to their default
    // branch, and the interface name falls back to usb0.
    g_system_config.g4_type = found;
    set_settings_text(g_system_config.g4_interface, iface);
    if (found != -1)
        g4_fill_caches();
    return found;
}

int g4_exists() { return g4_detect() != -1; }

void g4_fill_caches()
{
    // Cleared before the queries, so that a request raised while they run is kept for the next
    // poll.
    refill_wanted = false;
    fill(model_cache, driver_model);
    fill(imei_cache, driver_imei);
}

std::string g4_get_module_name() { return cached(model_cache, "unknown"); }
std::string g4_get_imei() { return cached(imei_cache, "unkown"); }
std::string g4_imei() { return g4_get_imei(); }

void g4_set_apn(const std::string& apn, const std::string& user, const std::string& password, int auth_type)
{
    switch (g_system_config.g4_type) {
    case 1: set_apn_sim7600(apn); return;
    case 2: set_apn_a7600(apn, user, password, auth_type); return;
    case 10: set_apn_kelv307(apn, user, password, auth_type); return;
    case 11: set_apn_fm150ae(apn, user, password, auth_type); return;
    default: return; // type 0 sets nothing here
    }
}

void g4_set_band()
{
    if (g_system_config.g4_type == 1)
        set_band_sim7600();
}

int g4_get_dialmode() { return g_system_config.g4_type == 2 ? get_dialmode_a7600() : -1; }

int g4_connect()
{
    switch (g_system_config.g4_type) {
    case 0: return connect_me909s();
    case 1: return connect_sim7600();
    case 2: return connect_a7600();
    case 10: return connect_kelv307();
    case 11: return connect_fm150ae();
    default: return 0;
    }
}

void g4_start()
{
    g4_set_band();
    const auto& c = g_system_config;
    std::string apn = settings_text(c.g4_apn);
    // With no APN configured, none is sent to the modem.
    if (!apn.empty())
        g4_set_apn(apn, settings_text(c.g4_username), settings_text(c.g4_password), static_cast<int>(c.g4_auth_type));
    std::string iface = settings_text(c.g4_interface);
    std::string ignored;
    // The interface is brought up before the DHCP client starts, since the client has to send its
    // requests through it.
    get_command_output("ifconfig " + iface + " up", ignored);
    udhcpc_start(iface);
}

void g4_init()
{
    set_modem_led(0);
    if (g_system_config.g4_dev_exist && g_system_config.g4_enable)
        g4_start();
}

// Gives -1 only when no modem is recorded and detection finds none. With a modem recorded it gives
// 0, whatever the connect step returned.
int g4_poll()
{
    auto& c = g_system_config;
    if (c.g4_dev_exist) {
        // A status report that found a cache empty left the modem query to this thread.
        if (refill_wanted && known_type(c.g4_type))
            g4_fill_caches();
        if (c.g4_enable && known_type(c.g4_type))
            g4_connect();
        return 0;
    }
    if (g4_detect() == -1)
        return -1;
    // Both flags are set before g4_init, which starts the modem only when it is present and
    // enabled.
    c.g4_dev_exist = 1;
    c.g4_enable = 1;
    g4_detect();
    g4_init();
    return 0;
}

void g4_timer_step(uint32_t seconds)
{
    // A recorded modem is polled at every step. Without one, detection runs only at multiples of
    // modem_probe_period, second 0 included.
    if (g_system_config.g4_dev_exist || seconds % modem_probe_period == 0)
        g4_poll();
}

void g4_get_status(std::string& mode, int& strength, int& status, int& online_seconds, int& cme_err)
{
    g4_status_values s = g4_status_snapshot();
    // An empty mode leaves the caller's text in place, while the numbers below are always
    // overwritten.
    if (!s.mode.empty())
        mode = s.mode;
    strength = s.strength;
    status = s.status;
    cme_err = s.cme_err;
    // online_since is on the scale of run_timer, with 0 meaning no connection time: a timer at 130
    // and online_since at 100 give 30 seconds.
    online_seconds = s.online_since ? static_cast<int>(run_timer::seconds()) - s.online_since : 0;
}

bool g4_is_online() { return g4_status_snapshot().status == 1; }

bool iface_traffic_from(const std::string& proc_net_dev, const std::string& iface, uint64_t& rx_bytes,
                        uint64_t& tx_bytes)
{
    std::istringstream lines(proc_net_dev);
    std::string line;
    while (std::getline(lines, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // Names may be padded with blanks on the left: in "  eth0: 1500" start is 2 and colon 6,
        // which leaves "eth0". The whole name is compared, so eth0 does not match eth01.
        size_t start = line.find_first_not_of(' ');
        if (line.substr(start, colon - start) != iface)
            continue;
        std::istringstream fields(line.substr(colon + 1));
        // Eight receive counters come first, so index 0 is the bytes received and index 8 the
        // bytes sent. A line with fewer than nine numbers fails before either output is written.
        uint64_t v[9] = {};
        for (auto& x : v)
            if (!(fields >> x))
                return false;
        rx_bytes = v[0];
        tx_bytes = v[8];
        return true;
    }
    return false;
}

void get_iface_traffic(const std::string& iface, uint64_t& rx_kbytes, uint64_t& tx_kbytes)
{
    std::string text = read_file("/proc/net/dev");
    uint64_t rx = rx_kbytes, tx = tx_kbytes;
    iface_traffic_from(text, iface, rx, tx);
    rx_kbytes = rx / 1024;
    tx_kbytes = tx / 1024;
}
