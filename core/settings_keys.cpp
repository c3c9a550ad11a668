/*
 * Declares the device's settings as four constant tables (system, group, stream and overlay) and
 * provides the functions that walk, name, look up, default and validate them. An entry ties a name
 * to a function that returns the field's address in the global records, so the same row serves for
 * writing a default, checking a range and building a file key. for_each_setting expands the rows
 * into one visit per index combination, and both the range repair and the address lookup are built
 * on it. Defaults must be applied group before stream, because the stream sizes are computed from
 * the capture size already stored in the group record.
 */
#include "core/settings_keys.h"

#include "core/media_words.h"
#include "core/settings.h"

#include <cstdio>
#include <cstring>
#include <map>

// The extern declaration in the header gives this pointer external linkage; a const at namespace
// scope would otherwise be local to this source file.
const char* const default_mac = "02:00:C0:A8:01:A8";

namespace {

// Index-dependent defaults.
int64_t first_stream_only(const key_index& i) { return i.s == 0; }
// Yields 1 for streams 0 and 1 of each group and 0 for the others, as a number because the key's
// default is an integer switch.
int64_t first_two_streams(const key_index& i) { return i.s <= 1; }
// Groups 0 to 3 get 5060 to 5063, so that their default local ports do not collide.
int64_t gb28181_local_port_default(const key_index& i) { return 5060 + i.g; }
// Channel ids are spaced four ports apart: group 1, stream 2 has id 4 * 1 + 2 = 6 and gets 1234 +
// 24 = 1258.
int64_t rtsp_multicast_port_default(const key_index& i) { return 1234 + 4 * i.id(); }
// Here the ids are one port apart, so group 1, stream 2 gets 1240.
int64_t multicast_port_default(const key_index& i) { return 1234 + i.id(); }
int64_t srt_port_default(const key_index& i) { return 9000 + i.id(); }
// Overlay slots 0 to 3 start at 10, 62, 114 and 166, which keeps texts of the default font size 36
// from overlapping.
int64_t osd_y_default(const key_index& i) { return 10 + 52 * i.o; }

// Stream sizes follow the group's capture size, which the table sets first.
int64_t stream_width_default(const key_index& i)
{
    // Reads the live group record, so the result depends on when it is called. A 1920 capture
    // gives widths 1920, 1280, 640 and 640 for streams 0 to 3; a 1280 capture gives 1280, 1280,
    // 640 and 640. Streams 2 and 3 fall back to 352 for any other width.
    uint32_t w = g_group_config[i.g].vi_cap_width;
    if (i.s == 0) return w;
    if (i.s == 1) return w == 1920 ? 1280 : w;
    return (w == 1920 || w == 1280) ? 640 : 352;
}

// Chooses by capture width, not height, so that each result pairs with the one of
// stream_width_default: 1280 with 720, 640 with 360, 352 with 288. Change the two functions
// together, or a stream gets a mismatched default size.
int64_t stream_height_default(const key_index& i)
{
    uint32_t w = g_group_config[i.g].vi_cap_width;
    uint32_t h = g_group_config[i.g].vi_cap_height;
    if (i.s == 0) return h;
    if (i.s == 1) return w == 1920 ? 720 : h;
    return (w == 1920 || w == 1280) ? 360 : 288;
}

// The caller port is 9000 + s in every group; the listener port is 9000 + id.
std::string srt_publish_uri_default(const key_index& i)
{
    return "srt://192.168.1.100:" + std::to_string(9000 + i.s);
}

// Indexes are used as they are, from zero: group 0, stream 1 becomes "GROUP0_STREAM1".
std::string sap_name_default(const key_index& i)
{
    return "GROUP" + std::to_string(i.g) + "_STREAM" + std::to_string(i.s);
}

// Builds one table row. The field's spelling becomes the key name, so renaming a field also
// renames its file key, and its declared type selects the key_type that later casts rely on. The
// lambda captures nothing and so converts to the plain function pointer in settings_key; its
// parameter must stay named i because the place expressions below use it. The remaining arguments
// fill default, flags and limits in that order, so a row with limits but no flags passes 0 between
// them.
#define SETTINGS_KEY(scope, record, place, field, ...)                                       \
    settings_key{#field, key_scope::scope, key_type_of<decltype(record::field)>(),           \
                 [](const key_index& i) -> void* { return &(place).field; }, __VA_ARGS__}
#define SYS(field, ...) SETTINGS_KEY(system, system_config, g_system_config, field, __VA_ARGS__)
// Access-point rows reuse i.g as the number of the access-point record, not of a capture group.
#define AP(field, ...) SETTINGS_KEY(ap, wifi_ap_config, g_system_config.ap[i.g], field, __VA_ARGS__)
#define GRP(field, ...) SETTINGS_KEY(group, group_config, g_group_config[i.g], field, __VA_ARGS__)
#define STM(field, ...) \
    SETTINGS_KEY(stream, stream_config, g_group_config[i.g].stream[i.s], field, __VA_ARGS__)
#define OSD(field, ...) \
    SETTINGS_KEY(osd, osd_config, g_group_config[i.g].stream[i.s].osd[i.o], field, __VA_ARGS__)

// The system record, in the writer's order. The "ap%d_" block is written once per
// access-point record, "tty_cmd%d:" once per serial command.
const settings_key system_keys[] = {
    // Network
    SYS(ip, "192.168.1.168"),
    SYS(netmask, "255.255.255.0"),
    SYS(gateway, "192.168.1.1"),
    SYS(dhcp_enable, 0),
    SYS(additional_enable, 0),
    SYS(additional_ip, "0.0.0.0"),
    SYS(additional_mask, "255.255.255.0"),
    // 4G/5G modem; g4_enable follows the modem detection of default_config
    SYS(g4_enable, 0),
    SYS(g4_apn, "", key_empty_ok),
    SYS(g4_username, "", key_empty_ok),
    SYS(g4_password, "", key_secret | key_empty_ok),
    SYS(g4_auth_type, 0),
    SYS(g4_band, ""),
    SYS(g4_simcard_id, 0, 0, clamped(0, 1)),
    // Wi-Fi; wifi_enable follows the interface detection of default_config
    SYS(wifi_enable, 0),
    SYS(wifi_ap_mode, 0),
    SYS(wifi_ap_mode_ip, "192.168.8.8"),
    SYS(wifi_hostap_hw_mode, "g"),
    SYS(wifi_hostap_essid, "AP_Encoder"),
    SYS(wifi_hostap_psk, "47019386", key_secret),
    SYS(wifi_hostap_channel, 6, 0, clamped(1, 161)),
    shown_as("wifi_essid", AP(essid, "")),
    shown_as("wifi_bssid", AP(bssid, "")),
    shown_as("wifi_psk", AP(psk, "", key_secret | key_empty_ok)),
    shown_as("wifi_ip", AP(ip, "192.168.0.168")),
    shown_as("wifi_netmask", AP(netmask, "255.255.255.0")),
    shown_as("wifi_gateway", AP(gateway, "192.168.0.1")),
    shown_as("wifi_dhcp_enable", AP(dhcp_enable, 1)),
    // Resolver, ports and transport
    SYS(dns0, "8.8.8.8"),
    SYS(dns1, "192.168.1.1"),
    SYS(http_port, 8086, 0, clamped(1, 65500)),
    SYS(rtsp_port, 8554, 0, clamped(0, 65500)),
    SYS(ts_over_rtsp, 0),
    SYS(rtp_multicast, 0),
    SYS(udp_ttl, 64),
    SYS(udp_sock_buf_size, 20971520),
    SYS(rtsp_udp_sock_buf_size, 20971520),
    // Media and interface switches
    SYS(audio_only, 0),
    SYS(video_only, 0),
    SYS(av_sync_strategy, 1),
    SYS(vo_intf_sync, -1),
    SYS(edid_index, 0),
    SYS(mtu_size, 1500),
    SYS(kick_all, 0),
    SYS(no_sig_type, 1),
    SYS(no_sig_color1, 0x476792),
    SYS(no_sig_color2, 0x5377A9),
    SYS(color_gamut, 2, 0, clamped(0, 2)),
    SYS(sdr_hdr, 1),
    SYS(pc_tv, 1),
    SYS(ite_audio_tick_max, 5),
    SYS(hdmi_output_enable, 1),
    SYS(analog_audio_output_enable, 1),
    // Web, host and services
    SYS(html_password, "tulip", key_secret),
    SYS(firmware_download, 1),
    SYS(hostname, "Encoder"),
    SYS(language, "chinese"),
    SYS(ts_muxer, 1),
    SYS(ts_once, 7, 0, clamped(1, 128)),
    SYS(httpts_password_enable, 0),
    SYS(onvif_password_enable, 0),
    SYS(http_no_auth, 0),
    SYS(telnetd_enable, 1),
    SYS(onvif_enable, 1),
    SYS(rtsp_default_stream, 0),
    SYS(g4_dns_order, 0),
    SYS(route_order, 2),
    SYS(time_zone, 8, 0, clamped(-12, 12)),
    SYS(ntp_enable, 0),
    SYS(ntp_server, "pool.ntp.org", key_empty_ok),
    // Capture, segmenting, encoder and recording
    SYS(interlaced_only_bottom, 1),
    SYS(field_to_frame, 0),
    SYS(hls_buffer_number, 3, 0, clamped(3, 20)),
    SYS(hls_splitter_time, 3, 0, clamped(3, 20)),
    SYS(vmix_compatible, 0),
    SYS(sap_enable, 1),
    SYS(sar_present, 0),
    SYS(sar_width, 1),
    SYS(sar_height, 1),
    SYS(auto_super_frame_reencode, 1),
    SYS(slice_split_enable, 0),
    SYS(slice_split_size, 1024),
    SYS(file_split_time, 1800, 0, clamped(60, UINT32_MAX)),
    SYS(file_record_type, int(output_fmp4)),
    SYS(no_record_no_sig, 1),
    SYS(min_qp, 5, 0, within(1, 35, 5)),
    SYS(max_qp, 42, 0, clamped(0, 50)),
    SYS(i_qp, 25),
    SYS(p_qp, 25),
    SYS(schedule_restart_enable, 0),
    SYS(schedule_restart_time, 180, 0, clamped(0, 1439)),
    SYS(net_packet_drop_threshold, 5000, 0, clamped(50, 50000)),
    // Serial-over-IP, tunnel and others
    SYS(remserial_server_mode, -1),
    SYS(remserial_baudrate, 9600),
    SYS(remserial_tcp_port, 5150),
    SYS(remserial_remote_server, "192.168.1.100"),
    SYS(frp_enable, 0),
    SYS(frp_server_addr, "192.168.1.100"),
    SYS(frp_server_port, 7000),
    SYS(frp_remote_port, 7077),
    SYS(udp_private_package_size, 1400),
    SYS(audio_cache, 0, 0, clamped(-2000, 2000)),
    // Picture processing
    SYS(csc_enable, 0),
    SYS(csc_luminance, 50, 0, within(0, 100, 50)),
    SYS(csc_contrast, 50, 0, within(0, 100, 50)),
    SYS(csc_hue, 50, 0, within(0, 100, 50)),
    SYS(csc_satuature, 50, 0, within(0, 100, 50)),
    SYS(vpss_contrast, 8, 0, within(0, 63, 8)),
    SYS(vpss_ie_strength, 8, 0, within(0, 16, 4)),
    SYS(vpss_sf_strength, 0, 0, within(0, 255, 24)),
    SYS(vpss_tf_strength, 0, 0, within(0, 63, 12)),
    SYS(vpss_cf_strength, 0, 0, within(0, 255, 12)),
    SYS(vpss_ctf_strength, 0, 0, within(0, 32, 16)),
    SYS(vpss_cvbs_strength, 0, 0, within(0, 32, 24)),
    // Learned serial commands
    settings_key{"tty_cmd", key_scope::tty, key_type::bytes,
                 [](const key_index& i) -> void* { return &g_system_config.tty_cmd[i.g]; }, 0},
    // Written last, into /nodu/nodu.ini only
    SYS(mac, default_mac, key_last),

    // Runtime words: start values only
    SYS(wifi_dev_exist, 0, key_runtime),
    SYS(wifi_interface, "wlan0", key_runtime),
    SYS(wifi_mac, "", key_runtime),
    SYS(wifi_station_ap, 0, key_runtime),
    SYS(g4_dev_exist, 0, key_runtime),
    SYS(g4_type, 0, key_runtime),
    SYS(g4_interface, "usb0", key_runtime),
    SYS(g4_net_mode, 8, key_runtime),
    SYS(debug_off_stream, 0, key_runtime),
    SYS(flv_output_used, 0, key_runtime),
    SYS(disk_mounted, 0, key_runtime),
    SYS(record, 0, key_runtime),
    SYS(recording, 0, key_runtime),
    SYS(disk_exist, 0, key_runtime),
    SYS(disk_unformat, 0, key_runtime),
    SYS(disk_full, 0, key_runtime),
    SYS(disk_slow, 0, key_runtime),
    SYS(is_usb, 1, key_runtime),
    SYS(net_packet_dropped, 0, key_runtime),
    SYS(net_packet_sent, 0, key_runtime),
};

// The capture size rows feed the stream size defaults. Limits here need not repair to the default:
// vi_cap_framerate starts at 30, but an out-of-range value becomes 60. With the four-argument form
// the side matters: a vi_cap_width of 8 becomes 1920, while 5000 becomes 3840. ai_samplerate takes
// 0 as well as 8000 to 48000.
const settings_key group_keys[] = {
    GRP(vi_signal, 1, key_runtime),
    GRP(hdmi_audio_exist, 0, key_runtime),
    GRP(nosig_shown, 0, key_runtime),
    GRP(signal_lost, 0, key_runtime),
    GRP(vi_start_word, 0, key_runtime),

    GRP(ai_samplerate, 48000, 0, or_zero(clamped(8000, 48000))),
    GRP(aenc_samplerate, 48000),
    GRP(aenc_samplerate_same_as_input, 1),
    GRP(aenc_bitrate, 128000),
    GRP(aenc_codec, int(audio_codec_aac_lc)),
    GRP(aenc_input, 0),
    GRP(analog_vol, 10, 0, within(-87, 86, 10)),
    GRP(digital_vol, 0, 0, within(-50, 50, 0)),
    GRP(denoise_enable, 0),
    GRP(denoise_db, 15),
    GRP(rtsp_g711, 0, key_audio_out),
    GRP(rtsp_g711_8k, 1, key_audio_out),
    GRP(rtsp_g711_mu, 0, key_audio_out),
    GRP(audio_left_right, 0, key_audio_out),
    GRP(pte_g711, 1, key_audio_out),
    GRP(vi_cap_x, 0),
    GRP(vi_cap_y, 0),
    GRP(vi_cap_width, 1920, 0, within(16, 3840, 1920, 3840)),
    GRP(vi_cap_height, 1080, 0, within(16, 2160, 1080, 2160)),
    GRP(vi_cap_framerate, 30, 0, within(1, 200, 60)),
    GRP(vi_cap_interlaced, 0, 0, clamped(0, 1)),
    GRP(vi_rotate, 0, 0, clamped(0, 3)),
    GRP(vi_flip_mirror, 0, 0, clamped(0, 3)),
    GRP(vi_crop_enable, 0, 0, clamped(0, 1)),
    GRP(vi_crop_x, 0, 0, clamped(0, 4096)),
    GRP(vi_crop_y, 0, 0, clamped(0, 4096)),
    GRP(vi_crop_width, 0, 0, clamped(0, 4096)),
    GRP(vi_crop_height, 0, 0, clamped(0, 4096)),
    GRP(gb28181_enable, 0, 0, within(0, 1, 0)),
    GRP(gb28181_local_port, gb28181_local_port_default, 0, within(2, 65499, 5060)),
    GRP(gb28181_server_id, "34020000002000000001"),
    GRP(gb28181_server_field, "3402000000"),
    GRP(gb28181_server_addr, "192.168.1.100"),
    GRP(gb28181_server_port, 5061, 0, within(2, 65499, 5060)),
    GRP(gb28181_user_id, "34020000001320000002"),
    GRP(gb28181_user_pwd, "47019386", key_secret | key_empty_ok),
    GRP(gb28181_alive_time, 86400, 0, clamped(100, 100000)),
    GRP(gb28181_heartbeat_time, 60, 0, clamped(5, 3600)),
    GRP(gb28181_hbt_max_count, 3, 0, clamped(3, 255)),
    GRP(gb28181_stream_id, 0, 0, clamped(0, 4)),
    GRP(gb28181_video_session, "52000000000000000000"),
};

// The runtime sizes (venc_width, venc_height) and the stored preferred ones share the same default
// functions, so they start out equal. Rows wrapped in shown_as keep the field's name in the file:
// group 0, stream 0 stores "g0_s0_venc_ts_muxrate:" while the views say ts_muxrate. A "%d" in a
// text default becomes the channel id, so "/%d.ts" is "/6.ts" for group 1, stream 2.
const settings_key stream_keys[] = {
    STM(venc_enable, 1, key_runtime),
    STM(no_use, 0, key_runtime),
    STM(venc_width, stream_width_default, key_runtime),
    STM(venc_height, stream_height_default, key_runtime),
    STM(venc_framerate, 30, key_runtime),

    STM(venc_codec, int(payload_h264)),
    STM(venc_gop, 30, 0, clamped(1, 300)),
    STM(venc_width_height_same_as_input, first_stream_only),
    STM(venc_prefer_width, stream_width_default, 0, or_zero(clamped(176, 3840))),
    STM(venc_prefer_height, stream_height_default, 0, or_zero(clamped(144, 2160))),
    STM(venc_prefer_framerate, 30),
    STM(venc_profile, 2, 0, clamped(0, 2)),
    STM(venc_max_qp, 38, 0, clamped(0, 50)),
    STM(venc_min_qp, 5, 0, within(1, 35, 5)),
    STM(venc_rc_mode, stored_value(rate_control::variable_bitrate), 0, clamped(0, 10)),
    STM(venc_bitrate, 3200, 0, clamped(32, 90000)),
    // kbit/s (0: variable rate); the writer pads up to this rate, so it is bounded
    shown_as("ts_muxrate", STM(venc_ts_muxrate, 0, 0, or_zero(clamped(1, max_ts_muxrate_kbps)))),
    shown_as("ts_transport_stream_id", STM(venc_ts_transport_stream_id, 101, 0, clamped(1, 65535))),
    shown_as("ts_original_network_id", STM(venc_ts_original_network_id, 0xFF01, 0, clamped(1, 65535))),
    shown_as("ts_pmt_start_pid", STM(venc_ts_pmt_start_pid, 0x1E0, 0, clamped(16, 7936))),
    shown_as("ts_start_pid", STM(venc_ts_start_pid, 0x1E1, 0, clamped(32, 3840))),
    shown_as("ts_tables_version", STM(venc_ts_tables_version, 6, 0, clamped(0, 31))),
    shown_as("ts_tdt_enable", STM(venc_ts_tdt_enable, 0)),
    shown_as("ts_rc_mode", STM(venc_ts_rc_mode, 0)),
    shown_as("ts_service_id", STM(venc_ts_service_id, 1, 0, clamped(1, 65535))),
    shown_as("ts_system_b", STM(venc_ts_system_b, 0)),
    shown_as("ts_service_name", STM(venc_ts_service_name, "Live")),
    shown_as("ts_service_provider", STM(venc_ts_service_provider, "Encoder")),
    shown_as("srt_latency", STM(venc_srt_latency, 150, 0, clamped(0, 10000))),
    // bytes/s (values up to 1024: no limit)
    shown_as("srt_max_bandwidth", STM(venc_srt_max_bandwidth, 0, 0, clamped(0, max_srt_bandwidth_bytes))),
    STM(http_private_enable, first_stream_only),
    STM(http_private_uri, "/%d.pte"),
    STM(http_ts_enable, first_stream_only, 0, clamped(0, 1)),
    STM(ts_video_pid, 100),
    STM(ts_audio_pid, 200),
    STM(http_ts_uri, "/%d.ts"),
    STM(http_jpg_enable, 1, 0, clamped(0, 1)),
    STM(http_jpg_uri, "/%d.jpg"),
    STM(http_mjpg_enable, 1, 0, clamped(0, 1)),
    STM(http_mjpg_uri, "/%d.mjpg"),
    STM(http_hls_enable, 0, 0, clamped(0, 1)),
    STM(http_hls_uri, "/%d.m3u8"),
    STM(http_flv_enable, first_two_streams, 0, clamped(0, 1)),
    STM(http_flv_uri, "/%d.flv"),
    STM(rtsp_enable, first_stream_only),
    STM(rtsp_uri, "/%d"),
    STM(rtsp_multicast_ip, "238.0.0.2"),
    STM(rtsp_multicast_port, rtsp_multicast_port_default),
    STM(rtmp_enable, 0, 0, clamped(0, 1)),
    STM(rtmp_uri, "/%d"),
    STM(rtmp_publish_enable, 0, 0, clamped(0, 1)),
    STM(rtmp_publish_uri, "rtmp://192.168.1.100/live/%d", key_empty_ok),
    STM(multicast_enable, 0, 0, clamped(0, 1)),
    STM(multicast_ip, "238.0.0.1"),
    STM(multicast_port, multicast_port_default, 0, clamped(1, 65500)),
    STM(unicast_enable, 0, 0, clamped(0, 1)),
    STM(unicast_ip, ""),
    STM(unicast_port, 1000, 0, clamped(1, 65500)),
    STM(srt_enable, 0, 0, clamped(0, 1)),
    STM(srt_port, srt_port_default, 0, clamped(1, 65500)),
    STM(srt_publish_enable, 0, 0, clamped(0, 1)),
    STM(srt_publish_uri, srt_publish_uri_default, key_empty_ok),
    STM(srt_key, "5820946173", key_secret | key_empty_ok),
    STM(srt_key_enable, 0, 0, within(0, 1, 0)),
    STM(hls_publish_enable, 0, 0, clamped(0, 1)),
    STM(hls_publish_uri,
        "https://a.upload.youtube.com/http_upload_hls?cid=7305-2846-9173-6028-4951&copy=0&file=", key_empty_ok),
    STM(http_hls_fmp4_enable, 0, 0, clamped(0, 1)),
    STM(http_hls_fmp4_uri, "/%d_mp4.m3u8"),
    STM(http_fmp4_enable, first_stream_only, 0, clamped(0, 1)),
    STM(http_fmp4_uri, "/%d.mp4"),
    STM(sap_name, sap_name_default),
    // No view or setter shows it: validation keeps it (one bit per switch held).
    STM(mjpeg_held_outputs, 0, 0, clamped(0, 511)),
};

// A font_size of 4 is repaired to 8 and one of 400 to 72, although values up to 300 are accepted.
// The repair value of y is 10 for each slot, whereas its default depends on the slot.
const settings_key osd_keys[] = {
    OSD(enable, 0),
    OSD(type, 0),
    OSD(x, 10, 0, within(0, INT32_MAX, 10)),
    OSD(y, osd_y_default, 0, within(0, INT32_MAX, 10)),
    OSD(alpha, 200, 0, within(0, 255, 200, 255)),
    OSD(font_size, 36, 0, within(8, 300, 8, 72)),
    OSD(color, 0x000000),
    OSD(bcolor, 0xFFFFFF),
    OSD(txt, "", key_empty_ok),
    OSD(bmp, "logo1.bmp"),
};

// The array is taken by reference so that its length is deduced; a pointer parameter would lose
// it. The same index is handed to each row of the table.
template <size_t N> void visit_all(const settings_key (&keys)[N], const key_index& index,
                                   const std::function<void(const settings_key&, const key_index&)>& visit)
{
    for (const settings_key& key : keys) visit(key, index);
}

std::string stream_text_default(const char* text, const key_index& index)
{
    // Works by search and replace instead of printf formatting, so other percent signs in a URL
    // stay untouched. The first "%d" alone is replaced, and a text without one is returned
    // unchanged.
    std::string out = text;
    size_t at = out.find("%d");
    if (at != std::string::npos) out.replace(at, 2, std::to_string(index.id()));
    return out;
}

} // namespace

