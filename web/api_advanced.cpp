#include "web/api_advanced.h"

#include "core/settings.h"
#include "core/settings_xml.h"
#include "web/api_actions.h"
#include "web/api_store.h"

#include <mutex>
#include <set>
#include <string>

namespace {

const char* const adv_route = "/set_adv";

// The parameters that /set_adv applies by a rule of its own below; every other one is
// stored through the key table.
bool own_rule(const api_key& key)
{
    static const std::set<std::string> own = {"interlaced_only_bottom", "field_to_frame", "vga_auto_adjust",
                                              "ts_once", "rtsp_default_stream", "time_zone", "ntp_enable",
                                              "sap_enable", "max_qp"};
    return own.count(key.name) != 0;
}

// Field handling is one three-way choice on the page: 2 stands for bottom field only
// together with field-to-frame.
void store_field_handling(const api_params& params, system_config& sys)
{
    store_uint(params, "interlaced_only_bottom", sys.interlaced_only_bottom);
    store_uint(params, "field_to_frame", sys.field_to_frame);
    if (!api_find(params, "field_to_frame") && !api_find(params, "interlaced_only_bottom")) return;
    switch (sys.interlaced_only_bottom) {
    case 2:
        sys.field_to_frame = 1;
        sys.interlaced_only_bottom = 1;
        break;
    case 1:
    case 0: sys.field_to_frame = 0; break;
    default: break;
    }
}

// Returns whether the NTP client is to be started; the NTP server is stored before.
bool store_time(const api_params& params, system_config& sys)
{
    int32_t zone;
    if (api_int(params, "time_zone", zone) && setting_accepts(&sys.time_zone, zone)) {
        sys.time_zone = zone;
        api_actions().write_time_zone();
    }
    uint32_t value;
    bool start_ntp = false;
    if (api_uint(params, "ntp_enable", value)) {
        start_ntp = value == 1;
        sys.ntp_enable = value == 1 && !sys.ntp_server.empty() ? 1 : 0;
    }
    if (api_uint(params, "sap_enable", value)) sys.sap_enable = value == 1 ? 1 : 0;
    return start_ntp;
}

// The parameters with a rule of their own, after the table's ones (max_qp is checked
// against the min_qp stored there, the NTP switch against the NTP server).
bool store_own(const api_params& params, system_config& sys)
{
    store_field_handling(params, sys);
    uint32_t value;
    if (api_uint(params, "vga_auto_adjust", value) && value == 1) api_actions().vga_auto_adjust();
    if (api_uint(params, "ts_once", value)) sys.ts_once = value == 0 ? 1 : value > 128 ? 128 : value;
    // Audio only and video only together would leave nothing to send.
    if (sys.audio_only == 1 && sys.video_only == 1) sys.audio_only = sys.video_only = 0;
    if (api_uint(params, "rtsp_default_stream", value)) sys.rtsp_default_stream = static_cast<int32_t>(value);
    const bool start_ntp = store_time(params, sys);
    uint32_t max_qp;
    if (api_uint(params, "max_qp", max_qp) && setting_accepts(&sys.max_qp, max_qp) && max_qp > sys.min_qp) sys.max_qp = max_qp;
    return start_ntp;
}

} // namespace

bool api_get_adv(const api_request& request, api_reply& reply)
{
    api_reply_view(reply, "adv", [&](xml_stream& xml) { config_xml_advanced(xml); });
    return true;
}

bool api_set_adv(const api_request& request, api_reply& reply)
{
    if (refuse_bad_texts(request.params, route_texts(adv_route), reply)) return true;
    system_config& sys = g_system_config;
    bool start_ntp;
    {
        std::lock_guard<std::recursive_mutex> lock(settings_mutex());
        store_keys(adv_route, request.params, key_index{}, [](const api_key& key) { return !own_rule(key); });
        start_ntp = store_own(request.params, sys);
    }
    // The rules that join settings apply now, so that no value taken here is
    // rewritten later by the next pipeline build: the reply names what they changed.
    api_actions().validate_config();
    if (start_ntp) api_actions().ntp_start();
    // The constant-rate quantizer limits: every running encoder takes them at once.
    if (api_find(request.params, "min_qp") || api_find(request.params, "max_qp"))
        for (int g = 0; g < 4; ++g)
            for (int s = 0; s < 4; ++s) api_actions().live_qp_change(g, s);
    api_reply_text(reply, "succeed");
    api_actions().save_config();
    return true;
}
