/*
 * Builds the table of parameters that the /set_* routes take, one row per route and name, and
 * answers questions from it: which row a parameter has, which numbers or text lengths it accepts,
 * whether the unit has the device it needs. The rows are written through small helpers in
 * build_table, which then resolves the as_shown placeholders against the settings key table.
 * api_keys keeps the finished table in a function-local static that the other functions search or
 * walk. A row either carries its own limits or defers to those of the settings key its field
 * names. Rows hold plain pointers to their texts, so whatever they point to must live as long as
 * the table.
 */
#include "web/api_keys.h"

#include "core/settings.h"
#include "core/settings_validate.h"
#include "core/xml_stream.h"

#include <cstring>
#include <deque>
#include <limits>

namespace {

// The pair is a range that cannot exist (1 > 0), and that is the mark: api_key_range and
// api_text_length_ok compare min with max to tell a row with its own limits from one without.
// Whatever values replace these must keep min above max; 0 and 0 would be read as a range that
// holds just 0.
constexpr int64_t no_min = 1; // with no_max: the settings key's limits
constexpr int64_t no_max = 0;
// 2147483647, given as the upper limit where just the lower one matters, as for venc_framerate
// (from 1) or an overlay's x and y (from 0).
constexpr int64_t int_top = std::numeric_limits<int32_t>::max();
// The field is the one that the settings key table shows under the parameter's name
// (a rename declared there once); resolved when the table is built.
const char* const as_shown = "(as shown)";

const char* const no_modem = "no modem in this unit";
const char* const no_wifi = "no Wi-Fi device in this unit";
const char* const path_rule = "empty or \"/\" alone is no path";
const char* const tcp_port_rule =
    "a TCP port that no other service of the unit binds (80, 554, 23, 9588, rtsp_port, remserial_tcp_port in "
    "server mode); a stored one that another takes gets 8086 (or the next free port) at the next start";
const char* const follows_input = "the input's format replaces it whenever the input reports a new one";

// Without min and max the row keeps the empty-range mark, so its limits are those of the settings
// key behind field. The rule comes last, so a row that has a rule but no limits of its own must
// spell out no_min, no_max before it.
api_key number(const char* route, const char* name, key_scope scope, const char* field, unsigned flags = 0,
               int64_t min = no_min, int64_t max = no_max, const char* rule = nullptr)
{
    // The values go in by position. This helper, flag, text, choice and index repeat the same
    // order, so a change to the order in api_key has to be carried into all five.
    return api_key{route, name, api_kind::integer, scope, field, flags, text_kind::free_text, min, max, nullptr, rule};
}

// A switch that takes 0 and 1.
api_key flag(const char* route, const char* name, key_scope scope, const char* field, unsigned flags = 0,
             const char* rule = nullptr)
{
    // The limits stay at the no-limits mark although a switch takes just 0 and 1:
    // api_accepted_numbers derives that range from the kind and does not look at limits for a
    // flag.
    return api_key{route, name, api_kind::flag, scope, field, flags, text_kind::free_text, no_min, no_max, nullptr, rule};
}

// A switch that takes any other number as on: it stores 1 and the reply says so.
api_key any_flag(const char* route, const char* name, key_scope scope, const char* field, unsigned flags = 0,
                 const char* rule = nullptr)
{
    // The bit is added to the caller's flags, so a row can be any-on and still carry
    // api_next_start or api_modem. In api_accepted_numbers it widens the range from 0..1 to 0 up
    // to the top of the number type.
    return flag(route, name, scope, field, flags | api_any_on, rule);
}

api_key text(const char* route, const char* name, key_scope scope, const char* field, text_kind kind,
             unsigned flags = 0, const char* rule = nullptr)
{
    // Addresses and netmasks get a kind of their own, which api_keys_xml shows as "ip" instead of
    // "text". The finer text_kind stays in the row beside it, so ipv4 and netmask can still be
    // told apart.
    const api_kind shown = kind == text_kind::ipv4 || kind == text_kind::netmask ? api_kind::ip : api_kind::text;
    return api_key{route, name, shown, scope, field, flags, kind, no_min, no_max, nullptr, rule};
}

// A text whose length the setter bounds (a passphrase): lo..hi characters.
api_key sized_text(const char* route, const char* name, key_scope scope, const char* field, text_kind kind,
                   unsigned flags, int64_t lo, int64_t hi, const char* rule)
{
    api_key key = text(route, name, scope, field, kind, flags, rule);
    // On a text row min and max are lengths, not values: api_text_length_ok compares them with
    // value.size(), which counts bytes. Eight characters that take two bytes each in UTF-8
    // therefore count as 16.
    key.min = lo;
    key.max = hi;
    return key;
}

// choices is one comma-separated string whose entries are either the bare value (44100) or
// value=meaning (0=constant bitrate). It may be null, as for venc_codec, and the row then carries
// no list.
api_key choice(const char* route, const char* name, key_scope scope, const char* field, const char* choices,
               unsigned flags = 0, const char* rule = nullptr)
{
    return api_key{route, name, api_kind::choice, scope, field, flags, text_kind::free_text, no_min, no_max, choices,
                   rule};
}

// A key's rules as the validation names them, joined as the reference lists them; the
// text lives as long as the table that points to it.
const char* rules(std::initializer_list<const char*> list)
{
    // A deque, because push_back leaves its existing elements where they are, so the pointers
    // already handed out stay valid. In a vector, growth would move the strings, and a pointer
    // into a short one kept inside the string object would dangle. There is no lock: the calls
    // come from build_table, which runs once, inside the initialization of the static in api_keys.
    static std::deque<std::string> texts;
    texts.push_back(settings_rules_joined(list));
    return texts.back().c_str();
}

// The key with what the reference says of it besides its rule.
api_key noted(api_key key, const char* note)
{
    // key is a copy, so a row can be wrapped right where it is written, as in
    // add(noted(number(...), ...)), and the note stays apart from the rule.
    key.note = note;
    return key;
}

// A parameter that picks the record the request addresses instead of setting a field. max is
// inclusive: 3 allows 0, 1, 2 and 3, so four records. The field is null, so the limits have to
// stand in the row itself; there is no settings key to take them from.
api_key index(const char* route, const char* name, int64_t max)
{
    return api_key{route,   name, api_kind::integer, key_scope::system, nullptr, api_selects | api_unchecked | api_needed,
                   text_kind::free_text, 0, max, nullptr, nullptr};
}

// The order of the rows is the order in which api_keys_xml lists them. A name may recur under
// another route, but the pair of route and name must be unique, since find_api_key returns the
// first match and a second such row would never be found. Fields marked as_shown are not usable
// until the loop at the end has run.
std::vector<api_key> build_table()
{
    using ks = key_scope;
    const unsigned next = api_next_start;
    const unsigned adjusts = api_adjusts;
    const unsigned unchecked = api_unchecked;
    const unsigned modem = api_modem;
    const unsigned wifi = api_wifi;
    const unsigned clears = api_empty_clears;
    std::vector<api_key> t;
    auto add = [&](api_key key) { t.push_back(key); };

    // /set_sys: network, ports and identity; the modem and Wi-Fi parts only on a unit that has them.
    const char* sys = "/set_sys";
    // Joined once and used again for the same parameter under /set_output; each call of rules()
    // keeps one more text for good.
    const char* const g711_8k_rule = rules({settings_rule::g711_8k_off, settings_rule::g711_8k_on});
    // These first five parameters set group fields and come back under /set_output with the same
    // fields, flags and rules. A change to one of them belongs in both places, or the two routes
    // will treat the same setting differently.
    add(any_flag(sys, "rtsp_g711", ks::group, "rtsp_g711", 0, settings_rule::g711_for_ac3));
    add(any_flag(sys, "rtsp_g711_8k", ks::group, "rtsp_g711_8k", 0, g711_8k_rule));
    add(any_flag(sys, "rtsp_g711_mu", ks::group, "rtsp_g711_mu"));
    add(number(sys, "audio_left_right", ks::group, "audio_left_right"));
    add(any_flag(sys, "pte_g711", ks::group, "pte_g711"));
    add(text(sys, "dns0", ks::system, "dns0", text_kind::ipv4, next));
    add(text(sys, "dns1", ks::system, "dns1", text_kind::ipv4, next));
    // The ports the unit binds are each bound once (see core/listen_ports).
    add(number(sys, "http_port", ks::system, "http_port", next, no_min, no_max, tcp_port_rule));
    add(number(sys, "rtsp_port", ks::system, "rtsp_port", next, no_min, no_max,
               "0 (no second RTSP port), 554, or a TCP port that no other service of the unit binds (80, 23, "
               "9588, http_port, remserial_tcp_port in server mode); a stored one that another takes is 0 at "
               "the next start"));
    add(any_flag(sys, "ts_over_rtsp", ks::system, "ts_over_rtsp"));
    add(number(sys, "rtp_multicast", ks::system, "rtp_multicast"));
    // With api_adjusts the limits describe what gets stored, not what is accepted:
    // api_accepted_numbers returns before it looks at them, while api_key_range still reports 1
    // and 255 for the XML. By the rule text a request for 300 is taken and stored as 128, not as
    // the upper limit.
    add(number(sys, "udp_ttl", ks::system, "udp_ttl", adjusts, 1, 255, "0 is stored as 1, a value above 255 as 128"));
    const char* const buffer_rule = "0 is stored as 1048576 (the default size), a value above 20971520 as 20971520";
    // 20971520 is 20 times 1048576. The lower limit is 0 because 0 is a valid request that stands
    // for the default size, not a size of its own.
    add(number(sys, "udp_sock_buf_size", ks::system, "udp_sock_buf_size", adjusts, 0, 20971520, buffer_rule));
    add(number(sys, "rtsp_udp_sock_buf_size", ks::system, "rtsp_udp_sock_buf_size", adjusts, 0, 20971520,
               buffer_rule));
    add(any_flag(sys, "debug_off_stream", ks::system, "debug_off_stream"));
    add(number(sys, "edid_index", ks::system, "edid_index"));
    add(number(sys, "mtu_size", ks::system, "mtu_size", next));
    add(number(sys, "kick_all", ks::system, "kick_all"));
    add(number(sys, "color_gamut", ks::system, "color_gamut"));
    add(number(sys, "sdr_hdr", ks::system, "sdr_hdr"));
    add(number(sys, "pc_tv", ks::system, "pc_tv"));
    // The field is null because this value is not stored; it is what html_password's rule asks to
    // be given along with the new password. Code that reads key.field must allow for null, as
    // api_key_range and reads_signed do.
    add(text(sys, "old_password", ks::system, nullptr, text_kind::password, unchecked));
    add(text(sys, "html_password", ks::system, "html_password", text_kind::password, unchecked,
             "needs old_password equal to the current password, and is never empty"));
    add(choice(sys, "language", ks::system, "language", "english,chinese"));
    add(text(sys, "hostname", ks::system, "hostname", text_kind::host, next));
    add(text(sys, "ip", ks::system, "ip", text_kind::ipv4, next));
    add(text(sys, "netmask", ks::system, "netmask", text_kind::netmask, next));
    add(text(sys, "gateway", ks::system, "gateway", text_kind::ipv4, next));
    add(text(sys, "mac", ks::system, "mac", text_kind::mac, next | adjusts));
    add(any_flag(sys, "dhcp_enable", ks::system, "dhcp_enable", next));
    add(text(sys, "additional_ip", ks::system, "additional_ip", text_kind::ipv4, next));
    add(text(sys, "additional_mask", ks::system, "additional_mask", text_kind::netmask, next));
    add(any_flag(sys, "additional_enable", ks::system, "additional_enable", next));
    // The modem and Wi-Fi rows stay in the table on a unit without the device, and the XML lists
    // them there too. Their flag is what lets api_key_unavailable give the reason when such a
    // parameter is used.
    add(any_flag(sys, "g4_enable", ks::system, "g4_enable", modem));
    add(text(sys, "g4_apn", ks::system, "g4_apn", text_kind::at_text, api_zero_empty | clears | modem));
    add(text(sys, "g4_username", ks::system, "g4_username", text_kind::at_text, api_zero_empty | clears | modem));
    add(text(sys, "g4_password", ks::system, "g4_password", text_kind::at_text, clears | modem,
             "taken only with a g4_username (cleared without one)"));
    add(number(sys, "g4_auth_type", ks::system, "g4_auth_type", modem));
    add(number(sys, "g4_simcard_id", ks::system, "g4_simcard_id", modem));
    add(any_flag(sys, "wifi_enable", ks::system, "wifi_enable", wifi));
    add(any_flag(sys, "wifi_ap_mode", ks::system, "wifi_ap_mode", wifi));
    add(text(sys, "wifi_hostap_hw_mode", ks::system, "wifi_hostap_hw_mode", text_kind::host, wifi));
    add(text(sys, "wifi_hostap_essid", ks::system, "wifi_hostap_essid", text_kind::ssid, wifi));
    // There is no api_empty_clears here, so an empty key fails the length check (0 is below 8).
    // srt_key further down carries the flag and can be emptied.
    add(sized_text(sys, "wifi_hostap_psk", ks::system, "wifi_hostap_psk", text_kind::wpa_key, wifi, 8, 63,
                   "8 to 63 characters"));
    add(number(sys, "wifi_hostap_channel", ks::system, "wifi_hostap_channel", wifi, no_min, no_max,
               rules({settings_rule::channel_a, settings_rule::channel_bg})));
    // Chooses among records 0, 1 and 2 for the ks::ap rows that follow; the wifi_ rows before it
    // are in system scope and do not depend on it.
    add(index(sys, "wifi_index", 2));
    // The ap rows leave their field open. The loop at the end of build_table looks up the settings
    // key shown as wifi_ip, wifi_netmask and so on, so a rename in the settings table needs no
    // change here.
    add(text(sys, "wifi_ip", ks::ap, as_shown, text_kind::ipv4, wifi));
    add(text(sys, "wifi_netmask", ks::ap, as_shown, text_kind::netmask, wifi));
    add(text(sys, "wifi_gateway", ks::ap, as_shown, text_kind::ipv4, wifi));
    add(any_flag(sys, "wifi_dhcp_enable", ks::ap, as_shown, wifi));
    add(text(sys, "wifi_bssid", ks::ap, as_shown, text_kind::mac, adjusts | wifi));
    add(text(sys, "wifi_essid", ks::ap, as_shown, text_kind::ssid, wifi));
    add(text(sys, "wifi_psk", ks::ap, as_shown, text_kind::wpa_key, clears | wifi, "taken only together with wifi_essid"));

    // /set_adv: the system record's advanced part.
    const char* adv = "/set_adv";
    add(choice(adv, "interlaced_only_bottom", ks::system, "interlaced_only_bottom",
               "0=both fields,1=bottom field only,2=bottom field and field to frame", unchecked));
    add(flag(adv, "field_to_frame", ks::system, "field_to_frame", 0,
             "1 only together with interlaced_only_bottom 2 (bottom field and field to frame)"));
    // No settings field stands behind this one, so there is no stored value to read back or take
    // limits from; the accepted 0 and 1 follow from its kind alone.
    add(flag(adv, "vga_auto_adjust", ks::system, nullptr, unchecked | api_action));
    add(number(adv, "hls_splitter_time", ks::system, "hls_splitter_time", 0, no_min, no_max,
               settings_rule::hls_time_for_publish));
    add(number(adv, "hls_buffer_number", ks::system, "hls_buffer_number", 0, no_min, no_max,
               settings_rule::hls_buffers_for_publish));
    add(number(adv, "ts_muxer", ks::system, "ts_muxer"));
    add(number(adv, "ts_once", ks::system, "ts_once", adjusts, 0, 128, "0 is stored as 1, a value above 128 as 128"));
    add(any_flag(adv, "vmix_compatible", ks::system, "vmix_compatible"));
    add(any_flag(adv, "audio_only", ks::system, "audio_only", 0, "audio_only and video_only are never both on"));
    add(any_flag(adv, "video_only", ks::system, "video_only", 0, "audio_only and video_only are never both on"));
    add(number(adv, "av_sync_strategy", ks::system, "av_sync_strategy"));
    add(number(adv, "no_sig_type", ks::system, "no_sig_type"));
    add(number(adv, "no_sig_color1", ks::system, "no_sig_color1"));
    add(number(adv, "no_sig_color2", ks::system, "no_sig_color2"));
    add(number(adv, "vo_intf_sync", ks::system, "vo_intf_sync"));
    add(number(adv, "hdmi_output_enable", ks::system, "hdmi_output_enable"));
    add(number(adv, "analog_audio_output_enable", ks::system, "analog_audio_output_enable"));
    add(any_flag(adv, "httpts_password_enable", ks::system, "httpts_password_enable"));
    add(any_flag(adv, "onvif_password_enable", ks::system, "onvif_password_enable"));
    add(any_flag(adv, "http_no_auth", ks::system, "http_no_auth"));
    add(any_flag(adv, "onvif_enable", ks::system, "onvif_enable", next));
    add(any_flag(adv, "telnetd_enable", ks::system, "telnetd_enable", next));
    add(number(adv, "rtsp_default_stream", ks::system, "rtsp_default_stream"));
    add(number(adv, "g4_dns_order", ks::system, "g4_dns_order", next));
    add(number(adv, "route_order", ks::system, "route_order", next));
    add(number(adv, "time_zone", ks::system, "time_zone"));
    add(text(adv, "ntp_server", ks::system, "ntp_server", text_kind::host, api_zero_empty));
    add(flag(adv, "ntp_enable", ks::system, "ntp_enable", 0, "1 switches it on, and only with an NTP server"));
    add(flag(adv, "sap_enable", ks::system, "sap_enable"));
    add(number(adv, "sar_present", ks::system, "sar_present"));
    add(number(adv, "sar_width", ks::system, "sar_width"));
    add(number(adv, "sar_height", ks::system, "sar_height"));
    add(any_flag(adv, "auto_super_frame_reencode", ks::system, "auto_super_frame_reencode"));
    add(number(adv, "slice_split_enable", ks::system, "slice_split_enable"));
    add(number(adv, "slice_split_size", ks::system, "slice_split_size", 0, no_min, no_max,
               settings_rule::slice_size));
    add(number(adv, "file_split_time", ks::system, "file_split_time"));
    add(number(adv, "file_record_type", ks::system, "file_record_type"));
    // The encoder keeps its constant-rate limits within its own bounds, on a copy: the
    // settings keep what was stored, and the status shows the limits in use.
    add(noted(number(adv, "min_qp", ks::system, "min_qp"),
              "running constant-rate encoders take it at once, and use at least 5; `/get_status` shows the "
              "limits in use"));
    add(noted(number(adv, "max_qp", ks::system, "max_qp", 0, no_min, no_max, settings_rule::qp_above_min),
              "running constant-rate encoders take it at once, and without ts_muxrate use at most 45; "
              "`/get_status` shows the limits in use"));
    add(number(adv, "udp_private_package_size", ks::system, "udp_private_package_size"));
    add(number(adv, "audio_cache", ks::system, "audio_cache"));
    add(number(adv, "remserial_server_mode", ks::system, "remserial_server_mode", next));
    add(number(adv, "remserial_baudrate", ks::system, "remserial_baudrate", next));
    add(number(adv, "remserial_tcp_port", ks::system, "remserial_tcp_port", next, no_min, no_max,
               "in server mode a TCP port that no other service of the unit binds (80, 554, 23, 9588, http_port, "
               "rtsp_port)"));
    add(text(adv, "remserial_remote_server", ks::system, "remserial_remote_server", text_kind::host_port, next));
    add(any_flag(adv, "frp_enable", ks::system, "frp_enable", next));
    add(text(adv, "frp_server_addr", ks::system, "frp_server_addr", text_kind::host, next));
    add(number(adv, "frp_server_port", ks::system, "frp_server_port", next));
    add(number(adv, "frp_remote_port", ks::system, "frp_remote_port", next));
    add(any_flag(adv, "schedule_restart_enable", ks::system, "schedule_restart_enable"));
    add(number(adv, "schedule_restart_time", ks::system, "schedule_restart_time"));
    add(number(adv, "net_packet_drop_threshold", ks::system, "net_packet_drop_threshold"));
    add(number(adv, "csc_enable", ks::system, "csc_enable"));
    // One literal serves as both the request's name and the field. The loop variable ends with the
    // loop but the literals do not, so the rows may keep the pointer. csc_satuature is looked up
    // under this spelling, so it cannot be changed here alone.
    for (const char* name : {"csc_luminance", "csc_contrast", "csc_hue", "csc_satuature"})
        add(number(adv, name, ks::system, name, 0, no_min, no_max, settings_rule::csc_off));
    for (const char* name : {"vpss_contrast", "vpss_ie_strength", "vpss_sf_strength", "vpss_tf_strength",
                             "vpss_cf_strength", "vpss_ctf_strength"})
        add(number(adv, name, ks::system, name));

    // /set_input: one input group's capture.
    const char* in = "/set_input";
    add(index(in, "input", 3));
    // api_signed makes reads_signed answer true without looking at the field's type. If the
    // settings key sets no limits, the accepted numbers are then -2147483648..2147483647 instead
    // of 0..4294967295, so a negative value gets through the range check.
    add(number(in, "ai_samplerate", ks::group, "ai_samplerate", api_signed, no_min, no_max,
               settings_rule::input_rate_digital));
    // The capture follows the input: a format the input reports replaces these four
    // values, also one given by a request that the report overtakes.
    add(number(in, "vi_cap_width", ks::group, "vi_cap_width", api_signed, no_min, no_max,
               "at most 1920 with input 2 or 3; the input's format replaces it whenever the input reports a new one"));
    add(number(in, "vi_cap_height", ks::group, "vi_cap_height", api_signed, no_min, no_max,
               "1080 for a value above 1200 with input 2 or 3; the input's format replaces it whenever the input "
               "reports a new one"));
    add(number(in, "vi_cap_framerate", ks::group, "vi_cap_framerate", api_signed, no_min, no_max, follows_input));
    add(number(in, "vi_cap_interlaced", ks::group, "vi_cap_interlaced", api_signed, no_min, no_max, follows_input));
    const char* const large_picture = settings_rule::large_picture;
    // From here on the request's name and the field differ (rotate sets vi_rotate). Requests are
    // matched by name, limits are looked up by field, so mixing up the two arguments would lose
    // the limits without an error at build time.
    add(number(in, "rotate", ks::group, "vi_rotate", 0, no_min, no_max, large_picture));
    add(number(in, "flip_mirror", ks::group, "vi_flip_mirror"));
    add(number(in, "crop_enable", ks::group, "vi_crop_enable", 0, no_min, no_max, large_picture));
    add(number(in, "crop_x", ks::group, "vi_crop_x"));
    add(number(in, "crop_y", ks::group, "vi_crop_y"));
    add(number(in, "crop_width", ks::group, "vi_crop_width"));
    add(number(in, "crop_height", ks::group, "vi_crop_height"));

    // /set_output: one stream and its input group's audio and GB28181 agent.
    const char* out = "/set_output";
    // input alone addresses the group, and input with output addresses one of its streams. The
    // ks::group rows below therefore depend on the first index and the ks::stream rows on both.
    add(index(out, "input", 3));
    add(index(out, "output", 3));
    add(number(out, "gb28181_enable", ks::group, "gb28181_enable"));
    add(number(out, "gb28181_local_port", ks::group, "gb28181_local_port"));
    add(text(out, "gb28181_server_id", ks::group, "gb28181_server_id", text_kind::sip_token));
    add(text(out, "gb28181_server_field", ks::group, "gb28181_server_field", text_kind::sip_token));
    add(text(out, "gb28181_server_addr", ks::group, "gb28181_server_addr", text_kind::host));
    add(number(out, "gb28181_server_port", ks::group, "gb28181_server_port"));
    add(text(out, "gb28181_user_id", ks::group, "gb28181_user_id", text_kind::sip_token));
    add(text(out, "gb28181_user_pwd", ks::group, "gb28181_user_pwd", text_kind::sip_secret, clears));
    add(number(out, "gb28181_alive_time", ks::group, "gb28181_alive_time"));
    add(number(out, "gb28181_heartbeat_time", ks::group, "gb28181_heartbeat_time"));
    add(number(out, "gb28181_hbt_max_count", ks::group, "gb28181_hbt_max_count"));
    add(number(out, "gb28181_stream_id", ks::group, "gb28181_stream_id"));
    add(text(out, "gb28181_video_session", ks::group, "gb28181_video_session", text_kind::sip_token));
    const char* audio_pair = "taken only together with aenc_bitrate, within the codec's bitrates";
    add(number(out, "aenc_codec", ks::group, "aenc_codec", 0, no_min, no_max, audio_pair));
    add(number(out, "aenc_bitrate", ks::group, "aenc_bitrate", 0, no_min, no_max,
               "taken only together with aenc_codec, within the codec's bitrates"));
    add(noted(choice(out, "aenc_samplerate", ks::group, "aenc_samplerate", "44100,48000", adjusts,
                     rules({settings_rule::rate_of_input, settings_rule::rate_for_codec, settings_rule::rate_for_opus})),
              "the rates each codec takes: AAC-LC 16000, 22050, 24000, 32000, 44100, 48000; HE-AAC, HE-AAC v2, MP3, "
              "MP2 and AC-3 32000, 44100, 48000; Opus 48000 (a stored rate that the codec does not take becomes the "
              "nearest one it takes when the unit starts)"));
    add(any_flag(out, "samplerate_same_as_input", ks::group, "aenc_samplerate_same_as_input"));
    add(number(out, "aenc_input", ks::group, "aenc_input"));
    add(number(out, "analog_vol", ks::group, "analog_vol"));
    add(number(out, "digital_vol", ks::group, "digital_vol"));
    add(any_flag(out, "denoise_enable", ks::group, "denoise_enable"));
    add(number(out, "denoise_db", ks::group, "denoise_db"));
    add(any_flag(out, "rtsp_g711", ks::group, "rtsp_g711", 0, settings_rule::g711_for_ac3));
    add(any_flag(out, "rtsp_g711_8k", ks::group, "rtsp_g711_8k", 0, g711_8k_rule));
    add(any_flag(out, "rtsp_g711_mu", ks::group, "rtsp_g711_mu"));
    add(number(out, "audio_left_right", ks::group, "audio_left_right"));
    add(any_flag(out, "pte_g711", ks::group, "pte_g711"));
    add(noted(choice(out, "venc_codec", ks::stream, "venc_codec", nullptr),
              "MJPEG turns off the stream's HTTP-TS, HLS, HLS upload, FLV, RTMP, RTMP push, SRT, SRT push and "
              "multicast outputs (multicast stays while rtp_multicast carries RTP), each named in the reply; the "
              "request that brings the stream back to H.264 turns the same outputs on again, each named in its "
              "reply, except a switch that a request set itself in between"));
    add(number(out, "venc_gop", ks::stream, "venc_gop"));
    add(flag(out, "venc_width_height_same_as_input", ks::stream, "venc_width_height_same_as_input", 0,
             settings_rule::size_of_input));
    // The request's venc_width, venc_height and venc_framerate go to the venc_prefer_ fields,
    // whose settings keys supply the limits for the first two.
    add(number(out, "venc_width", ks::stream, "venc_prefer_width"));
    add(number(out, "venc_height", ks::stream, "venc_prefer_height"));
    // These limits bind, as there is no api_adjusts: api_accepted_numbers gives 1..2147483647,
    // which leaves out 0. They also take the place of whatever limits the settings key has.
    add(number(out, "venc_framerate", ks::stream, "venc_prefer_framerate", 0, 1, int_top));
    add(number(out, "venc_profile", ks::stream, "venc_profile", 0, no_min, no_max,
               rules({settings_rule::profile_h264, settings_rule::profile_h265})));
    add(choice(out, "venc_rc_mode", ks::stream, "venc_rc_mode", "0=constant bitrate,1=variable bitrate", 0,
               settings_rule::rc_constant_for_muxrate));
    add(number(out, "venc_bitrate", ks::stream, "venc_bitrate", 0, no_min, no_max,
               settings_rule::bitrate_for_muxrate));
    add(number(out, "ts_muxrate", ks::stream, as_shown));
    // A variable-rate encoder takes its quantizer limits at once.
    const char* const qp_live = "a running variable-rate encoder takes it at once; `/get_status` shows the limits in use";
    // min_qp and max_qp exist under /set_adv as well, but there they set the system fields of the
    // same name; here they set the stream's venc_min_qp and venc_max_qp. The route decides which
    // row is found.
    add(noted(number(out, "min_qp", ks::stream, "venc_min_qp"), qp_live));
    add(noted(number(out, "max_qp", ks::stream, "venc_max_qp", 0, no_min, no_max, settings_rule::qp_above_min), qp_live));
    add(number(out, "ts_transport_stream_id", ks::stream, as_shown));
    add(number(out, "ts_original_network_id", ks::stream, as_shown));
    add(number(out, "ts_pmt_start_pid", ks::stream, as_shown));
    add(number(out, "ts_start_pid", ks::stream, as_shown, 0, no_min, no_max,
               settings_rule::start_pid));
    add(number(out, "ts_tables_version", ks::stream, as_shown));
    add(any_flag(out, "ts_tdt_enable", ks::stream, as_shown));
    add(number(out, "ts_rc_mode", ks::stream, as_shown, 0, no_min, no_max,
               settings_rule::ts_rc_for_muxrate));
    add(number(out, "ts_service_id", ks::stream, as_shown));
    add(number(out, "ts_system_b", ks::stream, as_shown));
    add(text(out, "ts_service_name", ks::stream, as_shown, text_kind::free_text));
    add(text(out, "ts_service_provider", ks::stream, as_shown, text_kind::free_text));
    add(number(out, "srt_latency", ks::stream, as_shown, adjusts, 0, 10000, "a value above 10000 is stored as 10000"));
    add(number(out, "srt_max_bandwidth", ks::stream, as_shown));
    struct output_kind {
        const char* enable;
        const char* uri;
        const char* rule; // how the stream's codec and other outputs decide the switch
    };
    const char* const mjpeg_only = settings_rule::mjpeg_only;
    // The first element spells out output_kind so that the type of the braced list can be deduced;
    // the others may then be bare braces. The structs vanish after the loop, but the rows copy
    // just their pointers, which lead to literals and to texts that rules() keeps.
    for (const output_kind& o :
         {output_kind{"http_ts_enable", "http_ts_uri",
                      rules({settings_rule::mjpeg_off, settings_rule::mjpeg_back, settings_rule::ts_for_users,
                             settings_rule::ts_for_recording})},
          {"http_jpg_enable", "http_jpg_uri", mjpeg_only},
          {"http_mjpg_enable", "http_mjpg_uri", mjpeg_only},
          {"http_hls_enable", "http_hls_uri",
           rules({settings_rule::mjpeg_off, settings_rule::mjpeg_back, settings_rule::hls_for_publish})},
          {"http_flv_enable", "http_flv_uri", rules({settings_rule::mjpeg_off, settings_rule::mjpeg_back})}}) {
        add(flag(out, o.enable, ks::stream, o.enable, 0, o.rule));
        // The web server takes its live-stream paths when the program starts.
        add(text(out, o.uri, ks::stream, o.uri, text_kind::url, adjusts | next, path_rule));
    }
    add(flag(out, "rtsp_enable", ks::stream, "rtsp_enable"));
    add(text(out, "rtsp_uri", ks::stream, "rtsp_uri", text_kind::url, adjusts, path_rule));
    add(text(out, "rtsp_multicast_ip", ks::stream, "rtsp_multicast_ip", text_kind::ipv4));
    add(number(out, "rtsp_multicast_port", ks::stream, "rtsp_multicast_port"));
    // The PIDs an MPEG-TS elementary stream can carry (0x10-0x1FFE).
    add(number(out, "ts_video_pid", ks::stream, "ts_video_pid", 0, 16, 8190));
    add(number(out, "ts_audio_pid", ks::stream, "ts_audio_pid", 0, 16, 8190));
    // Shared by the RTMP push, SRT, SRT push and HLS upload switches below. rtmp_enable and
    // multicast_enable join their own lists because further or different rules apply to them.
    const char* const no_mjpeg = rules({settings_rule::mjpeg_off, settings_rule::mjpeg_back});
    add(flag(out, "rtmp_enable", ks::stream, "rtmp_enable", 0,
             rules({settings_rule::mjpeg_off, settings_rule::mjpeg_back, settings_rule::h265_rtmp_off,
                    settings_rule::rtmp_off_while_publish})));
    add(text(out, "rtmp_uri", ks::stream, "rtmp_uri", text_kind::url, adjusts, path_rule));
    add(flag(out, "rtmp_publish_enable", ks::stream, "rtmp_publish_enable", 0, no_mjpeg));
    add(text(out, "rtmp_publish_uri", ks::stream, "rtmp_publish_uri", text_kind::url, clears,
             "must begin with rtmp://, rtmps://, rtmpt:// or rtsp://"));
    add(flag(out, "multicast_enable", ks::stream, "multicast_enable", 0,
             rules({settings_rule::mjpeg_multicast_off, settings_rule::mjpeg_back})));
    add(text(out, "multicast_ip", ks::stream, "multicast_ip", text_kind::ipv4));
    add(number(out, "multicast_port", ks::stream, "multicast_port"));
    add(flag(out, "unicast_enable", ks::stream, "unicast_enable"));
    add(text(out, "unicast_ip", ks::stream, "unicast_ip", text_kind::ipv4));
    add(number(out, "unicast_port", ks::stream, "unicast_port"));
    add(flag(out, "srt_enable", ks::stream, "srt_enable", 0, no_mjpeg));
    add(number(out, "srt_port", ks::stream, "srt_port", 0, no_min, no_max,
               "a UDP port that no other listener of the unit binds (3702, 34462, 20080-20179, another stream's "
               "srt_port); a stored one that another takes gets its default (or the next free port) at the next "
               "start"));
    add(flag(out, "srt_publish_enable", ks::stream, "srt_publish_enable", 0, no_mjpeg));
    add(text(out, "srt_publish_uri", ks::stream, "srt_publish_uri", text_kind::url, clears, "must begin with srt://"));
    add(flag(out, "srt_key_enable", ks::stream, "srt_key_enable"));
    // SRT takes a passphrase of 10 characters or more (a shorter one keeps its output from opening).
    add(sized_text(out, "srt_key", ks::stream, "srt_key", text_kind::sip_secret, clears, 10, 32,
                   "empty, or 10 to 32 characters"));
    add(flag(out, "hls_publish_enable", ks::stream, "hls_publish_enable", 0, no_mjpeg));
    add(text(out, "hls_publish_uri", ks::stream, "hls_publish_uri", text_kind::url, clears, "must begin with https://"));
    const char* const no_fmp4 = settings_rule::no_fmp4;
    add(flag(out, "http_hls_fmp4_enable", ks::stream, "http_hls_fmp4_enable", 0, no_fmp4));
    add(flag(out, "http_fmp4_enable", ks::stream, "http_fmp4_enable", 0, no_fmp4));
    add(text(out, "http_hls_fmp4_uri", ks::stream, "http_hls_fmp4_uri", text_kind::url, adjusts, path_rule));
    add(text(out, "http_fmp4_uri", ks::stream, "http_fmp4_uri", text_kind::url, adjusts, path_rule));
    add(text(out, "sap_name", ks::stream, "sap_name", text_kind::free_text));

    // /set_osd: one overlay of one stream.
    const char* osd = "/set_osd";
    // The three indexes together address one overlay: 4 inputs, 4 encoder channels and 4 overlay
    // channels make 64 records.
    add(index(osd, "input", 3));
    add(index(osd, "enc_chn", 3));
    add(index(osd, "osd_chn", 3));
    add(any_flag(osd, "enable", ks::osd, "enable"));
    add(number(osd, "type", ks::osd, "type"));
    const char* const place_rule = "a value below 0 is stored as 0";
    add(number(osd, "x", ks::osd, "x", adjusts, 0, int_top, place_rule));
    add(number(osd, "y", ks::osd, "y", adjusts, 0, int_top, place_rule));
    // The replacement is not always the nearest limit: by the rule texts an alpha of -1 becomes
    // 200 and a font_size of 301 becomes 72. The limits in the row cannot tell this, so the text
    // must change along with the behaviour.
    add(number(osd, "alpha", ks::osd, "alpha", adjusts, 0, 255, "a value below 0 is stored as 200, above 255 as 255"));
    add(number(osd, "font_size", ks::osd, "font_size", adjusts, 8, 300,
               "a value below 8 is stored as 8, above 300 as 72"));
    // api_adjusts without limits of its own: the value replaced lies in the middle of the range,
    // which a minimum and maximum cannot express, so just the rule text tells of it.
    add(number(osd, "color", ks::osd, "color", adjusts, no_min, no_max,
               "15856113 (0xF1F1F1, the overlay's transparent colour) is stored as 15921906 (0xF2F2F2)"));
    add(number(osd, "bcolor", ks::osd, "bcolor"));
    add(text(osd, "txt", ks::osd, "txt", text_kind::free_text, clears));
    add(text(osd, "bmp", ks::osd, "bmp", text_kind::file_name));

    // /set_time and /set_misc: the clock, recording and learning serial commands.
    for (const char* misc : {"/set_time", "/set_misc"}) {
        // Both routes get the same seven rows, because find_api_key compares the route too. None
        // of them has a field, so a limit has to stand in the row: for sync_time 1200000000 is out
        // of range and 1200000001 is the lowest value in it.
        add(number(misc, "sync_time", ks::system, nullptr, unchecked, 1200000001, int_top));
        add(any_flag(misc, "file_record", ks::system, nullptr, unchecked));
        add(any_flag(misc, "mount_disk", ks::system, nullptr, unchecked));
        add(any_flag(misc, "rm_record_file", ks::system, nullptr, unchecked));
        add(text(misc, "rm_one_record_file", ks::system, nullptr, text_kind::free_text, unchecked));
        add(index(misc, "index", 19)); // the learned serial commands' slots 0-19
        add(number(misc, "tty_cmd", ks::system, nullptr, unchecked, 0, 2));
    }
    for (api_key& key : t) {
        // Compares the pointer, not the characters: the address of as_shown is the mark. A row
        // written with its own "(as shown)" literal might have another address and would then keep
        // that text as its field name.
        if (key.field != as_shown) continue;
        const settings_key* stored = find_shown_settings_key(key.scope, key.name);
        // A name that the settings table does not show in that scope ends up with a null field.
        // Nothing reports it; the row then simply has no settings limits, and reads_signed goes by
        // its flags and min alone.
        key.field = stored ? stored->name : nullptr;
    }
    return t;
}

} // namespace

