/*
 * Writes the stored settings as XML elements, with one function for each view. A view names its
 * elements in a list of tags, which fixes their order, or passes a filter that takes keys of a
 * record in the key table's order. Both ways end in write_key, which chooses the written form from
 * the key's type and hides secrets, while a key_index selects the record that is read. Each view
 * holds settings_mutex() until it has finished, and a validation pass takes the same mutex, so no
 * view shows a half-validated state.
 */
#include "core/settings_xml.h"

#include "core/secret_params.h"
#include "core/settings.h"
#include "core/settings_files.h"
#include "core/settings_keys.h"

#include <initializer_list>
#include <mutex>

namespace {

// One element of a view: its tag and the settings field it shows (by default the
// field that the key table shows under that name). Type and secrecy come from the key
// table.
struct view_item {
    const char* tag;
    // When set, the tag is only a label and the value comes from this key, so an element can show
    // another field than its name suggests.
    const char* field = nullptr;
    bool as_uint = false; // a signed field shown in unsigned form
};

using view_list = std::initializer_list<view_item>;

// The element of one key of the record at index, under tag.
void write_key(xml_stream& xml, const settings_key& key, const key_index& index, const char* tag, bool as_uint)
{
    // The pointer is untyped, so the casts below are right only while the table's type for the key
    // matches the field's real type; the compiler cannot detect a mismatch.
    const void* field = key.locate(index);
    // Tested before the type switch, so a secret never reaches the plain writers. The cast assumes
    // that a secret key is text. An unset secret is written empty and a stored one as the mask, so
    // a reader can tell the two apart without seeing the value.
    if (key.secret()) {
        const bool stored = !static_cast<const std::string*>(field)->empty();
        xml.write_text(tag, stored ? settings_secret_mask : "");
        return;
    }
    // There is no default case: a key type added without a case here would produce no element and
    // no error.
    switch (key.type) {
    case key_type::u32: xml.write_uint(tag, *static_cast<const uint32_t*>(field)); break;
    case key_type::i32:
    case key_type::atomic_i32: {
        // The atomic field is loaded once into a local, so both branches below write the same
        // reading. With as_uint a stored -1 is written as 4294967295.
        int32_t value = key.type == key_type::i32 ? *static_cast<const int32_t*>(field)
                                                  : static_cast<const std::atomic<int32_t>*>(field)->load();
        if (as_uint) xml.write_uint(tag, static_cast<uint32_t>(value));
        else xml.write_int(tag, value);
        break;
    }
    case key_type::atomic_u32: xml.write_atomic_uint(tag, *static_cast<const std::atomic<uint32_t>*>(field)); break;
    case key_type::text: {
        const std::string& text = *static_cast<const std::string*>(field);
        // A push URL's stream key is a secret too: shown masked, kept when sent back so.
        xml.write_text(tag, is_push_url_key(key.name) ? masked_push_url(text) : text);
        break;
    }
    case key_type::bytes:
        xml.write_text(tag, byte_list_to_text(*static_cast<const std::vector<uint8_t>*>(field)));
        break;
    }
}

void write_item(xml_stream& xml, key_scope scope, const key_index& index, const view_item& item)
{
    // A given field is looked up by its key name, whereas a bare tag is looked up by the name the
    // key is shown under; the two names of a key may differ.
    const settings_key* key =
        item.field ? find_settings_key(scope, item.field) : find_shown_settings_key(scope, item.tag);
    if (!key) return; // every item names a field of the table (checked by the view tests)
    write_key(xml, *key, index, item.tag, item.as_uint);
}

// Every stored key of the record's scope in the table's order, under the name it is
// shown by, that the filter takes.
template <typename Filter> void write_record(xml_stream& xml, key_scope scope, const key_index& index, Filter take)
{
    // Keys that are not stored are skipped before the filter is asked. Reordering the key table
    // therefore also reorders the elements of the views built this way.
    for_each_key(scope, [&](const settings_key& key) {
        if (key.stored() && take(key)) write_key(xml, key, index, key.shown_name(), false);
    });
}

// Used in both directions: write_audio_out takes the keys with this flag, and the input view
// leaves them out.
bool audio_out(const settings_key& key) { return (key.flags & key_audio_out) != 0; }

void write_items(xml_stream& xml, key_scope scope, const key_index& index, view_list items)
{
    for (const view_item& item : items) write_item(xml, scope, index, item);
}

// An index outside 0 to 3 becomes 0, not the nearest valid one: both -1 and 4 give 0. This keeps
// array accesses such as g_group_config[g] in bounds for whatever number the caller passes.
int clamp_index(int i) { return i < 0 || i > 3 ? 0 : i; }

// A group's audio output switches.
void write_audio_out(xml_stream& xml, const key_index& index) { write_record(xml, key_scope::group, index, audio_out); }

} // namespace