// The visiting order is a contract: it fixes the order of the written settings and lets computed
// defaults read fields that were set earlier in the same walk. The loop bounds 3, 20 and 4 must
// not exceed the record arrays that the locate functions index, since those do no bounds check.
void for_each_setting(const std::function<void(const settings_key&, const key_index&)>& visit)
{
    const size_t count = sizeof(system_keys) / sizeof(system_keys[0]);
    for (size_t k = 0; k < count;) {
        const settings_key& key = system_keys[k];
        // Adjacent access-point rows are handled as one block and repeated per record, giving all
        // of ap0_ first, then ap1_, then ap2_. The rows must stay next to each other in the table;
        // a system row between them would split the block in two.
        if (key.scope == key_scope::ap) {
            size_t end = k;
            while (end < count && system_keys[end].scope == key_scope::ap) ++end;
            for (int d = 0; d < 3; ++d)
                for (size_t m = k; m < end; ++m) visit(system_keys[m], key_index{d, 0, 0});
            // Moves past the whole block. end is at least k + 1 because row k itself matched, so
            // the loop always advances.
            k = end;
            continue;
        }
        if (key.scope == key_scope::tty) {
            // One row stands for twenty commands, with the command number carried in g.
            for (int d = 0; d < 20; ++d) visit(key, key_index{d, 0, 0});
        } else {
            visit(key, key_index{});
        }
        ++k;
    }
    // Within a group, its own rows come before its streams, and a stream's rows before its
    // overlays. stream_width_default and stream_height_default need this, as they read the capture
    // size of the same group.
    for (int g = 0; g < 4; ++g) {
        visit_all(group_keys, key_index{g, 0, 0}, visit);
        for (int s = 0; s < 4; ++s) {
            visit_all(stream_keys, key_index{g, s, 0}, visit);
            for (int o = 0; o < 4; ++o) visit_all(osd_keys, key_index{g, s, o}, visit);
        }
    }
}

