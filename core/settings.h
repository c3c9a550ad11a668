// The unit's settings records: one system record and four input groups, each with four
// streams of four overlays. Every subsystem reads the fields in place; the words that
// the pipeline reads while other threads change them are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// One overlay slot of a stream.
struct osd_config {
    int32_t enable = 0;
    int32_t type = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t alpha = 0;
    int32_t font_size = 0;
    uint32_t color = 0;  // 0xRRGGBB
    uint32_t bcolor = 0; // 0xRRGGBB
    std::string txt;
    std::string bmp; // bitmap file name
};

// One encoded stream; its channel id is 4 * group + stream.
struct stream_config {
    // Encoder words, shared with the pipeline: atomic.
    std::atomic<uint32_t> venc_enable{0}; // runtime
    std::atomic<uint32_t> no_use{0};      // runtime, set by validation
    std::atomic<uint32_t> venc_codec{0};
    std::atomic<uint32_t> venc_gop{0};
    std::atomic<uint32_t> venc_width_height_same_as_input{0};
    std::atomic<uint32_t> venc_width{0};     // runtime
    std::atomic<uint32_t> venc_height{0};    // runtime
    std::atomic<uint32_t> venc_framerate{0}; // runtime
    std::atomic<uint32_t> venc_prefer_width{0};
    std::atomic<uint32_t> venc_prefer_height{0};
    std::atomic<uint32_t> venc_prefer_framerate{0};
    std::atomic<uint32_t> venc_profile{0};
    std::atomic<uint32_t> venc_rc_mode{0};
    std::atomic<uint32_t> venc_bitrate{0}; // kbit/s
    std::atomic<uint32_t> venc_ts_muxrate{0};
    std::atomic<uint32_t> venc_max_qp{0};
    std::atomic<uint32_t> venc_min_qp{0};

    uint32_t venc_ts_transport_stream_id = 0;
    uint32_t venc_ts_original_network_id = 0;
    uint32_t venc_ts_pmt_start_pid = 0;
    uint32_t venc_ts_start_pid = 0;
    uint32_t venc_ts_tables_version = 0;
    uint32_t venc_ts_rc_mode = 0;
    uint32_t venc_ts_tdt_enable = 0;
    uint32_t venc_ts_service_id = 0;
    uint32_t venc_ts_system_b = 0;
    std::string venc_ts_service_name;
    std::string venc_ts_service_provider;
    uint32_t venc_srt_latency = 0; // ms
    uint32_t venc_srt_max_bandwidth = 0;

    osd_config osd[4];

    // The output switches (and srt_port) are read by the stream pump and the output
    // threads while the web thread changes them and validation rewrites them: atomic.
    std::atomic<uint32_t> http_ts_enable{0};
    std::string http_ts_uri;
    uint32_t ts_video_pid = 0;
    uint32_t ts_audio_pid = 0;
    std::atomic<uint32_t> http_jpg_enable{0};
    std::string http_jpg_uri;
    std::atomic<uint32_t> http_mjpg_enable{0};
    std::string http_mjpg_uri;
    std::atomic<uint32_t> http_hls_enable{0};
    std::string http_hls_uri;
    std::atomic<uint32_t> http_flv_enable{0};
    std::string http_flv_uri;
    std::atomic<uint32_t> http_private_enable{0};
    std::string http_private_uri;
    std::atomic<uint32_t> rtsp_enable{0};
    std::string rtsp_uri;
    std::string rtsp_multicast_ip;
    uint32_t rtsp_multicast_port = 0;
    std::atomic<uint32_t> rtmp_enable{0};
    std::string rtmp_uri;
    std::atomic<uint32_t> rtmp_publish_enable{0};
    std::string rtmp_publish_uri;
    std::atomic<uint32_t> multicast_enable{0};
    std::string multicast_ip;
    uint32_t multicast_port = 0;
    uint32_t unicast_enable = 0; // kept and shown; no output uses it
    std::string unicast_ip;
    uint32_t unicast_port = 0;
    std::atomic<uint32_t> srt_enable{0};
    std::atomic<uint32_t> srt_port{0};
    std::atomic<uint32_t> srt_publish_enable{0};
    std::string srt_publish_uri;
    uint32_t srt_key_enable = 0;
    std::string srt_key; // secret
    std::atomic<uint32_t> hls_publish_enable{0};
    std::string hls_publish_uri;
    std::string sap_name;
    std::atomic<uint32_t> http_hls_fmp4_enable{0};
    std::string http_hls_fmp4_uri;
    std::atomic<uint32_t> http_fmp4_enable{0};
    std::string http_fmp4_uri;
    // The output switches that the MJPEG rule turned off, one bit each in the order
    // of mjpeg_held_switches (settings_validate): they come back on when the stream
    // leaves MJPEG. Guarded by the settings mutex.
    uint32_t mjpeg_held_outputs = 0;
};