void config_xml_network(xml_stream& xml)
{
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    const system_config& sys = g_system_config;
    const key_index none;
    write_items(xml, key_scope::system, none,
                {{"ip"}, {"netmask"}, {"gateway"}, {"mac"}, {"dhcp_enable"}, {"additional_enable"},
                 {"additional_ip"}, {"additional_mask"}, {"g4_dev_exist"}});
    // The device flag is written before this test, so a reader can tell why the g4 elements are
    // absent when it is 0. The nullptr in the g4_type item keeps the lookup by tag and only serves
    // to reach as_uint.
    if (sys.g4_dev_exist != 0)
        write_items(xml, key_scope::system, none,
                    {{"g4_enable"}, {"g4_apn"}, {"g4_type", nullptr, true}, {"g4_username"}, {"g4_password"},
                     {"g4_auth_type"}, {"g4_band"}, {"g4_simcard_id"}});
    write_items(xml, key_scope::system, none, {{"wifi_dev_exist"}});
    if (sys.wifi_dev_exist != 0) {
        write_items(xml, key_scope::system, none,
                    {{"wifi_enable"}, {"wifi_ap_mode"}, {"wifi_ap_mode_ip"}, {"wifi_hostap_hw_mode"},
                     {"wifi_hostap_essid"}, {"wifi_hostap_psk"}, {"wifi_hostap_channel"}});
        // Here the first index member selects one of three access point records instead of a
        // group. The enclosing tags are written raw, so the opening and closing lines must stay
        // paired around the items.
        for (int d = 0; d < 3; ++d) {
            xml << "<wifi id=\"" << d << "\">\r\n";
            write_items(xml, key_scope::ap, key_index{d, 0, 0},
                        {{"wifi_essid"}, {"wifi_bssid"}, {"wifi_psk"}, {"wifi_ip"}, {"wifi_netmask"}, {"wifi_gateway"},
                         {"wifi_dhcp_enable"}});
            xml << "</wifi>\r\n";
        }
    }
    write_items(xml, key_scope::system, none, {{"dns0"}, {"dns1"}, {"http_port"}, {"rtsp_port"}});
    // These switches belong to a group, but this view takes no group number, so it shows those of
    // the record a default key_index selects.
    write_audio_out(xml, key_index{});
    write_items(xml, key_scope::system, none,
                {{"ts_over_rtsp"}, {"rtp_multicast"}, {"udp_ttl"}, {"udp_sock_buf_size"}, {"rtsp_udp_sock_buf_size"},
                 {"edid_index"}, {"mtu_size"}, {"kick_all"}, {"color_gamut"}, {"sdr_hdr"}, {"pc_tv"},
                 {"html_password"}, {"hostname"}, {"language"}});
}

void config_xml_input(xml_stream& xml, int g)
{
    // Clamped before it is written, so the input element names the group really shown: a request
    // for group 7 is answered as input 0.
    g = clamp_index(g);
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    xml.write_int("input", g);
    // Every stored key of the group but its audio output switches, which the network
    // and stream views show.
    write_record(xml, key_scope::group, key_index{g, 0, 0}, [](const settings_key& key) { return !audio_out(key); });
}

void config_xml_stream(xml_stream& xml, int g, int s)
{
    g = clamp_index(g);
    s = clamp_index(s);
    const key_index index{g, s, 0};
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    xml.write_int("input", g);
    xml.write_int("output", s);
    // Audio codec and bitrate are kept per group, so the views of a group's four streams show the
    // same values here.
    write_items(xml, key_scope::group, index, {{"aenc_codec"}, {"aenc_bitrate"}});
    write_audio_out(xml, index);
    write_items(xml, key_scope::stream, index, {{"venc_enable"}, {"venc_codec"}});
    xml.write_text("venc_codec_supported", video_codecs_encoded_names());
    write_items(xml, key_scope::stream, index, {{"venc_gop"}});
    write_items(xml, key_scope::group, index, {{"vi_cap_width"}, {"vi_cap_height"}});
    // Validation swaps the encoder size of a group rotated by 90 or 270 degrees; the
    // view shows the size before rotation.
    const bool rotated = g_group_config[g].vi_rotate % 2 == 1;
    // With an odd vi_rotate, a 1920x1080 picture is stored as 1080x1920; the crossed fields write
    // venc_width 1920 and venc_height 1080 again. The rotation is read under the same lock as the
    // sizes, so a validation pass cannot swap them in between.
    write_items(xml, key_scope::stream, index,
                {{"venc_width_height_same_as_input"},
                 {"venc_width", rotated ? "venc_height" : "venc_width"},
                 {"venc_height", rotated ? "venc_width" : "venc_height"},
                 {"venc_prefer_framerate"}, {"venc_framerate"}, {"venc_profile"}, {"venc_max_qp"},
                 {"venc_min_qp"}, {"venc_rc_mode"}, {"venc_bitrate"},
                 {"ts_muxrate"}, {"ts_transport_stream_id"}, {"ts_original_network_id"}, {"ts_pmt_start_pid"},
                 {"ts_start_pid"}, {"ts_tables_version"}, {"ts_tdt_enable"}, {"ts_rc_mode"}, {"ts_service_id"},
                 {"ts_system_b"}, {"ts_service_name"}, {"ts_service_provider"}, {"srt_latency"},
                 {"srt_max_bandwidth"},
                 {"http_private_enable"}, {"http_private_uri"}, {"http_ts_enable"}, {"http_ts_uri"},
                 {"ts_video_pid"}, {"ts_audio_pid"}, {"http_jpg_enable"}, {"http_jpg_uri"}, {"http_mjpg_enable"},
                 {"http_mjpg_uri"}, {"http_hls_enable"}, {"http_hls_uri"}, {"http_flv_enable"}, {"http_flv_uri"},
                 {"rtsp_enable"}, {"rtsp_uri"}, {"rtsp_multicast_ip"}, {"rtsp_multicast_port"}, {"rtmp_enable"},
                 {"rtmp_uri"}, {"rtmp_publish_enable"}, {"rtmp_publish_uri"}, {"multicast_enable"},
                 {"multicast_ip"}, {"multicast_port"}, {"unicast_enable"}, {"unicast_ip"}, {"unicast_port"},
                 {"srt_enable"}, {"srt_port"}, {"srt_publish_enable"}, {"srt_publish_uri"}, {"srt_key_enable"},
                 {"srt_key"}, {"hls_publish_enable"}, {"hls_publish_uri"}, {"http_hls_fmp4_enable"},
                 {"http_hls_fmp4_uri"}, {"http_fmp4_enable"}, {"http_fmp4_uri"}, {"sap_name"}});
}