// Uses the field's own name, not the shown one, so a different display name does not alter the
// file format.
std::string settings_key_text(const settings_key& key, const key_index& i)
{
    // The longest prefix for the indexes of for_each_setting is like "g3_s3_osd3_", 11 characters,
    // well within the buffer.
    char prefix[32] = "";
    switch (key.scope) {
    case key_scope::system: break;
    case key_scope::ap: snprintf(prefix, sizeof prefix, "ap%d_", i.g); break;
    // The number follows the name here instead of preceding it, as in "tty_cmd7:", so this case
    // returns without the common ending.
    case key_scope::tty: return std::string(key.name) + std::to_string(i.g) + ":";
    case key_scope::group: snprintf(prefix, sizeof prefix, "g%d_", i.g); break;
    case key_scope::stream: snprintf(prefix, sizeof prefix, "g%d_s%d_", i.g, i.s); break;
    case key_scope::osd: snprintf(prefix, sizeof prefix, "g%d_s%d_osd%d_", i.g, i.s, i.o); break;
    }
    return std::string(prefix) + key.name + ":";
}

// Visits each row once, without expanding indexes; a caller that needs a field's address must
// supply its own key_index to locate. All four tables are filtered by scope, because the first one
// mixes system, ap and tty rows.
void for_each_key(key_scope scope, const std::function<void(const settings_key&)>& visit)
{
    auto in_scope = [&](const settings_key& key) {
        if (key.scope == scope) visit(key);
    };
    for (const settings_key& key : system_keys) in_scope(key);
    for (const settings_key& key : group_keys) in_scope(key);
    for (const settings_key& key : stream_keys) in_scope(key);
    for (const settings_key& key : osd_keys) in_scope(key);
}