// One input group.
struct group_config {
    // Capture words, shared with the pipeline and the input monitors: atomic.
    std::atomic<uint32_t> vi_signal{0};        // runtime
    std::atomic<uint32_t> hdmi_audio_exist{0}; // runtime
    std::atomic<uint32_t> vi_cap_x{0};
    std::atomic<uint32_t> vi_cap_y{0};
    std::atomic<uint32_t> vi_cap_width{0};
    std::atomic<uint32_t> vi_cap_height{0};
    std::atomic<uint32_t> vi_cap_framerate{0};
    std::atomic<uint32_t> vi_cap_interlaced{0};
    std::atomic<uint32_t> nosig_shown{0}; // runtime
    std::atomic<uint32_t> signal_lost{0}; // runtime
    std::atomic<uint32_t> vi_rotate{0};
    std::atomic<uint32_t> vi_flip_mirror{0};
    std::atomic<uint32_t> vi_crop_enable{0};
    std::atomic<uint32_t> vi_crop_x{0};
    std::atomic<uint32_t> vi_crop_y{0};
    std::atomic<uint32_t> vi_crop_width{0};
    std::atomic<uint32_t> vi_crop_height{0};
    std::atomic<uint32_t> vi_start_word{0}; // runtime

    uint32_t ai_samplerate = 0;
    uint32_t aenc_samplerate = 0;
    uint32_t aenc_samplerate_same_as_input = 0;
    uint32_t aenc_codec = 0;
    uint32_t aenc_bitrate = 0; // bit/s
    uint32_t aenc_input = 0;
    int32_t analog_vol = 0;
    int32_t digital_vol = 0;
    uint32_t rtsp_g711 = 0;
    std::atomic<uint32_t> rtsp_g711_8k{0}; // read by the stream pump
    uint32_t rtsp_g711_mu = 0;
    uint32_t audio_left_right = 0;
    uint32_t pte_g711 = 0;
    int32_t denoise_enable = 0;
    int32_t denoise_db = 0;
    std::atomic<uint32_t> gb28181_enable{0}; // read by the stream pump
    int32_t gb28181_local_port = 0;
    std::string gb28181_server_id;
    std::string gb28181_server_field;
    std::string gb28181_server_addr;
    int32_t gb28181_server_port = 0;
    std::string gb28181_user_id;
    std::string gb28181_user_pwd; // secret
    int32_t gb28181_alive_time = 0;
    int32_t gb28181_heartbeat_time = 0;
    int32_t gb28181_hbt_max_count = 0;
    std::atomic<int32_t> gb28181_stream_id{0}; // read by the stream pump
    std::string gb28181_video_session;

    stream_config stream[4];
};

// One known network of Wi-Fi station mode.
struct wifi_ap_config {
    std::string essid;
    std::string psk; // secret
    std::string bssid;
    std::string ip;
    std::string netmask;
    std::string gateway;
    uint32_t dhcp_enable = 0;
};

struct system_config {
    uint32_t csc_enable = 0;
    uint32_t csc_luminance = 0;
    uint32_t csc_contrast = 0;
    uint32_t csc_hue = 0;
    uint32_t csc_satuature = 0;
    uint32_t vpss_contrast = 0;
    uint32_t vpss_ie_strength = 0;
    uint32_t vpss_sf_strength = 0;
    uint32_t vpss_tf_strength = 0;
    uint32_t vpss_cf_strength = 0;
    uint32_t vpss_ctf_strength = 0;
    uint32_t vpss_cvbs_strength = 0;