// The table is built on the first call, and the language makes concurrent first callers wait until
// it is complete. It is const afterwards, so references and pointers to its rows stay valid. The
// first call needs the settings key table, as build_table looks up fields in it.
const std::vector<api_key>& api_keys()
{
    static const std::vector<api_key> table = build_table();
    return table;
}

// A linear search with exact, case-sensitive comparison; route includes its leading slash. The
// result points into the static table, so the caller must not free it, and null means that this
// route has no such parameter, even if another route has.
const api_key* find_api_key(const std::string& route, const std::string& name)
{
    for (const api_key& key : api_keys())
        if (route == key.route && name == key.name) return &key;
    return nullptr;
}

// There is no separate list of routes: a path counts as a setter as soon as one row names it, so
// adding the first row for a new path changes the answer here as well.
bool is_setter_route(const std::string& route)
{
    for (const api_key& key : api_keys())
        if (route == key.route) return true;
    return false;
}

// True when limits are known. On false lo and hi are left as they were, possibly uninitialized,
// and just zero_too has been set, so callers must test the result before they read them.
bool api_key_range(const api_key& key, int64_t& lo, int64_t& hi, bool& zero_too)
{
    zero_too = false;
    // The row's own limits win over those of the settings key, even where the two differ. zero_too
    // stays false, so 0 is in range just when lo is 0 or less.
    if (key.min <= key.max) {
        lo = key.min;
        hi = key.max;
        return true;
    }
    if (!key.field) return false;
    const settings_key* stored = find_settings_key(key.scope, key.field);
    if (!stored || !stored->limits.any()) return false;
    lo = stored->limits.lo;
    hi = stored->limits.hi;
    zero_too = stored->limits.zero_too;
    // Suppose a settings key takes 0 or 1024..65535: the result is 0..65535 with zero_too set. The
    // gap 1..1023 no longer shows in lo, which is why api_accepted_numbers fetches the key's own
    // lower bound again.
    if (zero_too && lo > 0) lo = 0; // 0 and lo..hi: the page's field takes 0..hi
    return true;
}