// The scope is part of the match because names repeat: "ip", "netmask", "gateway" and
// "dhcp_enable" exist for both system and ap. The first match wins. The result points into a
// constant table, so it stays valid and must not be freed; name must not be null.
const settings_key* find_settings_key(key_scope scope, const char* name)
{
    const settings_key* found = nullptr;
    auto match = [&](const settings_key& key) {
        if (!found && key.scope == scope && strcmp(key.name, name) == 0) found = &key;
    };
    for (const settings_key& key : system_keys) match(key);
    for (const settings_key& key : group_keys) match(key);
    for (const settings_key& key : stream_keys) match(key);
    for (const settings_key& key : osd_keys) match(key);
    return found;
}

// Matches what clients see: in the ap scope "wifi_ip" finds the row named ip, while "ip" finds
// nothing. Rows without a separate shown name match by their field name.
const settings_key* find_shown_settings_key(key_scope scope, const char* shown)
{
    const settings_key* found = nullptr;
    auto match = [&](const settings_key& key) {
        if (!found && key.scope == scope && strcmp(key.shown_name(), shown) == 0) found = &key;
    };
    for (const settings_key& key : system_keys) match(key);
    for (const settings_key& key : group_keys) match(key);
    for (const settings_key& key : stream_keys) match(key);
    for (const settings_key& key : osd_keys) match(key);
    return found;
}

