// /set_output: writes one stream's settings and those of its input group, and decides
// how the running pipeline takes the change: a live rate change of the encoder, a
// rebuild of the input group, or (for a new audio input) a full rebuild.
#include "web/api_io.h"

#include "core/media_words.h"
#include "core/secret_params.h"

#include "core/settings.h"
#include "core/settings_keys.h"
#include "web/api_actions.h"
#include "web/api_store.h"

#include <cstdio>
#include <functional>
#include <mutex>

namespace {

// How a parameter bears on the live change.
enum class change {
    always,    // a received value that differs from the stored one, accepted or not
    if_stored, // an accepted value that differs from the stored one
    forces,    // any accepted value
    none,      // never
};

uint32_t load(const uint32_t& field) { return field; }
uint32_t load(const int32_t& field) { return static_cast<uint32_t>(field); }
uint32_t load(const std::atomic<uint32_t>& field) { return field.load(); }
uint32_t load(const std::atomic<int32_t>& field) { return static_cast<uint32_t>(field.load()); }
void put(uint32_t& field, uint32_t value) { field = value; }
void put(int32_t& field, uint32_t value) { field = static_cast<int32_t>(value); }
void put(std::atomic<uint32_t>& field, uint32_t value) { field.store(value); }
void put(std::atomic<int32_t>& field, uint32_t value) { field.store(static_cast<int32_t>(value)); }

// Texts of /set_output with the kind that decides their characters.
const std::initializer_list<text_param> output_texts = {
    {"gb28181_server_id", text_kind::sip_token},
    {"gb28181_server_field", text_kind::sip_token},
    {"gb28181_server_addr", text_kind::host},
    {"gb28181_user_id", text_kind::sip_token},
    {"gb28181_user_pwd", text_kind::sip_secret},
    {"gb28181_video_session", text_kind::sip_token},
    {"ts_service_name", text_kind::free_text},
    {"ts_service_provider", text_kind::free_text},
    {"http_ts_uri", text_kind::url},
    {"http_jpg_uri", text_kind::url},
    {"http_mjpg_uri", text_kind::url},
    {"http_hls_uri", text_kind::url},
    {"http_flv_uri", text_kind::url},
    {"rtsp_uri", text_kind::url},
    {"rtsp_multicast_ip", text_kind::ipv4},
    {"rtmp_uri", text_kind::url},
    {"rtmp_publish_uri", text_kind::url},
    {"multicast_ip", text_kind::ipv4},
    {"unicast_ip", text_kind::ipv4},
    {"srt_publish_uri", text_kind::url},
    {"srt_key", text_kind::sip_secret},
    {"hls_publish_uri", text_kind::url},
    {"http_hls_fmp4_uri", text_kind::url},
    {"http_fmp4_uri", text_kind::url},
    {"sap_name", text_kind::free_text},
};

bool begins_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A local stream path: "/" is put in front; empty and "/" alone are rejected.
bool normalise_path(const std::string& raw, std::string& out)
{
    if (raw.empty() || raw == "/") return false;
    out = raw[0] == '/' ? raw : "/" + raw;
    return true;
}

bool in_codec_range(int32_t codec, int32_t bitrate)
{
    const key_limits limits = audio_bitrate_limits(static_cast<uint32_t>(codec));
    return codec >= 0 && limits.any() && limits.accepts(bitrate);
}

// Reads the parameters of one request and keeps the live flag.
class output_request {
public:
    explicit output_request(const api_params& params) : params_(params) {}

    bool live = true;
    bool audio_input_changed = false;

    // received -> (accepted, value to store)
    using uint_rule = std::function<bool(uint32_t received, uint32_t& value)>;
    using text_rule = std::function<bool(const std::string& received, std::string& value)>;

    template <typename Field> void unsigned_value(const char* name, Field& field, change c, const uint_rule& rule)
    {
        uint32_t received;
        if (api_uint(params_, name, received)) settle(field, c, received, rule);
    }
    template <typename Field> void integer_value(const char* name, Field& field, change c, const uint_rule& rule)
    {
        int32_t received;
        if (api_int(params_, name, received)) settle(field, c, static_cast<uint32_t>(received), rule);
    }
    // A number within the setting's limits in the settings key table.
    template <typename Field> void unsigned_range(const char* name, Field& field, change c)
    {
        const void* at = &field;
        unsigned_value(name, field, c, [=](uint32_t v, uint32_t& out) { return out = v, setting_accepts(at, v); });
    }
    template <typename Field> void integer_range(const char* name, Field& field, change c)
    {
        const void* at = &field;
        integer_value(name, field, c, [=](uint32_t v, uint32_t& out) {
            out = v;
            return setting_accepts(at, static_cast<int32_t>(v));
        });
    }
    template <typename Field> void unsigned_flag(const char* name, Field& field, change c)
    {
        unsigned_value(name, field, c, [](uint32_t v, uint32_t& out) { return out = v != 0, true; });
    }
    template <typename Field> void integer_flag(const char* name, Field& field, change c)
    {
        integer_value(name, field, c, [](uint32_t v, uint32_t& out) { return out = v != 0, true; });
    }

