/*
 * Holds the global settings records, the lock that guards their text fields, and the way to their
 * start values. Text is checked before it is stored under the lock, and copied out under the same
 * lock. default_config fills the records from the key table, then lets the device probes set the
 * Wi-Fi and modem words.
 */
#include "core/settings.h"

#include "core/settings_keys.h"

#include <atomic>
#include <cstdio>

system_config g_system_config;
group_config g_group_config[4];

std::recursive_mutex& settings_mutex()
{
    // Built on first use, so code running during static initialisation can lock it too.
    static std::recursive_mutex mutex;
    return mutex;
}

std::string settings_text(const std::string& field)
{
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    return field;
}

bool settings_text_acceptable(const std::string& value)
{
    // The explicit length 3 keeps the NUL in the search set; without it the string would end
    // there.
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool set_settings_text(std::string& field, const std::string& value)
{
    if (!settings_text_acceptable(value)) return false;
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    field = value;
    return true;
}

bool is_secret_mask(const std::string& value) { return value == settings_secret_mask; }

bool set_settings_secret(std::string& field, const std::string& value)
{
    if (is_secret_mask(value)) return true;
    return set_settings_text(field, value);
}

namespace {
int no_interface(const char*, std::string&) { return 0; }
int no_modem() { return 0; }
// Never null: set_unit_device_probes replaces a null with the stub that finds nothing.
std::atomic<int (*)(const char*, std::string&)> interface_probe{no_interface};
std::atomic<int (*)()> modem_probe{no_modem};
} // namespace

device_probes unit_device_probes() { return device_probes{interface_probe.load(), modem_probe.load()}; }

void set_unit_device_probes(const device_probes& probes)
{
    interface_probe.store(probes.interface_mac ? probes.interface_mac : no_interface);
    modem_probe.store(probes.modem_exists ? probes.modem_exists : no_modem);
}

void default_config() { default_config(unit_device_probes()); }

void default_config(const device_probes& probes)
{
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    // Every key and runtime word gets its start value: "mac:" gets default_mac,
    // wifi_interface "wlan0", g4_interface "usb0", g4_net_mode 8, is_usb 1.
    for_each_setting(apply_key_default);

    system_config& sys = g_system_config;
    // Must follow the defaults, which store the interface name passed here.
    sys.wifi_dev_exist = probes.interface_mac(sys.wifi_interface.c_str(), sys.wifi_mac) ? 1 : 0;
    sys.wifi_enable = sys.wifi_dev_exist;

    // The modem detection sets g4_type (-1: none) and g4_interface.
    sys.g4_dev_exist = probes.modem_exists() ? 1 : 0;
    sys.g4_enable = sys.g4_dev_exist;
    printf("%s: dev_exist=%d, %d\n", "default_config", sys.g4_dev_exist, sys.g4_enable);
}