namespace {

// Whether the key's conversion reads signed numbers (the atoi rule): its field is
// signed, the setter reads it so, or its range goes below 0.
bool reads_signed(const api_key& key)
{
    // The flag and the row's own minimum are tested first, since they also hold for a row without
    // a field.
    if ((key.flags & api_signed) || key.min < 0) return true;
    const settings_key* stored = key.field ? find_settings_key(key.scope, key.field) : nullptr;
    // With no settings key and neither of the signs above, the number is taken as unsigned;
    // sync_time and tty_cmd end here.
    if (!stored) return false;
    // Limits that go below 0 count as signed whatever the stored type is; otherwise the range
    // would start at 0 and cut off values the key itself allows.
    return stored->type == key_type::i32 || stored->type == key_type::atomic_i32 ||
           (stored->limits.any() && stored->limits.lo < 0);
}

} // namespace

// Starts from what the conversion can hold and narrows it step by step: by kind, then by
// api_adjusts, then by the limits. The order matters, as each step may return and keep the later
// ones from applying. The choices of a choice row are not considered, so a number inside the range
// can still be missing from its list.
api_number_range api_accepted_numbers(const api_key& key)
{
    api_number_range range;
    if (reads_signed(key)) {
        range.lo = std::numeric_limits<int32_t>::min();
        range.hi = std::numeric_limits<int32_t>::max();
    } else {
        range.lo = 0;
        range.hi = std::numeric_limits<uint32_t>::max();
    }
    if (key.kind == api_kind::flag) {
        // A plain switch takes 0..1 whatever its field's type. With api_any_on the upper end of
        // the type stays and the lower end is set to 0, so a signed field gives 0..2147483647 and
        // -1 does not pass as on.
        if (!(key.flags & api_any_on)) range = api_number_range{0, 1, false};
        else range.lo = 0;
        return range;
    }
    // A value outside the limits is still accepted here, because the setter stores a corrected
    // one. For udp_ttl with an unsigned field the answer is 0..4294967295, not 1..255.
    if (key.flags & api_adjusts) return range;
    int64_t lo, hi;
    bool zero_too;
    // Without known limits the whole range of the number type stands.
    if (!api_key_range(key, lo, hi, zero_too)) return range;
    if (zero_too) {
        // 0 and the settings key's own lower bound up to hi.
        const settings_key* stored = find_settings_key(key.scope, key.field);
        // Undoes the widening that api_key_range made for the page. With a key that takes 0 or
        // 1024..65535, lo goes from 0 back to 1024 and the result is 1024..65535 plus zero_too, so
        // 0 is accepted and 500 is not.
        lo = stored ? stored->limits.lo : lo;
    }
    return api_number_range{lo, hi, zero_too};
}