    void text(const char* name, std::string& field, change c, text_kind kind, const text_rule& rule = nullptr)
    {
        const std::string* received = api_find(params_, name);
        if (!received) return;
        if (c == change::always && *received != field) live = false;
        std::string value = *received;
        if (!text_form_ok(kind, value)) return;
        if (rule && !rule(*received, value)) return;
        if (c == change::forces || (c == change::if_stored && value != field)) live = false;
        assign_text(field, value);
    }
    void path(const char* name, std::string& field) { text(name, field, change::always, text_kind::url, normalise_path); }

    // The audio codec and bitrate are checked as a pair, and only when both are given.
    void audio_codec(group_config& group)
    {
        int32_t codec, bitrate;
        if (!api_int(params_, "aenc_codec", codec) || !api_int(params_, "aenc_bitrate", bitrate)) return;
        if (static_cast<uint32_t>(codec) != group.aenc_codec || static_cast<uint32_t>(bitrate) != group.aenc_bitrate)
            live = false;
        if (!in_codec_range(codec, bitrate)) return;
        group.aenc_codec = static_cast<uint32_t>(codec);
        group.aenc_bitrate = static_cast<uint32_t>(bitrate);
    }

private:
    template <typename Field> void settle(Field& field, change c, uint32_t received, const uint_rule& rule)
    {
        const uint32_t stored = load(field);
        if (c == change::always && received != stored) live = false;
        uint32_t value = received;
        if (!rule(received, value)) return;
        if (c == change::forces || (c == change::if_stored && value != stored)) live = false;
        put(field, value);
    }

