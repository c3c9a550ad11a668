#include "web/api_system.h"

#include "core/settings.h"
#include "core/settings_xml.h"
#include "web/api_actions.h"
#include "web/api_store.h"

#include <mutex>

namespace {

// Every text that /set_sys may store, with the kind that decides its characters.
const std::initializer_list<text_param> sys_texts = {
    {"dns0", text_kind::ipv4},
    {"dns1", text_kind::ipv4},
    {"old_password", text_kind::password},
    {"html_password", text_kind::password},
    {"language", text_kind::free_text},
    {"hostname", text_kind::host},
    {"ip", text_kind::ipv4},
    {"netmask", text_kind::netmask},
    {"gateway", text_kind::ipv4},
    {"mac", text_kind::mac},
    {"additional_ip", text_kind::ipv4},
    {"additional_mask", text_kind::netmask},
    {"g4_apn", text_kind::at_text},
    {"g4_username", text_kind::at_text},
    {"g4_password", text_kind::at_text},
    {"wifi_hostap_hw_mode", text_kind::host},
    {"wifi_hostap_essid", text_kind::ssid},
    {"wifi_hostap_psk", text_kind::wpa_key},
    {"wifi_ip", text_kind::ipv4},
    {"wifi_netmask", text_kind::netmask},
    {"wifi_gateway", text_kind::ipv4},
    {"wifi_bssid", text_kind::mac},
    {"wifi_essid", text_kind::ssid},
    {"wifi_psk", text_kind::wpa_key},
};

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

void store_general(const api_params& params, system_config& sys, group_config& g0)
{
    store_flag(params, "rtsp_g711", g0.rtsp_g711);
    store_flag(params, "rtsp_g711_8k", g0.rtsp_g711_8k);
    store_flag(params, "rtsp_g711_mu", g0.rtsp_g711_mu);
    store_uint(params, "audio_left_right", g0.audio_left_right);
    store_flag(params, "pte_g711", g0.pte_g711);
    store_text(params, "dns0", sys.dns0, text_kind::ipv4);
    store_text(params, "dns1", sys.dns1, text_kind::ipv4);
    store_uint(params, "http_port", sys.http_port);
    store_uint(params, "rtsp_port", sys.rtsp_port);
    store_flag(params, "ts_over_rtsp", sys.ts_over_rtsp);
    store_uint(params, "rtp_multicast", sys.rtp_multicast);
    uint32_t ttl;
    if (api_uint(params, "udp_ttl", ttl)) sys.udp_ttl = ttl == 0 ? 1 : ttl > 255 ? 128 : ttl;
    store_buffer_size(params, "udp_sock_buf_size", sys.udp_sock_buf_size);
    store_buffer_size(params, "rtsp_udp_sock_buf_size", sys.rtsp_udp_sock_buf_size);
    store_flag(params, "debug_off_stream", sys.debug_off_stream);
    store_uint(params, "edid_index", sys.edid_index);
    store_uint(params, "mtu_size", sys.mtu_size);
    store_uint(params, "kick_all", sys.kick_all);
    store_uint(params, "color_gamut", sys.color_gamut);
    store_uint(params, "sdr_hdr", sys.sdr_hdr);
    store_uint(params, "pc_tv", sys.pc_tv);
}

// The web password changes only with the right old password, and never to an empty one.
bool change_password(const api_params& params, system_config& sys)
{
    const std::string* old_password = api_find(params, "old_password");
    const std::string* new_password = api_find(params, "html_password");
    if (!old_password || !new_password) return true;
    if (*old_password != sys.html_password || new_password->empty()) return false;
    return set_settings_text(sys.html_password, *new_password);
}

void store_identity(const api_params& params, system_config& sys)
{
    const std::string* language = api_find(params, "language");
    if (language && (*language == "english" || *language == "chinese")) assign_text(sys.language, *language);
    store_text(params, "hostname", sys.hostname, text_kind::host);
    store_text(params, "ip", sys.ip, text_kind::ipv4);
    store_text(params, "netmask", sys.netmask, text_kind::netmask);
    store_text(params, "gateway", sys.gateway, text_kind::ipv4);
    store_text(params, "mac", sys.mac, text_kind::mac);
    store_flag(params, "dhcp_enable", sys.dhcp_enable);
    store_text(params, "additional_ip", sys.additional_ip, text_kind::ipv4);
    store_text(params, "additional_mask", sys.additional_mask, text_kind::netmask);
    store_flag(params, "additional_enable", sys.additional_enable);
}

// "0" stands for an empty text (the page cannot send an empty field).
void store_zero_empty(const api_params& params, const char* name, std::string& field)
{
    const std::string* value = api_find(params, name);
    if (value) assign_text(field, *value == "0" ? std::string() : *value);
}

void store_modem(const api_params& params, system_config& sys)
{
    store_flag(params, "g4_enable", sys.g4_enable);
    store_zero_empty(params, "g4_apn", sys.g4_apn);
    store_zero_empty(params, "g4_username", sys.g4_username);
    // A password without a user name means nothing to the modem: it goes with the name.
    if (sys.g4_username.empty()) assign_text(sys.g4_password, "");
    else if (const std::string* password = api_find(params, "g4_password")) set_settings_secret(sys.g4_password, *password);
    store_uint(params, "g4_auth_type", sys.g4_auth_type);
    store_uint(params, "g4_simcard_id", sys.g4_simcard_id);
}

// The station record chosen by wifi_index; true when a change needs a Wi-Fi restart.
bool store_station(const api_params& params, wifi_ap_config& ap, bool restart_counts)
{
    bool changed = false;
    changed |= store_text(params, "wifi_ip", ap.ip, text_kind::ipv4);
    changed |= store_text(params, "wifi_netmask", ap.netmask, text_kind::netmask);
    changed |= store_text(params, "wifi_gateway", ap.gateway, text_kind::ipv4);
    changed |= store_flag(params, "wifi_dhcp_enable", ap.dhcp_enable);
    changed |= store_text(params, "wifi_bssid", ap.bssid, text_kind::mac);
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
    bool changed = false;
    changed |= store_flag(params, "wifi_enable", sys.wifi_enable);
    changed |= store_flag(params, "wifi_ap_mode", sys.wifi_ap_mode);
    changed |= store_text(params, "wifi_hostap_hw_mode", sys.wifi_hostap_hw_mode, text_kind::host);
    changed |= store_text(params, "wifi_hostap_essid", sys.wifi_hostap_essid, text_kind::ssid);
    const std::string* psk = api_find(params, "wifi_hostap_psk");
    if (psk && !is_secret_mask(*psk) && psk->size() >= 8 && text_form_ok(text_kind::wpa_key, *psk)) changed |= assign_text(sys.wifi_hostap_psk, *psk);
    changed |= store_uint(params, "wifi_hostap_channel", sys.wifi_hostap_channel);
    int32_t index = 0;
    if (!api_int(params, "wifi_index", index) || index < 0 || index > 2) index = 0;
    changed |= store_station(params, sys.ap[index], index == 0);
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
    if (refuse_bad_texts(request.params, sys_texts, reply)) return true;
    system_config& sys = g_system_config;
    bool wifi_changed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(settings_mutex());
        store_general(request.params, sys, g_group_config[0]);
        api_reply_text(reply, change_password(request.params, sys) ? "succeed" : "failed");
        store_identity(request.params, sys);
        if (sys.g4_dev_exist) store_modem(request.params, sys);
        if (sys.wifi_dev_exist) wifi_changed = store_wifi(request.params, sys);
    }
    api_actions().save_config();
    if (wifi_changed) api_actions().wifi_restart();
    return true;
}