// Returns the reason as a static text, or null when nothing stands in the way. The device flags
// are read from g_system_config on each call, not kept in the table, so the answer follows the
// present configuration. No row carries both flags, so the order of the tests does not matter.
const char* api_key_unavailable(const api_key& key)
{
    if ((key.flags & api_modem) && !g_system_config.g4_dev_exist) return no_modem;
    if ((key.flags & api_wifi) && !g_system_config.wifi_dev_exist) return no_wifi;
    return nullptr;
}

// Meant for text rows. On an integer row with limits of its own, min and max are values, and the
// length of the digits would be compared with them by mistake.
bool api_text_length_ok(const api_key& key, const std::string& value)
{
    // A row without limits of its own takes any length here; the settings key's limits are not
    // consulted.
    if (key.min > key.max) return true;
    // Must come before the comparison: an empty value has length 0, which is below the minimum of
    // 10 for srt_key, and could otherwise not clear it.
    if (value.empty() && (key.flags & api_empty_clears)) return true;
    // Converted to the signed type of min and max, so the comparisons below do not mix signed and
    // unsigned numbers.
    const int64_t length = static_cast<int64_t>(value.size());
    return length >= key.min && length <= key.max;
}

namespace {

const char* kind_name(api_kind kind)
{
    // These words become the kind attribute of the XML, so a reader of it depends on their
    // spelling. With no default label, a compiler that warns of unhandled enumerators points here
    // when a kind is added; the return after the switch serves a value outside the cases.
    switch (kind) {
    case api_kind::integer: return "int";
    case api_kind::flag: return "bool";
    case api_kind::text: return "text";
    case api_kind::ip: return "ip";
    case api_kind::choice: return "enum";
    }
    return "text";
}

} // namespace