    const api_params& params_;
};

const auto any_value = [](uint32_t v, uint32_t& out) { return out = v, true; };

void read_group(output_request& r, group_config& g, const api_params& params)
{
    r.unsigned_range("gb28181_enable", g.gb28181_enable, change::forces);
    r.integer_range("gb28181_local_port", g.gb28181_local_port, change::none);
    r.text("gb28181_server_id", g.gb28181_server_id, change::none, text_kind::sip_token);
    r.text("gb28181_server_field", g.gb28181_server_field, change::none, text_kind::sip_token);
    r.text("gb28181_server_addr", g.gb28181_server_addr, change::none, text_kind::host);
    r.integer_range("gb28181_server_port", g.gb28181_server_port, change::none);
    r.text("gb28181_user_id", g.gb28181_user_id, change::none, text_kind::sip_token);
    // The page shows a stored password as the mask: the mask keeps it, empty clears it.
    r.text("gb28181_user_pwd", g.gb28181_user_pwd, change::none, text_kind::sip_secret,
           [](const std::string& v, std::string&) { return !is_secret_mask(v); });
    r.integer_range("gb28181_alive_time", g.gb28181_alive_time, change::none);
    r.integer_range("gb28181_heartbeat_time", g.gb28181_heartbeat_time, change::none);
    r.integer_range("gb28181_hbt_max_count", g.gb28181_hbt_max_count, change::none);
    r.integer_range("gb28181_stream_id", g.gb28181_stream_id, change::none);
    r.text("gb28181_video_session", g.gb28181_video_session, change::none, text_kind::sip_token);
    r.audio_codec(g);
    r.unsigned_value("aenc_samplerate", g.aenc_samplerate, change::always,
                     [](uint32_t v, uint32_t& out) { return out = v == 44100 ? 44100 : 48000, true; });
    r.unsigned_flag("samplerate_same_as_input", g.aenc_samplerate_same_as_input, change::always);
    uint32_t audio_input;
    if (api_uint(params, "aenc_input", audio_input)) {
        if (audio_input != g.aenc_input) r.audio_input_changed = true;
        r.unsigned_value("aenc_input", g.aenc_input, change::always, any_value);
        api_actions().receiver_audio_routing();
    }
    r.integer_range("analog_vol", g.analog_vol, change::none);
    r.integer_range("digital_vol", g.digital_vol, change::none);
    r.integer_flag("denoise_enable", g.denoise_enable, change::none);
    r.integer_value("denoise_db", g.denoise_db, change::none, any_value);
    r.unsigned_flag("rtsp_g711", g.rtsp_g711, change::if_stored);
    r.unsigned_flag("rtsp_g711_8k", g.rtsp_g711_8k, change::if_stored);
    r.unsigned_flag("rtsp_g711_mu", g.rtsp_g711_mu, change::if_stored);
    r.unsigned_value("audio_left_right", g.audio_left_right, change::none, any_value);
    r.unsigned_flag("pte_g711", g.pte_g711, change::if_stored);
}

void read_encoder(output_request& r, stream_config& st, int output)
{
    // Only a codec the unit can encode: another would leave the stream without frames.
    r.integer_value("venc_codec", st.venc_codec, change::always,
                    [](uint32_t v, uint32_t& out) { return out = v, video_codec_encoded(v); });
    r.integer_range("venc_gop", st.venc_gop, change::always);
    // Only the first two streams of a group may follow the input's size.
    r.integer_value("venc_width_height_same_as_input", st.venc_width_height_same_as_input, change::always,
                    [=](uint32_t v, uint32_t& out) { return out = v, output < 2; });
    r.integer_range("venc_width", st.venc_prefer_width, change::if_stored);
    r.integer_range("venc_height", st.venc_prefer_height, change::if_stored);
    // 0 would leave the stream's outputs without a frame rate.
    r.integer_value("venc_framerate", st.venc_prefer_framerate, change::always,
                    [](uint32_t v, uint32_t& out) { return out = v, v != 0; });
    r.integer_range("venc_profile", st.venc_profile, change::always);
    r.integer_range("venc_rc_mode", st.venc_rc_mode, change::always);
    r.unsigned_range("venc_bitrate", st.venc_bitrate, change::none);
    r.unsigned_range("ts_muxrate", st.venc_ts_muxrate, change::always);
    r.unsigned_range("min_qp", st.venc_min_qp, change::none);
    r.unsigned_value("max_qp", st.venc_max_qp, change::none,
                     [&st](uint32_t v, uint32_t& out) { return out = v, v <= 50 && v > st.venc_min_qp.load(); });
}

void read_transport(output_request& r, stream_config& st)
{
    r.unsigned_range("ts_transport_stream_id", st.venc_ts_transport_stream_id, change::none);
    r.unsigned_range("ts_original_network_id", st.venc_ts_original_network_id, change::none);
    r.unsigned_range("ts_pmt_start_pid", st.venc_ts_pmt_start_pid, change::none);
    r.unsigned_range("ts_start_pid", st.venc_ts_start_pid, change::none);
    r.unsigned_range("ts_tables_version", st.venc_ts_tables_version, change::none);
    r.unsigned_flag("ts_tdt_enable", st.venc_ts_tdt_enable, change::none);
    r.unsigned_value("ts_rc_mode", st.venc_ts_rc_mode, change::none, any_value);
    r.unsigned_range("ts_service_id", st.venc_ts_service_id, change::none);
    r.unsigned_value("ts_system_b", st.venc_ts_system_b, change::none, any_value);
    r.text("ts_service_name", st.venc_ts_service_name, change::none, text_kind::free_text);
    r.text("ts_service_provider", st.venc_ts_service_provider, change::none, text_kind::free_text);
    r.unsigned_value("srt_latency", st.venc_srt_latency, change::none,
                     [](uint32_t v, uint32_t& out) { return out = v > 10000 ? 10000 : v, true; });
    r.unsigned_range("srt_max_bandwidth", st.venc_srt_max_bandwidth, change::none);
}

void read_outputs(output_request& r, stream_config& st)
{
    r.integer_range("http_ts_enable", st.http_ts_enable, change::always);
    r.integer_range("http_jpg_enable", st.http_jpg_enable, change::always);
    r.integer_range("http_mjpg_enable", st.http_mjpg_enable, change::always);
    r.integer_range("http_hls_enable", st.http_hls_enable, change::always);
    r.integer_range("http_flv_enable", st.http_flv_enable, change::always);
    r.path("http_ts_uri", st.http_ts_uri);
    r.path("http_jpg_uri", st.http_jpg_uri);
    r.path("http_mjpg_uri", st.http_mjpg_uri);
    r.path("http_hls_uri", st.http_hls_uri);
    r.path("http_flv_uri", st.http_flv_uri);
    r.integer_value("rtsp_enable", st.rtsp_enable, change::always,
                    [](uint32_t v, uint32_t& out) { return out = v, static_cast<int32_t>(v) != -1; });
    r.path("rtsp_uri", st.rtsp_uri);
    r.text("rtsp_multicast_ip", st.rtsp_multicast_ip, change::always, text_kind::ipv4);
    r.unsigned_value("rtsp_multicast_port", st.rtsp_multicast_port, change::always, any_value);
    r.integer_value("ts_video_pid", st.ts_video_pid, change::always, any_value);
    r.integer_value("ts_audio_pid", st.ts_audio_pid, change::always, any_value);
    r.integer_range("rtmp_enable", st.rtmp_enable, change::always);
    r.path("rtmp_uri", st.rtmp_uri);
    r.integer_range("rtmp_publish_enable", st.rtmp_publish_enable, change::always);
    // The page shows a push URL with its key masked: that form keeps the stored URL.
    r.text("rtmp_publish_uri", st.rtmp_publish_uri, change::always, text_kind::url,
           [&st](const std::string& v, std::string& out) {
               return unmask_push_url(v, st.rtmp_publish_uri, out) &&
                      (begins_with(out, "rtmp://") || begins_with(out, "rtsp://") || begins_with(out, "rtmps://") ||
                       begins_with(out, "rtmpt://"));
           });
    r.integer_range("multicast_enable", st.multicast_enable, change::always);
    r.text("multicast_ip", st.multicast_ip, change::always, text_kind::ipv4);
    r.integer_range("multicast_port", st.multicast_port, change::always);
    r.integer_range("unicast_enable", st.unicast_enable, change::none);
    r.text("unicast_ip", st.unicast_ip, change::none, text_kind::ipv4);
    r.integer_range("unicast_port", st.unicast_port, change::none);
    r.integer_range("srt_enable", st.srt_enable, change::if_stored);
    r.integer_range("srt_port", st.srt_port, change::if_stored);
    r.integer_range("srt_publish_enable", st.srt_publish_enable, change::if_stored);
    r.text("srt_publish_uri", st.srt_publish_uri, change::if_stored, text_kind::url,
           [&st](const std::string& v, std::string& out) {
               return unmask_push_url(v, st.srt_publish_uri, out) && begins_with(out, "srt://");
           });
    r.unsigned_range("srt_key_enable", st.srt_key_enable, change::always);
    // The page shows a stored key as the mask: the mask keeps it, empty clears it.
    r.text("srt_key", st.srt_key, change::if_stored, text_kind::sip_secret,
           [](const std::string& v, std::string&) { return !is_secret_mask(v) && v.size() <= 32; });
    r.unsigned_range("hls_publish_enable", st.hls_publish_enable, change::if_stored);
    r.text("hls_publish_uri", st.hls_publish_uri, change::if_stored, text_kind::url,
           [](const std::string& v, std::string&) { return begins_with(v, "https://"); });
    r.unsigned_range("http_hls_fmp4_enable", st.http_hls_fmp4_enable, change::always);
    r.unsigned_range("http_fmp4_enable", st.http_fmp4_enable, change::always);
    r.path("http_hls_fmp4_uri", st.http_hls_fmp4_uri);
    r.path("http_fmp4_uri", st.http_fmp4_uri);
    r.text("sap_name", st.sap_name, change::always, text_kind::free_text);
}

} // namespace

bool api_set_output(const api_request& request, api_reply& reply)
{
    if (refuse_bad_texts(request.params, output_texts, reply)) return true;
    const int g = api_index(request.params, "input");
    const int s = api_index(request.params, "output");
    group_config& group = g_group_config[g];
    stream_config& st = group.stream[s];
    output_request reader(request.params);
    {
        std::lock_guard<std::recursive_mutex> lock(settings_mutex());
        read_group(reader, group, request.params);
        read_encoder(reader, st, s);
        read_transport(reader, st);
        read_outputs(reader, st);
    }
    api_actions().validate_config();
    api_actions().save_config();
    if (reader.live) {
        api_actions().live_encoder_change(g, s, st);
    } else if (reader.audio_input_changed) {
        api_actions().pipeline_restart();
    } else {
        printf("Request Reset Group %d\n", g);
        api_actions().group_reset(g);
    }
    api_reply_text(reply, "succeed");
    return true;
}