// Writes the default as it stands, without passing it through the key's limits. A computed default
// is evaluated at this moment from the current records, so the order of calls matters for the
// stream sizes.
void apply_key_default(const settings_key& key, const key_index& index)
{
    // The address is untyped; the casts below are correct as long as key.type matches the field.
    // The macros derive it with decltype, but the tty_cmd row states it by hand.
    void* field = key.locate(index);
    // For text and bytes keys this number is not used.
    int64_t number = key.def.number_of ? key.def.number_of(index) : key.def.number;
    switch (key.type) {
    case key_type::u32: *static_cast<uint32_t*>(field) = static_cast<uint32_t>(number); break;
    case key_type::i32: *static_cast<int32_t*>(field) = static_cast<int32_t>(number); break;
    case key_type::atomic_u32:
        static_cast<std::atomic<uint32_t>*>(field)->store(static_cast<uint32_t>(number));
        break;
    case key_type::atomic_i32: static_cast<std::atomic<int32_t>*>(field)->store(static_cast<int32_t>(number)); break;
    // Byte fields start out empty whatever default the row holds.
    case key_type::bytes: static_cast<std::vector<uint8_t>*>(field)->clear(); break;
    case key_type::text: {
        std::string text;
        // A computed text comes first and is stored unmodified. A constant text has its "%d"
        // replaced in the stream scope only; elsewhere it is copied literally. With neither, the
        // field becomes empty.
        if (key.def.text_of) text = key.def.text_of(index);
        else if (key.def.text && key.scope == key_scope::stream) text = stream_text_default(key.def.text, index);
        else if (key.def.text) text = key.def.text;
        *static_cast<std::string*>(field) = text;
        break;
    }
    }
}

