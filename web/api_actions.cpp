/*
 * Binds each action the settings setters can trigger to the function that carries it out on the
 * unit. Callers reach the table through one shared instance, so an entry replaced there affects
 * later calls, while a fresh table can still be built separately.
 */
#include "web/api_actions.h"

#include "core/settings.h"
#include "core/system_clock.h"
#include "media/input_monitor.h"
#include "media/osd.h"
#include "media/pipeline.h"
#include "network/ntp.h"
#include "network/tty.h"
#include "network/wifi.h"

settings_api_actions unit_api_actions()
{
    settings_api_actions actions;
    actions.save_config = [] { save_config(); };
    actions.validate_config = [] { validate_config(); };
    actions.pipeline_restart = request_pipeline_restart;
    actions.group_reset = [](int group) { request_group_reset(group, 1); };
    actions.live_encoder_change = ReSetGroupEncChnAttr;
    actions.live_qp_change = ReSetGroupEncRcParam;
    actions.osd_invalidate = osd_invalidate;
    actions.receiver_audio_routing = it66021_monitor::apply_receiver_config;
    actions.wifi_restart = [] {
        stop_wifi_services();
        wifi_start();
    };
    actions.ntp_start = ntp_start;
    actions.write_time_zone = [] { write_time_zone(); };
    actions.vga_auto_adjust = vga_auto_adjust;
    return actions;
}

settings_api_actions& api_actions()
{
    // Filled on the first call and returned by reference, which is what makes a replaced entry
    // last.
    static settings_api_actions actions = unit_api_actions();
    return actions;
}