    std::string ip;
    std::string netmask;
    std::string mac;
    std::string gateway;
    uint32_t additional_enable = 0;
    std::string additional_ip;
    std::string additional_mask;
    uint32_t dhcp_enable = 0;

    uint32_t wifi_enable = 0;
    uint32_t wifi_dev_exist = 0; // runtime
    uint32_t wifi_ap_mode = 0;
    std::string wifi_ap_mode_ip;
    std::string wifi_interface; // runtime
    std::string wifi_mac;       // runtime
    std::string wifi_hostap_hw_mode;
    std::string wifi_hostap_essid;
    std::string wifi_hostap_psk; // secret
    uint32_t wifi_hostap_channel = 0;
    int32_t wifi_station_ap = 0; // runtime
    wifi_ap_config ap[3];

    uint32_t g4_enable = 0;
    uint32_t g4_dev_exist = 0;  // runtime
    int32_t g4_type = 0;        // runtime
    std::string g4_interface;   // runtime
    std::string g4_apn;
    std::string g4_username;
    std::string g4_password; // secret
    uint32_t g4_auth_type = 0;
    std::string g4_band;
    uint32_t g4_simcard_id = 0;
    int32_t g4_net_mode = 0; // runtime

    std::string dns0;
    std::string dns1;
    uint32_t http_port = 0;
    uint32_t rtsp_port = 0;
    // Read by the stream pump and the output threads.
    std::atomic<uint32_t> ts_over_rtsp{0};
    std::atomic<uint32_t> rtp_multicast{0};
    uint32_t udp_ttl = 0;
    uint32_t udp_sock_buf_size = 0;
    uint32_t rtsp_udp_sock_buf_size = 0;

    uint32_t audio_only = 0;
    std::atomic<uint32_t> video_only{0}; // read by the stream pump
    uint32_t av_sync_strategy = 0;
    uint32_t edid_index = 0;
    uint32_t mtu_size = 0;
    uint32_t kick_all = 0;
    uint32_t color_gamut = 0;
    uint32_t sdr_hdr = 0;
    uint32_t pc_tv = 0;
    uint32_t ite_audio_tick_max = 0;
    uint32_t hdmi_output_enable = 0;
    uint32_t analog_audio_output_enable = 0;
    int32_t vo_intf_sync = 0;
    uint32_t no_sig_type = 0;
    uint32_t no_sig_color1 = 0;
    uint32_t no_sig_color2 = 0;
    std::atomic<uint32_t> debug_off_stream{0}; // runtime; read by the stream pump
    uint32_t flv_output_used = 0;  // runtime

    uint32_t interlaced_only_bottom = 0;
    uint32_t field_to_frame = 0;
    uint32_t hls_splitter_time = 0;
    uint32_t hls_buffer_number = 0;
    uint32_t ts_muxer = 0;
    uint32_t ts_once = 0;
    uint32_t vmix_compatible = 0;
    uint32_t sap_enable = 0;
    uint32_t sar_present = 0;
    uint32_t sar_width = 0;
    uint32_t sar_height = 0;
    uint32_t auto_super_frame_reencode = 0;
    uint32_t slice_split_enable = 0;
    uint32_t slice_split_size = 0;

    // The recording words are shared by the recorder's thread, the output side, the
    // web server and the disk monitor: each is one atomic word.
    std::atomic<uint32_t> disk_mounted{0}; // runtime
    uint32_t file_record_type = 0;
    std::atomic<uint32_t> record{0};       // runtime
    std::atomic<uint32_t> recording{0};    // runtime
    uint32_t file_split_time = 0;
    std::atomic<int64_t> record_start_pts{0}; // runtime, microseconds
    uint32_t no_record_no_sig = 0;
    std::atomic<uint32_t> disk_exist{0};    // runtime
    std::atomic<uint32_t> disk_unformat{0}; // runtime
    std::atomic<uint32_t> disk_full{0};     // runtime
    std::atomic<uint32_t> disk_slow{0};     // runtime
    std::atomic<uint32_t> is_usb{0};        // runtime