void config_xml_osd(xml_stream& xml, int g, int s, int o)
{
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    // The three indexes are clamped separately, so one bad number does not reset the others. The
    // filter accepts everything, which leaves the stored keys of the record.
    write_record(xml, key_scope::osd, key_index{clamp_index(g), clamp_index(s), clamp_index(o)},
                 [](const settings_key&) { return true; });
}

void config_xml_advanced(xml_stream& xml)
{
    std::lock_guard<std::recursive_mutex> lock(settings_mutex());
    const system_config& sys = g_system_config;
    const key_index none;
    // The value 2 exists only in this view: while field_to_frame is on, validation stores 1 in
    // interlaced_only_bottom, and the view reports 2 in its place.
    if (sys.field_to_frame != 0) xml.write_int("interlaced_only_bottom", 2);
    else xml.write_uint("interlaced_only_bottom", sys.interlaced_only_bottom);
    write_items(xml, key_scope::system, none,
                {{"field_to_frame"}, {"ts_muxer"}, {"ts_once"}, {"httpts_password_enable"},
                 {"onvif_password_enable"}, {"http_no_auth"}, {"telnetd_enable"}, {"onvif_enable"},
                 {"rtsp_default_stream"}, {"g4_dns_order"}, {"route_order"}, {"ntp_server"}, {"ntp_enable"},
                 {"time_zone"},
                 {"hls_buffer_number"}, {"hls_splitter_time"}, {"vmix_compatible"}, {"audio_only"},
                 {"video_only"}, {"av_sync_strategy"}, {"vo_intf_sync"}, {"hdmi_output_enable"},
                 {"analog_audio_output_enable"}, {"sap_enable"}, {"no_sig_type"}, {"no_sig_color1"},
                 {"no_sig_color2"}, {"sar_present"}, {"sar_width"}, {"sar_height"}, {"auto_super_frame_reencode"},
                 {"slice_split_enable"}, {"slice_split_size"}, {"file_split_time"}, {"file_record_type"},
                 {"no_record_no_sig"}, {"min_qp"}, {"max_qp"}, {"i_qp"}, {"p_qp"}, {"schedule_restart_enable"},
                 {"schedule_restart_time"}, {"net_packet_drop_threshold"},
                 {"remserial_server_mode"}, {"remserial_baudrate"}, {"remserial_tcp_port"},
                 {"remserial_remote_server"}, {"frp_enable"}, {"frp_server_addr"}, {"frp_server_port"},
                 {"frp_remote_port"}, {"udp_private_package_size"}, {"audio_cache"},
                 {"csc_enable"}, {"csc_luminance"}, {"csc_contrast"}, {"csc_hue"}, {"csc_satuature"},
                 {"vpss_contrast"}, {"vpss_ie_strength"}, {"vpss_sf_strength"}, {"vpss_tf_strength"},
                 {"vpss_cf_strength"}, {"vpss_ctf_strength"}, {"vpss_cvbs_strength"}});
    // Written straight from the array, not through the key table, as tty_cmd0 to tty_cmd19. The
    // bound must not exceed the number of entries in sys.tty_cmd.
    for (int d = 0; d < 20; ++d) xml.write_text_indexed("tty_cmd%d", d, byte_list_to_text(sys.tty_cmd[d]));
}
