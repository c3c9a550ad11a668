/*
 * Builds the status document by reading settings, counters and hardware queries at the moment of
 * the call and appending them as elements. status_xml fixes the order: unit, disk, network, audio,
 * then each input with its four streams nested inside. The input writer adjusts the measured frame
 * rate before handing it to the stream writer, which uses it to limit the rate it reports. Details
 * of an absent device or a switched-off output are left out, so a reader has to accept missing
 * elements.
 */
#include "web/status_report.h"

#include "core/media_words.h"
#include "core/secret_params.h"
#include "core/settings.h"
#include "core/status_leds.h"
#include "core/system_clock.h"
#include "core/system_utils.h"
#include "media/hw_numbering.h"
#include "media/input_frames.h"
#include "media/pipeline.h"
#include "network/connectivity_probe.h"
#include "network/modem.h"
#include "network/modem_status.h"
#include "network/net_config.h"
#include "network/wifi_status.h"
#include "outputs/muxer_manager.h"
#include "outputs/recording_disk.h"
#include "platform/mpp/mpp_venc.h"
#include "platform/mpp/mpp_vi.h"

namespace {

const char k_version[] = "1.77";

bool streams_stopped() { return g_system_config.debug_off_stream.load() != 0; }

// A container tag written alone on its line.
void tag(xml_stream& xml, const std::string& text) { xml << '<' << text << ">\r\n"; }

void write_top(xml_stream& xml)
{
    xml.write_cstr("version", k_version);
    xml.write_text("runtime", uptime_string());
    xml.write_text("systime", local_time_string());
    xml.write_text("buildtime", __DATE__ " " __TIME__);
    xml.write_text("cpuinfo", "Hi3531AV100 INPUTx4");
    xml.write_int("cpuusage", cpu_usage());
    xml.write_int("cpu_junction_temperature", chip_temperature());
    unsigned free_kb = 0, total_kb = 0;
    read_meminfo(free_kb, total_kb);
    xml.write_int("memoryfree", int32_t(free_kb));
    xml.write_int("memorytotal", int32_t(total_kb));
    // 1 while every stream is stopped on purpose (debug_off_stream): no frame
    // leaves the unit, whatever the inputs and encoders below say.
    xml.write_uint("debug_off_stream", streams_stopped() ? 1 : 0);
}

// The first two elements are written with or without a disk; the rest need one. The presence flag
// is loaded once, so the value shown and the choice to write the details agree.
void write_disk(xml_stream& xml)
{
    const system_config& sys = g_system_config;
    tag(xml, "disk");
    uint32_t exist = sys.disk_exist.load();
    xml.write_uint("exist", exist);
    xml.write_uint("unformat", sys.disk_unformat.load());
    if (exist) {
        xml.write_uint("full", sys.disk_full.load());
        xml.write_uint("slow", sys.disk_slow.load());
        xml.write_uint("totalspace", disk_total_space_mb());
        xml.write_uint("freespace", disk_free_space_mb());
        xml.write_uint("disk_mount", sys.disk_mounted.load());
        xml.write_uint("is_usb", sys.is_usb.load());
        xml.write_uint("record", sys.record.load());
        xml.write_atomic_uint("recording", sys.recording);
        // The escapes give two leading backslashes, the unit's address, and the share name between
        // single backslashes, which is the form of a Windows network path.
        xml.write_text("samba_server", "\\\\" + get_eth0_ip() + "\\encoder\\");
    }
    tag(xml, "/disk");
}

// Without a modem only dev_exist appears inside the element. Status, traffic and addresses come
// from separate calls made one after another, so they can describe slightly different moments.
void write_g4(xml_stream& xml)
{
    const system_config& sys = g_system_config;
    tag(xml, "g4");
    xml.write_uint("dev_exist", sys.g4_dev_exist);
    if (sys.g4_dev_exist) {
        std::string mode;
        int strength = 0, status = 0, online = 0, cme_err = 0;
        g4_get_status(mode, strength, status, online, cme_err);
        std::string imei = g4_imei();
        uint64_t in_kb = 0, out_kb = 0;
        get_iface_traffic(settings_text(sys.g4_interface), in_kb, out_kb);
        std::string ip = net_get_g4_ip(), gateway = net_get_g4_gateway();
        xml.write_uint("enable", sys.g4_enable);
        xml.write_text("module", g4_get_module_name());
        xml.write_text("imei", imei);
        xml.write_text("mode", mode);
        xml.write_uint("strength", uint32_t(strength));
        xml.write_uint("status", uint32_t(status));
        xml.write_uint("cme_err", uint32_t(cme_err));
        xml.write_uint("online_time", uint32_t(online));
        // Kilobytes from 64-bit counters, whole past 4 TB.
        xml.write_text("in_kbyte", std::to_string(in_kb));
        xml.write_text("out_kbyte", std::to_string(out_kb));
        xml.write_text("gateway", gateway);
        xml.write_text("ip", ip);
        xml.write_text("provider", g4_status_snapshot().provider);
    }
    tag(xml, "/g4");
}

void write_wifi(xml_stream& xml)
{
    const system_config& sys = g_system_config;
    tag(xml, "wifi");
    xml.write_uint("dev_exist", sys.wifi_dev_exist);
    if (sys.wifi_dev_exist) {
        xml.write_uint("enable", sys.wifi_enable);
        xml.write_text("mac", settings_text(sys.wifi_mac));
        xml.write_uint("ap_mode", sys.wifi_ap_mode);
        // As an access point the unit shows its configured mode, name and address. Otherwise it
        // asks for the current link, and state, freq and level are written in that branch alone.
        if (sys.wifi_ap_mode) {
            xml.write_text("hw_mode", settings_text(sys.wifi_hostap_hw_mode));
            xml.write_text("ssid", settings_text(sys.wifi_hostap_essid));
            xml.write_text("ip", settings_text(sys.wifi_ap_mode_ip));
        } else {
            std::string state, ssid, ip, freq, level;
            wifi_get_link_info(state, ssid, ip, freq, level);
            xml.write_text("state", state);
            xml.write_text("ssid", ssid);
            xml.write_text("ip", ip);
            xml.write_text("freq", freq);
            xml.write_text("level", level);
        }
    }
    tag(xml, "/wifi");
}

void write_network(xml_stream& xml)
{
    xml.write_int("net_status", ping_status::status());
    xml.write_uint("net_packet_sent", g_system_config.net_packet_sent);
    xml.write_uint("net_packet_dropped", g_system_config.net_packet_dropped);
    tag(xml, "lan_dhcp");
    xml.write_uint("enable", g_system_config.dhcp_enable);
    // The lease values are read from files in /tmp, and only while DHCP is on, so files left from
    // an earlier lease are not shown beside a fixed address.
    if (g_system_config.dhcp_enable) {
        xml.write_text("ip", read_file("/tmp/eth0_dhcp_ip"));
        xml.write_text("mask", read_file("/tmp/eth0_dhcp_mask"));
        xml.write_text("route", read_file("/tmp/eth0_dhcp_route"));
    }
    tag(xml, "/lan_dhcp");
    xml.write_uint("aisamplerate", g_group_config[0].ai_samplerate);
    xml.write_uint("aitick", input_frame_count(0));
    write_g4(xml);
    write_wifi(xml);
}

// The caller has already joined the text when this runs; the switch decides only whether the
// element is written.
void write_url(xml_stream& xml, const char* tag, const std::atomic<uint32_t>& on, const std::string& text)
{
    if (on.load())
        xml.write_text(tag, text);
}

void write_urls(xml_stream& xml, int id, const stream_config& s, const std::string& ip)
{
    // Stored paths are appended with no separator, so each has to bring its own leading slash.
    std::string http = "http://" + ip;
    write_url(xml, "ts_url0", s.http_ts_enable, http + settings_text(s.http_ts_uri));
    write_url(xml, "jpg_url0", s.http_jpg_enable, http + settings_text(s.http_jpg_uri));
    write_url(xml, "mjpg_url0", s.http_mjpg_enable, http + settings_text(s.http_mjpg_uri));
    write_url(xml, "hls_url0", s.http_hls_enable, http + settings_text(s.http_hls_uri));
    write_url(xml, "flv_url0", s.http_flv_enable, http + settings_text(s.http_flv_uri));
    write_url(xml, "rtsp_url0", s.rtsp_enable, "rtsp://" + ip + settings_text(s.rtsp_uri));
    write_url(xml, "rtmp_url0", s.rtmp_enable, "rtmp://" + ip + "/live" + settings_text(s.rtmp_uri));
    // Push targets pass through masked_push_url before they are shown, here and for SRT and HLS
    // below, and each is followed by the state of its connection.
    if (s.rtmp_publish_enable.load()) {
        xml.write_text("rtmp_publish_url", masked_push_url(settings_text(s.rtmp_publish_uri)));
        xml.write_int("rtmp_status", muxer_manager::instance().rtmp_status(id));
    }
    if (s.multicast_enable.load()) {
        const uint32_t format = g_system_config.rtp_multicast.load();
        // Only the two transport stream formats have schemes of their own; every other value is
        // shown as ptl.
        const char* scheme = format == multicast_udp_ts   ? "udp://@"
                             : format == multicast_rtp_ts ? "rtp://@"
                                                          : "ptl://@";
        xml.write_text("multicast_url0", scheme + settings_text(s.multicast_ip) + ":" +
                                             std::to_string(s.multicast_port));
    }
    write_url(xml, "srt_url0", s.srt_enable, "srt://" + ip + ":" + std::to_string(s.srt_port.load()));
    // The SRT texts say why a connection was refused or failed.
    stream_outputs& outputs = muxer_manager::instance().outputs(id);
    if (s.srt_enable.load())
        xml.write_text("srt_state", outputs.srt_listener().status());
    if (s.srt_publish_enable.load()) {
        xml.write_text("srt_publish_url0", masked_push_url(settings_text(s.srt_publish_uri)));
        xml.write_int("srt_publish_status", muxer_manager::instance().srt_publish_status(id));
        xml.write_text("srt_publish_state", outputs.srt_publish_state());
    }
    if (s.hls_publish_enable.load()) {
        xml.write_text("hls_publish_url0", masked_push_url(settings_text(s.hls_publish_uri)));
        xml.write_text("hls_publish_status", muxer_manager::instance().hls_publish_status(id));
    }
    write_url(xml, "hls_fmp4_url0", s.http_hls_fmp4_enable, http + settings_text(s.http_hls_fmp4_uri));
    write_url(xml, "fmp4_url0", s.http_fmp4_enable, http + settings_text(s.http_fmp4_uri));
}

void write_stream(xml_stream& xml, int g, int s, uint32_t input_rate)
{
    const stream_config& cfg = g_group_config[g].stream[s];
    venc_chn_stat stat;
    // A failed query resets the whole structure, so the four queue figures read 0 whatever the
    // call left in it.
    if (HI_MPI_VENC_Query(hw_venc_chn(g, s), &stat) != 0)
        stat = venc_chn_stat();
    // The attribute travels inside the tag text, while the closing tag at the end names the
    // element alone.
    tag(xml, "venc id='" + std::to_string(s) + "'");
    xml.write_uint("left_pics", stat.left_pics);
    xml.write_uint("left_stream_bytes", stat.left_stream_bytes);
    xml.write_uint("left_stream_frames", stat.left_stream_frames);
    xml.write_uint("packs", stat.cur_packs);
    xml.write_atomic_uint("enable", cfg.venc_enable);
    xml.write_atomic_uint("no_use", cfg.no_use);
    // 1 while the stream is wanted but its encoder did not start: it carries nothing.
    xml.write_uint("venc_failed", encoder_start_failed(g, s) ? 1 : 0);
    xml.write_atomic_uint("codec", cfg.venc_codec);
    xml.write_atomic_uint("width", cfg.venc_width);
    xml.write_atomic_uint("height", cfg.venc_height);
    uint32_t rate = cfg.venc_framerate.load();
    // Shows the input's rate when it is below the configured one, but only from 11 to 75: a 25 Hz
    // input with 60 configured reads 25, while an input rate of 0 or 5 leaves 60.
    if (input_rate >= 11 && input_rate <= 75 && input_rate < rate)
        rate = input_rate;
    xml.write_uint("framerate", rate);
    uint32_t mux = cfg.venc_ts_muxrate.load();
    // A nonzero mux rate is shown in place of the encoder's bitrate; with 0 the encoder's own
    // setting is used.
    xml.write_uint("bitrate", mux ? mux : cfg.venc_bitrate.load());
    // The quantizer limits the encoder uses: it keeps them within its own bounds,
    // which the stored min_qp and max_qp may lie beyond.
    venc_rc_param rc;
    // MJPEG streams, and encoders whose limits cannot be read, get neither element, so a missing
    // limit does not mean 0.
    if (cfg.venc_codec.load() != PT_MJPEG && HI_MPI_VENC_GetRcParam(hw_venc_chn(g, s), &rc) == 0) {
        xml.write_uint("min_qp", rc.min_qp);
        xml.write_uint("max_qp", rc.max_qp);
    }
    // Outputs are numbered across the inputs, four to each: input 2, stream 1 is output 9.
    write_urls(xml, 4 * g + s, cfg, get_eth0_ip());
    tag(xml, "/venc");
}

void write_input(xml_stream& xml, int g)
{
    const group_config& group = g_group_config[g];
    vi_chn_stat stat;
    // The capture channels run in steps of 8 and in reverse order: input 0 queries channel 24 and
    // input 3 queries channel 0.
    if (HI_MPI_VI_Query(8 * (3 - g), &stat) != 0)
        stat = vi_chn_stat();
    // Adjusts what the driver counted for interlaced capture: with interlaced_only_bottom set a
    // height of 540 is shown as 1080, and with field_to_frame clear a rate of 25 is shown as 50.
    if (group.vi_cap_interlaced.load()) {
        if (g_system_config.interlaced_only_bottom)
            stat.pic_height *= 2;
        if (!g_system_config.field_to_frame)
            stat.frame_rate *= 2;
    }
    // Has to come before the streams are written: without a signal the rate passed down is 0,
    // which is below 11, so each stream shows its configured rate. Width and height keep the
    // values of the query.
    if (group.vi_signal.load() == 0)
        stat.frame_rate = stat.int_cnt = stat.lost_int = 0;
    tag(xml, "vi id='" + std::to_string(g) + "'");
    xml.write_uint("framerate", stat.frame_rate);
    xml.write_uint("int_cnt", stat.int_cnt);
    xml.write_uint("lost_int", stat.lost_int);
    xml.write_uint("width", stat.pic_width);
    xml.write_uint("height", stat.pic_height);
    xml.write_atomic_uint("interlaced", group.vi_cap_interlaced);
    // Video is not "ok" while the streams are stopped: a client that watches
    // video_ok must not take the unit for streaming.
    xml.write_int("video_ok", streams_stopped() ? 0 : led_state(g));
    // The status belongs to the input as a whole, so it stands outside the stream elements and is
    // missing while GB28181 is off.
    if (group.gb28181_enable.load())
        xml.write_int("gb28181_publish_status", muxer_manager::instance().gb28181_publish_status(g));
    for (int s = 0; s < 4; ++s)
        write_stream(xml, g, s, stat.frame_rate);
    tag(xml, "/vi");
}

} // namespace

// Writes a run of sibling elements and opens no enclosing one.
void status_xml(xml_stream& xml)
{
    write_top(xml);
    write_disk(xml);
    write_network(xml);
    for (int i = 0; i < 4; ++i) {
        tag(xml, "ai id='" + std::to_string(i) + "'");
        xml.write_uint("samplerate", g_group_config[i].ai_samplerate);
        xml.write_int("audio_ok", activity_led_state());
        tag(xml, "/ai");
    }
    for (int g = 0; g < 4; ++g)
        write_input(xml, g);
}
