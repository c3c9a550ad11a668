#include "web/api_advanced.h"

#include "core/settings.h"
#include "core/settings_xml.h"
#include "web/api_actions.h"
#include "web/api_store.h"

#include <mutex>

namespace {

// The texts of /set_adv: server names reach the NTP, frp and serial-over-IP command
// lines and the frp configuration file.
const std::initializer_list<text_param> adv_texts = {
    {"ntp_server", text_kind::host},
    {"remserial_remote_server", text_kind::host_port},
    {"frp_server_addr", text_kind::host},
};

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

void store_packaging(const api_params& params, system_config& sys)
{
    uint32_t value;
    if (api_uint(params, "vga_auto_adjust", value) && value == 1) api_actions().vga_auto_adjust();
    store_uint(params, "hls_splitter_time", sys.hls_splitter_time);
    store_uint(params, "hls_buffer_number", sys.hls_buffer_number);
    store_uint(params, "ts_muxer", sys.ts_muxer);
    if (api_uint(params, "ts_once", value)) sys.ts_once = value == 0 ? 1 : value > 128 ? 128 : value;
    store_flag(params, "vmix_compatible", sys.vmix_compatible);
    store_flag(params, "audio_only", sys.audio_only);
    store_flag(params, "video_only", sys.video_only);
    // Audio only and video only together would leave nothing to send.
    if (sys.audio_only == 1 && sys.video_only == 1) sys.audio_only = sys.video_only = 0;
    store_uint(params, "av_sync_strategy", sys.av_sync_strategy);
    store_uint(params, "no_sig_type", sys.no_sig_type);
    store_uint(params, "no_sig_color1", sys.no_sig_color1);
    store_uint(params, "no_sig_color2", sys.no_sig_color2);
    store_int(params, "vo_intf_sync", sys.vo_intf_sync);
    store_int(params, "hdmi_output_enable", sys.hdmi_output_enable);
    store_int(params, "analog_audio_output_enable", sys.analog_audio_output_enable);
}

void store_access(const api_params& params, system_config& sys)
{
    store_flag(params, "httpts_password_enable", sys.httpts_password_enable);
    store_flag(params, "onvif_password_enable", sys.onvif_password_enable);
    store_flag(params, "http_no_auth", sys.http_no_auth);
    store_flag(params, "onvif_enable", sys.onvif_enable);
    store_flag(params, "telnetd_enable", sys.telnetd_enable);
    uint32_t value;
    if (api_uint(params, "rtsp_default_stream", value)) sys.rtsp_default_stream = static_cast<int32_t>(value);
    store_uint(params, "g4_dns_order", sys.g4_dns_order);
    store_uint(params, "route_order", sys.route_order);
}

// Returns whether the NTP client is to be started.
bool store_time(const api_params& params, system_config& sys)
{
    int32_t zone;
    if (api_int(params, "time_zone", zone) && setting_accepts(&sys.time_zone, zone)) {
        sys.time_zone = zone;
        api_actions().write_time_zone();
    }
    const std::string* server = api_find(params, "ntp_server");
    if (server && (*server == "0" || text_form_ok(text_kind::host, *server)))
        assign_text(sys.ntp_server, *server == "0" ? std::string() : *server);
    uint32_t value;
    bool start_ntp = false;
    if (api_uint(params, "ntp_enable", value)) {
        start_ntp = value == 1;
        sys.ntp_enable = value == 1 && !sys.ntp_server.empty() ? 1 : 0;
    }
    if (api_uint(params, "sap_enable", value)) sys.sap_enable = value == 1 ? 1 : 0;
    return start_ntp;
}

void store_encoding(const api_params& params, system_config& sys)
{
    store_uint(params, "sar_present", sys.sar_present);
    store_uint(params, "sar_width", sys.sar_width);
    store_uint(params, "sar_height", sys.sar_height);
    store_uint(params, "auto_super_frame_reencode", sys.auto_super_frame_reencode);
    store_uint(params, "slice_split_enable", sys.slice_split_enable);
    store_uint(params, "slice_split_size", sys.slice_split_size);
    store_uint(params, "file_split_time", sys.file_split_time);
    store_uint(params, "file_record_type", sys.file_record_type);
    store_uint(params, "min_qp", sys.min_qp);
    uint32_t max_qp;
    if (api_uint(params, "max_qp", max_qp) && setting_accepts(&sys.max_qp, max_qp) && max_qp > sys.min_qp) sys.max_qp = max_qp;
    store_uint(params, "udp_private_package_size", sys.udp_private_package_size);
    store_int(params, "audio_cache", sys.audio_cache);
}

void store_services(const api_params& params, system_config& sys)
{
    store_int(params, "remserial_server_mode", sys.remserial_server_mode);
    store_uint(params, "remserial_baudrate", sys.remserial_baudrate);
    store_uint(params, "remserial_tcp_port", sys.remserial_tcp_port);
    store_text(params, "remserial_remote_server", sys.remserial_remote_server, text_kind::host_port);
    store_flag(params, "frp_enable", sys.frp_enable);
    store_text(params, "frp_server_addr", sys.frp_server_addr, text_kind::host);
    store_uint(params, "frp_server_port", sys.frp_server_port);
    store_uint(params, "frp_remote_port", sys.frp_remote_port);
    store_flag(params, "schedule_restart_enable", sys.schedule_restart_enable);
    store_uint(params, "schedule_restart_time", sys.schedule_restart_time);
    store_uint(params, "net_packet_drop_threshold", sys.net_packet_drop_threshold);
}

void store_picture(const api_params& params, system_config& sys)
{
    store_uint(params, "csc_enable", sys.csc_enable);
    store_uint(params, "csc_luminance", sys.csc_luminance);
    store_uint(params, "csc_contrast", sys.csc_contrast);
    store_uint(params, "csc_hue", sys.csc_hue);
    store_uint(params, "csc_satuature", sys.csc_satuature);
    store_uint(params, "vpss_contrast", sys.vpss_contrast);
    store_uint(params, "vpss_ie_strength", sys.vpss_ie_strength);
    store_uint(params, "vpss_sf_strength", sys.vpss_sf_strength);
    store_uint(params, "vpss_tf_strength", sys.vpss_tf_strength);
    store_uint(params, "vpss_cf_strength", sys.vpss_cf_strength);
    store_uint(params, "vpss_ctf_strength", sys.vpss_ctf_strength);
}

} // namespace

bool api_get_adv(const api_request& request, api_reply& reply)
{
    api_reply_view(reply, "adv", [&](xml_stream& xml) { config_xml_advanced(xml); });
    return true;
}

bool api_set_adv(const api_request& request, api_reply& reply)
{
    if (refuse_bad_texts(request.params, adv_texts, reply)) return true;
    system_config& sys = g_system_config;
    bool start_ntp;
    {
        std::lock_guard<std::recursive_mutex> lock(settings_mutex());
        store_field_handling(request.params, sys);
        store_packaging(request.params, sys);
        store_access(request.params, sys);
        start_ntp = store_time(request.params, sys);
        store_encoding(request.params, sys);
        store_services(request.params, sys);
        store_picture(request.params, sys);
    }
    if (start_ntp) api_actions().ntp_start();
    api_reply_text(reply, "succeed");
    api_actions().save_config();
    return true;
}