    uint32_t min_qp = 0;
    uint32_t max_qp = 0;
    uint32_t i_qp = 0;
    uint32_t p_qp = 0;
    uint32_t schedule_restart_enable = 0;
    uint32_t schedule_restart_time = 0; // minute of the day
    uint32_t net_packet_drop_threshold = 0;
    uint32_t net_packet_dropped = 0; // runtime
    uint32_t net_packet_sent = 0;    // runtime

    int32_t remserial_server_mode = 0;
    uint32_t remserial_baudrate = 0;
    uint32_t remserial_tcp_port = 0;
    std::string remserial_remote_server;
    uint32_t frp_enable = 0;
    std::string frp_server_addr;
    uint32_t frp_server_port = 0;
    uint32_t frp_remote_port = 0;

    std::atomic<uint32_t> httpts_password_enable{0}; // read by every web service
    std::atomic<uint32_t> onvif_password_enable{0}; // read by every web service
    std::atomic<uint32_t> http_no_auth{0}; // read by every web service
    uint32_t telnetd_enable = 0;
    uint32_t onvif_enable = 0;
    int32_t rtsp_default_stream = 0;
    std::vector<uint8_t> tty_cmd[20];
    uint32_t g4_dns_order = 0;
    uint32_t route_order = 0;
    int32_t time_zone = 0; // hours east of UTC
    uint32_t ntp_enable = 0;
    std::string ntp_server;
    uint32_t firmware_download = 0;
    std::string html_password; // secret
    std::string hostname;
    std::string language;
    uint32_t udp_private_package_size = 0;
    int32_t audio_cache = 0;
};

extern system_config g_system_config;
extern group_config g_group_config[4];

// Gives every field its default and runs the Wi-Fi and modem detections.
void default_config();
// The detections default_config runs: the MAC address of an interface (1 when it
// exists) and the modem detection (1 when a modem answered). Tests pass their own.
struct device_probes {
    int (*interface_mac)(const char* name, std::string& mac);
    int (*modem_exists)();
};
void default_config(const device_probes& probes);
// The unit's own detections (get_interface_mac, g4_exists), registered at start-up
// by the layer that owns them; until then every probe finds nothing.
device_probes unit_device_probes();
void set_unit_device_probes(const device_probes& probes);
// The start-up load sequence: defaults, /nodu/nodu_persistent.ini, /nodu/nodu.ini,
// validation, then a save.
void load_config();
// Brings every setting into range and derives the encoder words; passes from several
// threads are serialised.
void validate_config();
// Writes /nodu/nodu.ini (only when it changes) and the copies under /tmp/web/.
void save_config();

// Text fields are written by the web dispatch thread and the LAN finder while other
// threads read them: both sides go through this lock. Loading, saving, validation and
// the XML views hold it too. Readers copy a text with settings_text, writers store
// one with set_settings_text; code that reads or writes several texts together may
// hold the lock itself (it is recursive). Numbers need no lock; the words that
// other threads read while they change are atomic.
std::recursive_mutex& settings_mutex();
// A copy of a text field taken under the settings lock:
//   std::string server = settings_text(g_system_config.ntp_server);
std::string settings_text(const std::string& field);
// True when a text may be stored in a setting: no CR, LF or NUL (it would split its
// line in the settings file).
bool settings_text_acceptable(const std::string& value);
// Stores a text setting under the settings lock; refuses (false, field unchanged) a
// value that settings_text_acceptable rejects.
bool set_settings_text(std::string& field, const std::string& value);
// What the views show in place of a stored secret (password, passphrase, key); a
// secret that is not set shows empty.
constexpr const char settings_secret_mask[] = "********";
bool is_secret_mask(const std::string& value);
// As set_settings_text for a secret: the mask coming back from a form keeps the
// stored value; an empty value clears it.
bool set_settings_secret(std::string& field, const std::string& value);
