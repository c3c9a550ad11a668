#include "web/api_system.h"

#include "core/settings.h"
#include "core/settings_xml.h"
#include "web/api_actions.h"
#include "web/api_store.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

const char* const sys_route = "/set_sys";

bool begins_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The modem's and the Wi-Fi device's parameters, taken only on a unit that has the device.
bool modem_key(const api_key& key) { return begins_with(key.name, "g4_"); }
bool wifi_key(const api_key& key) { return begins_with(key.name, "wifi_"); }

// The parameters that /set_sys applies by a rule of its own below; every other one is
// stored through the key table.
bool own_rule(const api_key& key)
{
    static const std::set<std::string> own = {"udp_ttl",     "udp_sock_buf_size", "rtsp_udp_sock_buf_size",
                                              "old_password", "html_password",    "g4_password",
                                              "wifi_hostap_psk", "wifi_essid",    "wifi_psk"};
    return own.count(key.name) != 0;
}

// A large send buffer rounded into the accepted range: 0 means the default size.
bool store_buffer_size(const api_params& params, const char* name, uint32_t& field)
{
    uint32_t value;
    if (!api_uint(params, name, value)) return false;
    if (value == 0) value = 1048576;
    if (value > 20971520) value = 20971520;
    field = value;
    return true;
}

void store_general(const api_params& params, system_config& sys)
{
    store_keys(sys_route, params, key_index{}, [](const api_key& key) {
        return key.scope != key_scope::ap && !modem_key(key) && !wifi_key(key) && !own_rule(key);
    });
    uint32_t ttl;
    if (api_uint(params, "udp_ttl", ttl)) sys.udp_ttl = ttl == 0 ? 1 : ttl > 255 ? 128 : ttl;
    store_buffer_size(params, "udp_sock_buf_size", sys.udp_sock_buf_size);
    store_buffer_size(params, "rtsp_udp_sock_buf_size", sys.rtsp_udp_sock_buf_size);
}

// The web password changes only with the right old password, and never to an empty one.
bool change_password(const api_params& params, system_config& sys)
{
    const std::string* old_password = api_find(params, "old_password");
    const std::string* new_password = api_find(params, "html_password");
    if (!new_password) return true;
    if (!old_password) return false;
    if (*old_password != sys.html_password || new_password->empty()) return false;
    return set_settings_text(sys.html_password, *new_password);
}

void store_modem(const api_params& params, system_config& sys)
{
    store_keys(sys_route, params, key_index{}, [](const api_key& key) { return modem_key(key) && !own_rule(key); });
    // A password without a user name means nothing to the modem: it goes with the name.
    if (sys.g4_username.empty()) assign_text(sys.g4_password, "");
    else if (const std::string* password = api_find(params, "g4_password")) set_settings_secret(sys.g4_password, *password);
}

// The station record chosen by wifi_index; true when a change needs a Wi-Fi restart.
bool store_station(const api_params& params, int index)
{
    wifi_ap_config& ap = g_system_config.ap[index];
    const bool restart_counts = index == 0;
    bool changed = store_keys(sys_route, params, key_index{index, 0, 0}, [](const api_key& key) {
        return key.scope == key_scope::ap && !own_rule(key);
    });
    const std::string* essid = api_find(params, "wifi_essid");
    if (essid) {
        const bool new_network = *essid != ap.essid;
        changed |= assign_text(ap.essid, *essid);
        const std::string* psk = api_find(params, "wifi_psk");
        // The page shows a stored key as the mask: the mask or an absent key keeps
        // the key of the same network, an empty key makes the network an open one,
        // and a new network without a new key is an open one.
        if (psk && !is_secret_mask(*psk)) changed |= assign_text(ap.psk, *psk);
        else if (new_network) assign_text(ap.psk, "");
    } else if (!restart_counts) {
        // Records 1 and 2 sent without a name are deleted.
        assign_text(ap.essid, "");
        assign_text(ap.psk, "");
    }
    return changed && restart_counts;
}

bool store_wifi(const api_params& params, system_config& sys)
{
    bool changed = store_keys(sys_route, params, key_index{}, [](const api_key& key) {
        return wifi_key(key) && key.scope != key_scope::ap && !own_rule(key);
    });
    const std::string* psk = api_find(params, "wifi_hostap_psk");
    // The access point's passphrase within the key table's length range.
    if (psk && !is_secret_mask(*psk) && api_text_length_ok(*find_api_key(sys_route, "wifi_hostap_psk"), *psk) &&
        text_form_ok(text_kind::wpa_key, *psk))
        changed |= assign_text(sys.wifi_hostap_psk, *psk);
    int32_t index = 0;
    if (!api_int(params, "wifi_index", index) || index < 0 || index > 2) index = 0;
    changed |= store_station(params, index);
    return changed;
}

} // namespace

bool api_get_sys(const api_request& request, api_reply& reply)
{
    api_reply_view(reply, "sys", [&](xml_stream& xml) { config_xml_network(xml); });
    return true;
}

bool api_set_sys(const api_request& request, api_reply& reply)
{
    if (refuse_bad_texts(request.params, route_texts(sys_route), reply)) return true;
    system_config& sys = g_system_config;
    bool wifi_changed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(settings_mutex());
        store_general(request.params, sys);
        api_reply_text(reply, change_password(request.params, sys) ? "succeed" : "failed");
        if (sys.g4_dev_exist) store_modem(request.params, sys);
        if (sys.wifi_dev_exist) wifi_changed = store_wifi(request.params, sys);
    }
    // The rules that join settings apply now, so that no value taken here is
    // rewritten later by the next pipeline build: the reply names what they changed.
    api_actions().validate_config();
    api_actions().save_config();
    if (wifi_changed) api_actions().wifi_restart();
    return true;
}