namespace {

// A number setting as a signed 64-bit value. An unsigned field whose limits go
// below zero holds a signed value stored unsigned, and is read as such.
int64_t read_number(const settings_key& key, const void* field)
{
    // A negative lower limit marks a signed quantity. For example, -5 held in a uint32_t is
    // 4294967291; read as unsigned it would exceed the upper limit and be replaced, although -5
    // may be in range.
    const bool signed_in_unsigned = key.limits.lo < 0;
    switch (key.type) {
    case key_type::u32: {
        uint32_t v = *static_cast<const uint32_t*>(field);
        return signed_in_unsigned ? int64_t(int32_t(v)) : int64_t(v);
    }
    case key_type::atomic_u32: {
        uint32_t v = static_cast<const std::atomic<uint32_t>*>(field)->load();
        return signed_in_unsigned ? int64_t(int32_t(v)) : int64_t(v);
    }
    case key_type::i32: return *static_cast<const int32_t*>(field);
    case key_type::atomic_i32: return static_cast<const std::atomic<int32_t>*>(field)->load();
    // Text and bytes have no number. apply_key_limits skips rows without limits before it gets
    // here.
    default: return 0;
    }
}

// The counterpart of read_number: converting a negative value to uint32_t wraps modulo 2^32, and
// read_number turns it back into the same value for keys with a negative lower limit.
void write_number(const settings_key& key, void* field, int64_t value)
{
    switch (key.type) {
    case key_type::u32: *static_cast<uint32_t*>(field) = static_cast<uint32_t>(value); break;
    case key_type::atomic_u32: static_cast<std::atomic<uint32_t>*>(field)->store(static_cast<uint32_t>(value)); break;
    case key_type::i32: *static_cast<int32_t*>(field) = static_cast<int32_t>(value); break;
    case key_type::atomic_i32: static_cast<std::atomic<int32_t>*>(field)->store(static_cast<int32_t>(value)); break;
    default: break;
    }
}

} // namespace