// Writes one element per row in table order. Names and routes go in without escaping, which holds
// as long as they contain no quote, ampersand or angle bracket, as is the case in build_table.
// Rules, notes and choices are left out.
std::string api_keys_xml()
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<keys>\r\n";
    for (const api_key& key : api_keys()) {
        xml += std::string("<key name=\"") + key.name + "\" route=\"" + key.route + "\" kind=\"" + kind_name(key.kind) +
               "\"";
        int64_t lo, hi;
        bool zero_too;
        // The range is the one from api_key_range, so it can differ from what is accepted: udp_ttl
        // shows 1 to 255 although other values are taken and adjusted, and a gap that zero_too
        // stands for is not shown. When no limits are known, both attributes are missing.
        if ((key.kind == api_kind::integer) && api_key_range(key, lo, hi, zero_too))
            xml += " min=\"" + std::to_string(lo) + "\" max=\"" + std::to_string(hi) + "\"";
        // A text that an empty value clears: the page offers a way to clear it.
        if ((key.kind == api_kind::text || key.kind == api_kind::ip) && (key.flags & api_empty_clears))
            xml += " empty_clears=\"1\"";
        xml += std::string(" next_start=\"") + (key.next_start() ? "1" : "0") + "\"/>\r\n";
    }
    return xml + "</keys>\r\n";
}