// Takes the exact address of a field inside the global records; the address of a copy finds
// nothing. The map is built on the first call, and the language makes that initialization run once
// even with several threads.
const key_limits* key_limits_of(const void* field)
{
    // The records are globals, so a field's address names its key for good.
    static const std::map<const void*, const key_limits*> by_field = [] {
        std::map<const void*, const key_limits*> map;
        // key must be taken by reference here: the map keeps the address of its limits, which has
        // to be the one in the static table and not in a temporary copy.
        for_each_setting([&](const settings_key& key, const key_index& index) {
            if (key.limits.any()) map.emplace(key.locate(index), &key.limits);
        });
        return map;
    }();
    auto found = by_field.find(field);
    return found == by_field.end() ? nullptr : found->second;
}

// Judges each key on its own, so relations between keys, such as a minimum against a maximum, are
// not checked. Every replacement value in the tables lies inside its own range, so a second pass
// over unchanged records returns false.
bool apply_key_limits()
{
    bool changed = false;
    for_each_setting([&](const settings_key& key, const key_index& index) {
        if (!key.limits.any()) return;
        void* field = key.locate(index);
        const int64_t value = read_number(key, field);
        // For venc_gop with limits 1 to 300, a stored 0 gives 1, 500 gives 300 and 25 stays 25.
        // Keys made with or_zero also keep a 0.
        const int64_t repaired = key.limits.repaired(value);
        if (repaired != value) {
            write_number(key, field, repaired);
            changed = true;
        }
    });
    return changed;
}

// The range depends on the codec, which is why the aenc_bitrate row itself has no limits. AAC-LC
// moves 20000 up to 48000 and 400000 down to 320000, while MP3, MP2 and AC-3 replace a value on
// either side by 128000.
key_limits audio_bitrate_limits(uint32_t codec)
{
    switch (codec) {
    case audio_codec_aac_lc: return clamped(48000, 320000);
    case audio_codec_he_aac: return clamped(24000, 48000);
    case audio_codec_he_aac_v2: return clamped(12000, 32000);
    case audio_codec_mp3:
    case audio_codec_mp2: return within(32000, 320000, 128000);
    case audio_codec_ac3: return within(40000, 640000, 128000);
    case audio_codec_opus: return clamped(8000, 256000);
    // Default limits have lo 1 above hi 0, so any() is false and each bitrate is accepted
    // unchanged.
    default: return key_limits{};
    }
}

uint32_t audio_sample_rate_taken(uint32_t codec, uint32_t rate)
{
    // The lists must be non-empty and ascending: the search starts from the front element, and its
    // tie rule relies on the order.
    static const std::vector<uint32_t> aac_lc = {16000, 22050, 24000, 32000, 44100, 48000};
    static const std::vector<uint32_t> wide = {32000, 44100, 48000};
    static const std::vector<uint32_t> opus = {48000};
    const std::vector<uint32_t>* rates = &aac_lc;
    switch (codec) {
    case audio_codec_he_aac:
    case audio_codec_he_aac_v2:
    case audio_codec_mp3:
    case audio_codec_mp2:
    case audio_codec_ac3: rates = &wide; break;
    case audio_codec_opus: rates = &opus; break;
    // AAC-LC and codes not named above keep the aac_lc list chosen at the start.
    default: break;
    }
    uint32_t nearest = rates->front();
    for (uint32_t taken : *rates) {
        // Subtracts the smaller from the larger, since the operands are unsigned and a negative
        // difference would wrap to a huge distance.
        const uint64_t distance = taken > rate ? taken - rate : rate - taken;
        const uint64_t best = nearest > rate ? nearest - rate : rate - nearest;
        // The <= lets a later, higher rate win a tie: 46050 is 1950 away from both 44100 and 48000
        // and gives 48000. For AAC-LC, 23000 settles on 22050 (distance 950), as 24000 is 1000
        // away. A rate of 0 ends at the lowest entry.
        if (distance <= best) nearest = taken;
    }
    return nearest;
}

// Keep this test in step with the list in video_codecs_encoded_names; nothing ties the two
// together.
bool video_codec_encoded(uint32_t payload) { return payload == payload_h264 || payload == payload_mjpeg; }

// Returns a string literal, so the caller must neither free nor modify it.
const char* video_codecs_encoded_names() { return "H.264,MJPEG"; }
